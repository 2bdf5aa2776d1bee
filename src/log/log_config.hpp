// Settings of the framework's logger.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv {

class Config;

enum class LogLevel : uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "DEBUG", "INFO", "WARN", "ERROR"
constexpr std::string_view log_level_name(LogLevel level) {
    constexpr std::string_view names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    return names[static_cast<int>(level)];
}

struct LogConfig {
    LogLevel level = LogLevel::Info;
    float sampling_default = 1.0f;
    std::string file_name = "zov.log";
    bool json_format = false;
    std::string rotate_when = "size";
    uint64_t max_bytes = 10485760;
    bool console_enabled = true;
    bool file_enabled = true;

    static LogConfig defaults() { return {}; }
    // Never fails: unusable keys leave their defaults.
    static LogConfig from_config(const Config& config);
};

}  // namespace zorv
