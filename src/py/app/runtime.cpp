// ZORVServiceContext, ZORVAppBuilder and ZORVAppRuntime.
#include <system_error>

#include "app/builder.hpp"
#include "app/descriptors.hpp"
#include "py/classes.hpp"
#include "py/config/environment.hpp"
#include "py/fs/path_arg.hpp"
#include "py/result.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

// OSError (or its subclass for the errno) with the system's text.
[[noreturn]] void raise_os_error(std::error_code ec) {
    // Giving OSError the pair (errno, text) lets Python's OSError constructor pick the subclass
    // for that errno; for example, ENOENT gives FileNotFoundError.
    nb::object args = nb::steal(Py_BuildValue("(is)", ec.value(), ec.message().c_str()));
    // If building the tuple failed, Python already has that failure's exception set, so the raise
    // below still reports an error.
    if (args) PyErr_SetObject(PyExc_OSError, args.ptr());
    raise_already_set();
}

// Whatever M is, this always makes a PythonServiceModule, copying only M's desc into it.
template <class M>
ModuleSlot sync_slot(const M& m) {
    return ModuleSlot::make_sync(std::make_unique<PythonServiceModule>(m.desc));
}

// Unlike sync_slot, this keeps M's own type, so adapters and async service modules stay distinct
// objects inside their slots.
template <class M>
ModuleSlot async_slot(const M& m) {
    return ModuleSlot::make_async(std::make_unique<M>(m.desc));
}

// Make is a template argument, so each with_*s method names its wrapper at compile time.
template <class M, ModuleSlot (*Make)(const M&)>
void add_all(AppBuilder& b, const std::vector<M>& modules) {
    // Modules are appended in list order, after any already added; an empty list adds nothing.
    for (const M& m : modules) b.modules.push_back(Make(m));
}

}  // namespace

ZORV_PY_CLASS(type_ZORVServiceContext, {
    Class<ServiceContext> cls(
        "ZORVServiceContext",
        "The shared services of an application: file system, logger, configuration and hook bus. "
        "Made from defaults: the configuration files under ./config and the ZORV_ environment.");
    cls.init<[]() {
        // On failure, unwrap is given this prefix for its message, ahead of the error's own text.
        return unwrap(ServiceContext::new_default(config_environment()), "Failed to create service context: ");
    }>("()");
    cls.def<[](const ServiceContext& c) { return c.fs(); }>(
        "fs", "($self)", "A copy of the project root and the application data root.");
    cls.def<[](const ServiceContext& c) { return c.config(); }>(
        "config", "($self)", "A configuration manager sharing this context's current configuration.");
    cls.def<[](const ServiceContext& c) { return c.logger(); }>(
        "logger", "($self)", "A logger writing through this context's background writer.");
    cls.def<[](const ServiceContext& c) { return c.metrics_registry(); }>(
        "metrics_registry", "($self)", "The context's metrics registry, or None.");
    // The last handles to a logger may go with it: its end waits for the log file.
    cls.slot(Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_without_lock<ServiceContext>));
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVAppBuilder, {
    Class<AppBuilder> cls("ZORVAppBuilder",
                          "Describes an application: its modules, configuration files and log settings. "
                          "build() returns the runnable ZORVAppRuntime.");
    cls.init<[]() { return AppBuilder{}; }>("()");
    cls.def<[](AppBuilder& b, PathArg path) { b.config_paths.push_back(std::move(path.text)); }>(
        "with_config", "($self, config_path)", "Adds a configuration file; calls accumulate.");
    cls.def<[](AppBuilder& b, const PythonServiceModule& m) { b.modules.push_back(sync_slot(m)); }>(
        "with_module", "($self, module)", "Adds a synchronous module.");
    cls.def<[](AppBuilder& b, const std::vector<PythonServiceModule>& ms) {
        // Each module in the list goes through sync_slot, exactly as with_module would handle it
        // one at a time.
        add_all<PythonServiceModule, sync_slot<PythonServiceModule>>(b, ms);
    }>("with_modules", "($self, modules)", "Adds synchronous modules, in order.");
    cls.def<[](AppBuilder& b, const PythonModuleAdapter& m) { b.modules.push_back(async_slot(m)); }>(
        "with_zov_module", "($self, module)", "Adds an asynchronous module.");
    cls.def<[](AppBuilder& b, const std::vector<PythonModuleAdapter>& ms) {
        // with_zov_modules, with_zov_module and with_python_module all produce async slots holding
        // PythonModuleAdapter.
        add_all<PythonModuleAdapter, async_slot<PythonModuleAdapter>>(b, ms);
    }>("with_zov_modules", "($self, modules)", "Adds asynchronous modules, in order.");
    cls.def<[](AppBuilder& b, const PythonModuleAdapter& m) { b.modules.push_back(async_slot(m)); }>(
        "with_python_module", "($self, module)", "Adds an asynchronous module.");
    cls.def<[](AppBuilder& b, const PythonAsyncServiceModule& m) { b.modules.push_back(async_slot(m)); }>(
        "with_async_module", "($self, module)", "Adds an asynchronous module.");
    cls.def<[](AppBuilder& b, const std::vector<PythonAsyncServiceModule>& ms) {
        // Async service modules keep their own type in the slot, through async_slot.
        add_all<PythonAsyncServiceModule, async_slot<PythonAsyncServiceModule>>(b, ms);
    }>("with_async_modules", "($self, modules)", "Adds asynchronous modules, in order.");
    cls.def<[](AppBuilder& b, const LogConfig& c) { b.log_config = c; }>(
        "with_logging", "($self, logging_config)", "Uses these log settings instead of the configuration's.");
    cls.def<[](AppBuilder& b, const observability::ObservabilityConfig& c) { b.observability = c; }>(
        "with_observability", "($self, observability_config)", "Keeps observability settings.");
    cls.def<[](AppBuilder& b) { return unwrap(b.build(config_environment())); }>(
        "build", "($self)", "Loads the configuration, orders the modules and returns the runtime.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVAppRuntime, {
    Class<AppRuntime> cls("ZORVAppRuntime",
                          "A built application. run() drives every module through init, start and "
                          "shutdown on the calling thread.");
    cls.def<[](const AppRuntime& rt) {
        // The result is nested. The outer error is a std::error_code and becomes OSError; the
        // inner result is the run's own outcome.
        auto r = rt.run_to_completion();
        // A system error is raised at once, without waiting for the log flush below.
        if (!r) raise_os_error(r.error());
        // A caller that reads the log right after a run finds the run in it.
        // The wait for the log file lets other threads run, and Ctrl-C ends
        // it (what it did not write stays for the logger's thread).
        {
            // The interpreter lock is released only inside this block. It is taken back at the
            // closing brace, before any Python object is touched again.
            Unlocked unlocked;
            rt.context().logger().flush();
        }
        // If an interrupt arrived during the flush, the exception it left is raised instead of the
        // run's outcome.
        if (interrupt::take()) raise_already_set();
        // The run's own outcome is checked last, so any error from it surfaces only after the log
        // has been flushed.
        unwrap(std::move(*r));
    }>("run", "($self)", "Runs the whole lifecycle once.");
    cls.def<[](const AppRuntime& rt) { return rt.context(); }>(
        "get_context", "($self)", "The application's service context (shared logger, configuration, hooks).");
    cls.slot(Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_without_lock<AppRuntime>));
    return cls.make();
})

}  // namespace zorv::py
