// The async model: Boost.Asio coroutines. Asynchronous operations are
// `Async<T>` (an asio::awaitable) and run on an io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/interrupt.hpp"

namespace zorv {

namespace asio = boost::asio;

template <class T>
using Async = asio::awaitable<T>;

// Runs `op` to completion on `ctx`, on the calling thread, and returns its
// value.
template <class T>
T run_blocking(asio::io_context& ctx, Async<T> op) {
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T v) {
        if (e) error = e;
        else out.emplace(std::move(v));
    });
    ctx.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

inline void run_blocking(asio::io_context& ctx, Async<void> op) {
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e) { error = e; });
    ctx.run();
    if (error) std::rethrow_exception(error);
}

// The same on a current-thread io_context owned by the call. Operations
// that never suspend finish inline.
template <class T>
T run_blocking(Async<T> op) {
    asio::io_context ctx(1);
    return run_blocking(ctx, std::move(op));
}

// The same, asking every interrupt::kCheckEvery whether to stop. A stopped
// run returns nothing: its runtime is destroyed, and with it the coroutine
// frames, timers and sockets of the work, before this returns. Work that
// another thread completes reaches the call through a ForeignCompletion
// (core/foreign_completion.hpp), which that destruction cancels.
template <class T>
std::optional<T> run_interruptible(Async<T> op) {
    static_assert(!std::is_void_v<T>);
    std::optional<T> out;
    std::exception_ptr error;
    asio::io_context ctx(1);
    asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T v) {
        if (e) error = e;
        else out.emplace(std::move(v));
    });
    // Work that never waits ends here, without the clock and the timed
    // wait of a slice.
    ctx.poll();
    while (!ctx.stopped()) {
        ctx.run_for(interrupt::kCheckEvery);
        if (!ctx.stopped() && interrupt::requested()) {
            out.reset();
            return out;
        }
    }
    if (error) std::rethrow_exception(error);
    // Every return names `out`: the value goes from the handler to the
    // caller with no further move.
    return out;
}

}  // namespace zorv
