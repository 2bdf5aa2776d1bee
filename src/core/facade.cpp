/*
 * Holds the state behind the header's filter: an atomic level that enabled() reads lock-free, and
 * the sink under a mutex.
 */
#include "core/facade.hpp"

#include <memory>
#include <mutex>

namespace zorv::facade {
namespace detail {

std::atomic<int> max_level{0};

namespace {
std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;
}  // namespace

void dispatch(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(sink_mutex);
        // Calling a copy outside the lock keeps the sink alive while it is replaced, and lets it
        // log without deadlock.
        sink = current_sink;
    }
    if (sink) (*sink)(level, target, message);
}

}  // namespace detail

void set_sink(Sink sink, Level max_level) {
    std::lock_guard lock(detail::sink_mutex);
    bool on = static_cast<bool>(sink);
    detail::current_sink = on ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    // Level 0 with no sink makes enabled() false for every real level.
    detail::max_level.store(on ? static_cast<int>(max_level) : 0, std::memory_order_relaxed);
}

}  // namespace zorv::facade
