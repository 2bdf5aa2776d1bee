// Whether a long wait should give up: Ctrl-C in the interpreter that called
// us. The binding layer installs the check; without one nothing is ever
// interrupted. A wait that can last longer than about 100 ms asks at least
// every kCheckEvery and, on a yes, ends its work and leaves nothing behind.
#pragma once

#include <chrono>

namespace zorv::interrupt {

inline constexpr std::chrono::milliseconds kCheckEvery{50};

// Asked on the waiting thread; true means stop. It may run the caller's
// signal handlers and leave their error for the binding layer to raise.
using Check = bool (*)() noexcept;
void set_check(Check check) noexcept;

// Asks the installed check. Once it said yes, says yes on this thread
// without asking again until `take`.
bool requested() noexcept;
// Whether this thread was told to stop, without asking.
bool pending() noexcept;
// Reads and clears this thread's stop.
bool take() noexcept;

// Sleeps for `d`, asking every kCheckEvery; false when told to stop.
bool sleep_for(std::chrono::nanoseconds d) noexcept;

}  // namespace zorv::interrupt
