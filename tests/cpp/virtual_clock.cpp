#include "virtual_clock.hpp"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// Nanoseconds of the calling thread's virtual clock; negative: real time.
constinit thread_local int64_t virtual_ns = -1;

using ClockGettime = int (*)(clockid_t, timespec*);
using Nanosleep = int (*)(const timespec*, timespec*);

// What the names meant before this binary took them: the C library's (or a
// sanitizer's wrapper of it), looked up as the program starts (no one-time
// guard: a forked child may read them); a raw system call until then.
const ClockGettime real_clock_gettime = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
const Nanosleep real_nanosleep = reinterpret_cast<Nanosleep>(::dlsym(RTLD_NEXT, "nanosleep"));

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
    if (virtual_ns >= 0 && id == CLOCK_MONOTONIC) {
        ts->tv_sec = static_cast<time_t>(virtual_ns / 1'000'000'000);
        ts->tv_nsec = static_cast<long>(virtual_ns % 1'000'000'000);
        return 0;
    }
    if (real_clock_gettime) return real_clock_gettime(id, ts);
    return static_cast<int>(::syscall(SYS_clock_gettime, id, ts));
}

extern "C" int nanosleep(const timespec* req, timespec* rem) noexcept {
    if (virtual_ns >= 0) {
        virtual_ns += static_cast<int64_t>(req->tv_sec) * 1'000'000'000 + req->tv_nsec;
        return 0;
    }
    if (real_nanosleep) return real_nanosleep(req, rem);
    return static_cast<int>(::syscall(SYS_nanosleep, req, rem));
}

namespace zorv::testing {

VirtualClock::VirtualClock() {
    if (virtual_ns >= 0) throw std::logic_error("a virtual clock runs on this thread already");
    const int64_t real = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    virtual_ns = real;
}

VirtualClock::~VirtualClock() { virtual_ns = -1; }

void VirtualClock::advance(Clock::duration d) {
    virtual_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace zorv::testing
