// The application: its service context and its modules in dependency order,
// driven through the lifecycle by run().
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "core/async.hpp"
#include "core/async_rwlock.hpp"
#include "app/context.hpp"
#include "app/module.hpp"

namespace zorv {

class AppRuntime {
public:
    using Main = std::function<Async<Result<>>(ServiceContext&)>;

    AppRuntime(ServiceContext context, std::vector<ModuleSlot> slots);

    // Drives one whole lifecycle with `main` between start and shutdown.
    // Works on a copy of the context; the module list (and its failed flags)
    // is shared with every copy of this runtime.
    Async<Result<>> run(Main main) const;

    // run() with a main operation that succeeds at once, to completion on a
    // current-thread io_context of this call, its I/O and timer services
    // started. The outer error is the system's when that io_context cannot be
    // set up; then no hook is emitted and no module is called. The log is
    // not flushed: the caller does that, where its wait for the log file
    // may hold nothing else up.
    std::expected<Result<>, std::error_code> run_to_completion() const;

    const ServiceContext& context() const { return context_; }

    // Names and failed flags in the current order (for inspection, from
    // outside a run); empty when a module left the list poisoned.
    std::vector<std::pair<std::string, bool>> module_states() const;

    // Held for writing across a module's awaited lifecycle operations.
    using Modules = AsyncRwLock<std::vector<ModuleSlot>>;

private:
    ServiceContext context_;
    std::shared_ptr<Modules> modules_;
};

}  // namespace zorv
