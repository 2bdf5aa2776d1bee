// What the extension takes of the process environment, with the interpreter
// lock held: Python changes os.environ only under that lock, so nothing can
// reallocate the C environment while these run.
#pragma once

#include "config/manager.hpp"
#include "core/environment.hpp"

namespace zorv::py {

// The "ZORV_" variables, for configuration loaded without the lock.
inline Environment config_environment() { return Environment::capture(kEnvironmentPrefix); }

// Makes the one-time environment reads of the libraries we call without the
// lock (the JSON reader's choice of implementation, OpenSSL's configuration
// file, the resolver's settings) happen now instead of on their first use,
// on a thread of ours. It looks up no name and sends nothing.
void settle_library_environment();

}  // namespace zorv::py
