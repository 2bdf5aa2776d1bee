// Describes an application and builds its runtime.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/module.hpp"
#include "app/runtime.hpp"
#include "log/log_config.hpp"
#include "observability/observability_config.hpp"

namespace zorv {

struct AppBuilder {
    std::vector<ModuleSlot> modules;
    std::vector<std::string> config_paths;
    std::optional<LogConfig> log_config;
    std::optional<observability::ObservabilityConfig> observability;  // kept, not used

    // Empties the builder first, whatever the outcome.
    Result<AppRuntime> build();
};

}  // namespace zorv
