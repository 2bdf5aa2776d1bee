/*
 * Puts a sticky per-thread stop flag in front of the process-wide check, so one yes persists on
 * that thread until take() clears it.
 */
#include "core/interrupt.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <thread>
#include <utility>

namespace zorv::interrupt {
namespace {

std::atomic<Check> installed{nullptr};
thread_local bool stopped = false;

}  // namespace

void set_check(Check check) noexcept { installed.store(check, std::memory_order_release); }

bool requested() noexcept {
    if (stopped) return true;
    Check check = installed.load(std::memory_order_acquire);
    if (check && check()) stopped = true;
    return stopped;
}

bool pending() noexcept { return stopped; }

bool take() noexcept { return std::exchange(stopped, false); }

bool sleep_for(std::chrono::nanoseconds d) noexcept {
    auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
        if (requested()) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        // Sleeps in slices of at most kCheckEvery, checking before each: 120 ms becomes 50, 50 and
        // 20; a zero duration still checks once.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(end - now, kCheckEvery));
    }
}

}  // namespace zorv::interrupt
