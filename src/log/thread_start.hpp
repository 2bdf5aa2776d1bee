// For the first lines of every thread the framework starts.
#pragma once

namespace zorv {

// Gives the calling thread its thread-local storage now rather than on a
// first use later, when memory may have run out (glibc aborts then).
void prepare_thread_locals() noexcept;

}  // namespace zorv
