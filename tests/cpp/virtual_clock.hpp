// A steady clock of the test's own, on the thread that makes it: while it
// lives, std::chrono::steady_clock::now() there reads it, and
// std::this_thread::sleep_for moves it on at once instead of sleeping. The
// test binary's own clock_gettime and nanosleep (virtual_clock.cpp) answer
// for it; every other thread, and every other clock, stays real.
#pragma once

#include <chrono>
#include <cstdint>

namespace zorv::testing {

class VirtualClock {
public:
    using Clock = std::chrono::steady_clock;
    // Starts at the real clock's reading.
    VirtualClock();
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    Clock::time_point now() const { return Clock::now(); }
    void advance(Clock::duration d);
};

}  // namespace zorv::testing
