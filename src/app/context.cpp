/*
 * Builds the service context: the constructor moves the logger, configuration and bus into shared
 * owners, and assemble() takes the project root from the current directory and the app data root
 * from the configuration, then builds the logger over that file system.
 */
#include "app/context.hpp"

#include <cerrno>
#include <system_error>

namespace zorv {

ServiceContext::ServiceContext(FileSystem fs, Logger logger, ConfigManager config, HookBus hooks,
                               std::optional<observability::MetricsRegistry> metrics)
    : fs_(std::move(fs)),
      logger_(std::make_shared<Logger>(std::move(logger))),
      config_(std::make_shared<ConfigManager>(std::move(config))),
      hooks_(std::make_shared<HookBus>(std::move(hooks))),
      metrics_(std::move(metrics)) {}

Result<std::filesystem::path> detect_project_root() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(Error::other("detect project root failed: " + os_error_text(ec.value())));
    return cwd;
}

std::filesystem::path app_data_root_for(const std::filesystem::path& project_root, const Config& config) {
    return project_root / config.get("fs.app_data_root").value_or(".zov");
}

Result<ServiceContext> ServiceContext::new_default(const Environment& env) {
    return assemble(ConfigManager::new_default(env));
}

Result<ServiceContext> ServiceContext::assemble(ConfigManager config, std::optional<LogConfig> log) {
    // The values are read into a local first because `config` itself is moved into the context on
    // the last line.
    Config values = config.config();
    auto root = detect_project_root();
    ZORV_TRY(root);
    FileSystem fs(*root, app_data_root_for(*root, values));
    // The logger is built with `fs` before `fs` is moved into the context.
    Logger logger(log ? std::move(*log) : LogConfig::from_config(values), fs);
    return ServiceContext(std::move(fs), std::move(logger), std::move(config), HookBus());
}

}  // namespace zorv
