/*
 * The default clock waits on an asio steady timer on the calling coroutine's executor, and
 * system_clock hands every caller one shared instance.
 */
#include "service_mesh/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorv::service_mesh {

Async<void> Clock::sleep_until(std::chrono::steady_clock::time_point t) const {
    // The timer expires at the absolute point t, so a t already past completes without waiting.
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<const Clock> system_clock() {
    // Built once on the first call, thread-safe as a function-local static.
    static const auto clock = std::make_shared<const Clock>();
    return clock;
}

}  // namespace zorv::service_mesh
