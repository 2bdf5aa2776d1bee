// Describes an application and builds its runtime.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/module.hpp"
#include "app/runtime.hpp"
#include "core/environment.hpp"
#include "log/log_config.hpp"
#include "observability/observability_config.hpp"

namespace zorv {

struct AppBuilder {
    std::vector<ModuleSlot> modules;
    std::vector<std::string> config_paths;
    std::optional<LogConfig> log_config;
    std::optional<observability::ObservabilityConfig> observability;  // kept, not used

    // Empties the builder first, whatever the outcome. `env` holds at least
    // the "ZORV_" variables (ConfigManager::load).
    Result<AppRuntime> build(const Environment& env);
};

}  // namespace zorv
