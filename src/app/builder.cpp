/*
 * Builds an application runtime in one pass: it takes the builder's modules, config paths and log
 * settings, loads configuration from files and then the environment, assembles the service
 * context, appends the two built-in modules, and orders all modules before handing context and
 * modules to AppRuntime.
 */
#include "app/builder.hpp"

#include "app/builtin_modules.hpp"
#include "app/sort.hpp"

namespace zorv {

Result<AppRuntime> AppBuilder::build(const Environment& env) {
    std::vector<ModuleSlot> slots = std::move(modules);
    std::vector<std::string> paths = std::move(config_paths);
    std::optional<LogConfig> logging = std::move(log_config);
    // Moving the fields out and then clearing them leaves the builder empty even when loading,
    // assembly or sorting fails below.
    modules.clear();
    config_paths.clear();
    log_config.reset();
    observability.reset();

    ConfigManager manager;
    if (!paths.empty()) {
        // Explicit paths replace the default file sources; the environment source is added either
        // way.
        for (auto& p : paths) manager.add_file_source(p);
    } else {
        manager.add_default_file_sources();
    }
    manager.add_environment_source();
    ZORV_TRY(manager.load(env));
    auto context = ServiceContext::assemble(std::move(manager), std::move(logging));
    ZORV_TRY(context);

    slots.push_back(ModuleSlot::make_sync(std::make_unique<LogAnalyticsModule>()));
    slots.push_back(ModuleSlot::make_sync(std::make_unique<LifecycleObserver>()));
    auto sorted = sort_modules(std::move(slots));
    ZORV_TRY(sorted);
    return AppRuntime(std::move(*context), std::move(*sorted));
}

}  // namespace zorv
