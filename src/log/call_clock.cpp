/*
 * Decides once whether the TSC can be used, then re-anchors its conversion to wall time on demand.
 */
#include "log/call_clock.hpp"

#include <stdio.h>

#include <cstring>

namespace zorv::log_detail {

namespace {

int64_t ns_of(clockid_t id) {
    timespec ts;
    ::clock_gettime(id, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

CallClock::CallClock() {
    char source[16] = {};
    if (FILE* f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re")) {
        if (!std::fgets(source, sizeof source, f)) source[0] = 0;
        std::fclose(f);
    }
    // The TSC counts as usable only when the file reads exactly "tsc", with or without a newline.
    // A missing or unreadable file leaves source empty.
    usable_ = ZORV_HAVE_TSC && std::strncmp(source, "tsc", 3) == 0 && (source[3] == '\n' || source[3] == 0);
    if (usable_) first_ = sample();
}

CallClock::Sample CallClock::sample() {
    uint64_t a = read_tsc();
    int64_t wall = ns_of(CLOCK_REALTIME);
    int64_t raw = ns_of(CLOCK_MONOTONIC_RAW);
    uint64_t b = read_tsc();
    // Uses the midpoint of the two TSC reads around the clock reads.
    return {a + (b - a) / 2, wall, raw};
}

void CallClock::reanchor() {
    // Only one caller re-anchors at a time; the others fall back to clock_gettime.
    if (busy_.exchange(true, std::memory_order_acquire)) return;  // another caller does it
    Sample s = sample();
    double ticks = static_cast<double>(s.tsc - first_.tsc);
    double raw = static_cast<double>(s.raw_ns - first_.raw_ns);
    // Example: 30 ms of raw time over 90,000,000 ticks gives a scale of 1/3 ns per tick and
    // stale_ticks of 150,000,000, which is 50 ms. Under 10 ms, scale_ stays 0, so now() keeps
    // re-anchoring.
    if (s.tsc > first_.tsc && raw >= 10e6) {  // a scale worth using after 10 ms
        double scale = raw / ticks;
        uint32_t seq = seq_.load(std::memory_order_relaxed);
        // Release stores: a reader that sees any new field sees the odd
        // sequence number after it.
        seq_.store(seq + 1, std::memory_order_relaxed);
        tsc_.store(s.tsc, std::memory_order_release);
        ns_.store(s.wall_ns, std::memory_order_release);
        scale_.store(scale, std::memory_order_release);
        stale_ticks_.store(static_cast<uint64_t>(50e6 / scale), std::memory_order_release);
        seq_.store(seq + 2, std::memory_order_release);
    }
    busy_.store(false, std::memory_order_release);
}

}  // namespace zorv::log_detail
