// When a logging call queued its entry: the wall clock of a call, for a third
// of clock_gettime's cost, and an order that sorts the calls of all threads.
//
// The TSC is scaled from an anchor (TSC, wall clock) that a caller re-takes
// once the anchor is 50 ms old, so clock steps show within that. The scale
// comes from the raw monotonic clock over the whole run, which no clock step
// touches. Where the kernel itself does not keep time by the TSC,
// clock_gettime.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define ZORV_HAVE_TSC 1
#else
#define ZORV_HAVE_TSC 0
#endif

#include <time.h>

#include <atomic>
#include <cstdint>

#include "log/log_line.hpp"

namespace zorv::log_detail {

inline uint64_t read_tsc() {
#if ZORV_HAVE_TSC
    return __rdtsc();
#else
    return 0;
#endif
}

// A TSC read that waits for every earlier instruction, loads included: a call
// ordered after another thread's call (by a lock, a join, ...) reads a later
// count, since the kernel keeps the TSC in step across cores when it keeps
// time by it.
inline uint64_t read_tsc_ordered() {
#if ZORV_HAVE_TSC
    unsigned aux;
    return __rdtscp(&aux);
#else
    return 0;
#endif
}

// `order` sorts entries of all threads so that a call that happens after
// another (through any synchronisation) comes later; `unix_ns` is what the
// line shows.
struct CallTime {
    uint64_t order;
    int64_t unix_ns;
};

class CallClock {
public:
    CallClock();

    [[gnu::always_inline]] CallTime now() {
        if (usable_) {
            uint64_t t = read_tsc_ordered();
            // A sequence lock: acquire loads keep the second read of `seq_`
            // after the fields (plain loads on x86).
            uint32_t seq = seq_.load(std::memory_order_acquire);
            uint64_t tsc = tsc_.load(std::memory_order_acquire);
            int64_t ns = ns_.load(std::memory_order_acquire);
            double scale = scale_.load(std::memory_order_acquire);
            uint64_t stale = stale_ticks_.load(std::memory_order_acquire);
            if (!(seq & 1) && seq == seq_.load(std::memory_order_relaxed) && scale > 0 && t >= tsc &&
                t - tsc < stale)
                return {t, ns + static_cast<int64_t>(static_cast<double>(t - tsc) * scale)};
            reanchor();
            return {t, unix_ns_now()};
        }
        // A shared counter: a locked add is ordered like the synchronisation
        // around it. Slower under contention, but only where the TSC is not
        // the kernel's clock.
        return {order_.fetch_add(1, std::memory_order_seq_cst), unix_ns_now()};
    }

    // In a forked child: the re-anchoring flag may have been left set by a
    // thread that is gone.
    void after_fork() { busy_.store(false, std::memory_order_relaxed); }

private:
    struct Sample {
        uint64_t tsc;
        int64_t wall_ns, raw_ns;
    };
    static Sample sample();
    void reanchor();

    bool usable_ = false;
    Sample first_{};
    std::atomic<uint64_t> order_{0};
    std::atomic<bool> busy_{false};
    alignas(64) std::atomic<uint32_t> seq_{0};
    std::atomic<uint64_t> tsc_{0};
    std::atomic<int64_t> ns_{0};
    std::atomic<double> scale_{0.0};
    std::atomic<uint64_t> stale_ticks_{0};
};

}  // namespace zorv::log_detail
