// The shared services that modules and hook handlers receive.
#pragma once

#include <memory>
#include <optional>

#include "config/manager.hpp"
#include "core/environment.hpp"
#include "core/error.hpp"
#include "fs/file_system.hpp"
#include "hooks/hook_bus.hpp"
#include "log/log_config.hpp"
#include "log/logger.hpp"
#include "observability/metrics.hpp"

namespace zorv {

// A copy copies the file-system value and shares everything else.
class ServiceContext {
public:
    ServiceContext(FileSystem fs, Logger logger, ConfigManager config, HookBus hooks,
                   std::optional<observability::MetricsRegistry> metrics = std::nullopt);

    // Configuration from the default files and `env`, which holds at least
    // the "ZORV_" variables (ConfigManager::load), then assemble().
    static Result<ServiceContext> new_default(const Environment& env);

    // The services around a loaded configuration: roots from the current
    // directory, the logger from `log` or else from the configuration, an
    // empty bus.
    static Result<ServiceContext> assemble(ConfigManager config, std::optional<LogConfig> log = std::nullopt);

    const FileSystem& fs() const { return fs_; }
    const Logger& logger() const { return *logger_; }
    const ConfigManager& config() const { return *config_; }
    // The bus guards its own handler lists, so handlers may be added while
    // copies of the context share it.
    HookBus& hooks() const { return *hooks_; }
    const std::optional<observability::MetricsRegistry>& metrics_registry() const { return metrics_; }

private:
    FileSystem fs_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<ConfigManager> config_;
    std::shared_ptr<HookBus> hooks_;
    std::optional<observability::MetricsRegistry> metrics_;
};

// The current directory, or Other "detect project root failed: ...".
Result<std::filesystem::path> detect_project_root();

// The project root joined with "fs.app_data_root" (default ".zov").
std::filesystem::path app_data_root_for(const std::filesystem::path& project_root, const Config& config);

}  // namespace zorv
