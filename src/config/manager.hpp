// The ordered configuration sources of an application and its current map.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/environment.hpp"
#include "core/error.hpp"
#include "core/lock.hpp"

namespace zorv {

struct ConfigSource {
    enum class Kind { File, Environment };
    Kind kind = Kind::Environment;
    std::filesystem::path path;  // File only; relative paths resolve at load time

    static ConfigSource file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
    static ConfigSource environment() { return {Kind::Environment, {}}; }
};

class ConfigManager {
public:
    // No sources, an empty current map.
    ConfigManager();

    // config/zov.yaml, zov.yml, zov.toml, zov.json under the current
    // directory, then the environment; loaded once, a failed load leaves the
    // map empty. `env` holds at least the "ZORV_" variables; without it the
    // environment is captured here, which is sound only where no other
    // thread can change it.
    static ConfigManager new_default(const Environment& env);
    static ConfigManager new_default();

    void add_file_source(std::filesystem::path path);
    // config/zov.yaml, zov.yml, zov.toml and zov.json under the current
    // directory, in this order; none when the directory cannot be read.
    void add_default_file_sources();
    void add_environment_source();
    const std::vector<ConfigSource>& sources() const { return sources_; }

    // Reads every source in order into a fresh map (later sources override
    // earlier ones key by key) and swaps it in. On failure the current map
    // stays as it was: Io for a file that exists but cannot be read as UTF-8
    // text (one that is not a regular file, or larger than 64 MiB, is not
    // read at all); YamlError, TomlError or Serde for a document its reader
    // rejects. Environment sources read `env`, which holds at least the
    // "ZORV_" variables; without it the environment is captured first, which
    // is sound only where no other thread can change it.
    Result<void> load(const Environment& env);
    Result<void> load();

    // A copy of the current map.
    Config config() const;
    // One value of the current map, unchanged.
    std::optional<std::string> get(std::string_view key) const;

    // Copies share the current map.
    bool shares_map_with(const ConfigManager& other) const { return current_ == other.current_; }

private:
    std::vector<ConfigSource> sources_;
    std::shared_ptr<RwLock<Config>> current_;
};

// Runs `work(arg)`, which reads and parses configuration files and touches
// nothing else. The Python layer sets one that lets other threads run
// meanwhile; without one the work runs directly.
using BlockingRegion = void (*)(void (*work)(void*), void* arg);
void set_blocking_region(BlockingRegion region);

// The key of a "ZORV_" environment variable: the rest of the name split at
// "__", each part ASCII lower-cased, joined with "."; nothing when the name
// does not start with "ZORV_" or the key would be empty.
std::optional<std::string> environment_key(std::string_view name);

// The variables the environment source reads.
inline constexpr std::string_view kEnvironmentPrefix = "ZORV_";

// Stores every "ZORV_" variable of `env` into `map`.
void load_environment(const Environment& env, Config& map);

// Stores the keys of one configuration file into `map` by the format its
// lower-cased extension names; a missing file, or another extension, stores
// nothing. A reader's error names the file.
Result<void> load_file(const std::filesystem::path& path, Config& map);

}  // namespace zorv
