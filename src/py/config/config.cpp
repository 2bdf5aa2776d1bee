// ZORVConfig and ZORVConfigManager.
#include "config/config.hpp"
#include "config/manager.hpp"

#include "py/classes.hpp"
#include "py/config/environment.hpp"
#include "py/fs/path_arg.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

// Reading and parsing configuration files touches no Python object: other
// threads run meanwhile (build() and the service context load files).
void unlocked_region(void (*work)(void*), void* arg) {
    // If this thread does not hold the interpreter lock, there is nothing to release, so the work
    // simply runs. Returning the void call keeps this path on one line. The ZORVConfigManager
    // getter installs this function through set_blocking_region.
    if (!PyGILState_Check()) return work(arg);
    // While `unlocked` lives, other Python threads may run, so `work` must not touch any Python
    // object. Its scope is the rest of the function, so it covers only the call of `work`.
    Unlocked unlocked;
    work(arg);
}

}  // namespace

// Each method converts its arguments through Conv before forwarding them to Config. A key must be
// a str: get(5) raises TypeError that starts with "get() argument 'key'". The typed readers return
// std::optional, so a missing or unparsable value becomes None. len casts the size to uint64_t, so
// it arrives as a Python int.
ZORV_PY_CLASS(type_ZORVConfig, {
    Class<Config> cls("ZORVConfig",
                      "A flat map from dotted text keys to text values. Typed reads strip surrounding "
                      "white space and return None for a missing or unparsable value.");
    cls.init<[] { return Config(); }>("()");
    cls.def<[](const Config& c, std::string key) { return c.get(key); }>(
        "get", "($self, key)", "The stored text, unchanged, or None.");
    cls.def<[](Config& c, std::string key, std::string value) { c.set(std::move(key), std::move(value)); }>(
        "set", "($self, key, value)", "Stores the value, replacing an earlier one.");
    cls.def<[](const Config& c, std::string key) { return c.contains(key); }>(
        "contains", "($self, key)", "Whether the key is present.");
    cls.def<[](const Config& c, std::string key) { return c.get_f64(key); }>(
        "get_f64", "($self, key)", "The value as a float, or None.");
    cls.def<[](const Config& c, std::string key) { return c.get_usize(key); }>(
        "get_usize", "($self, key)", "The value as a non-negative int, or None.");
    cls.def<[](const Config& c) { return c.keys(); }>("keys", "($self)", "A new list of all keys.");
    cls.def<[](const Config& c) { return c.values(); }>("values", "($self)", "A new list of all values.");
    cls.def<[](const Config& c) { return static_cast<uint64_t>(c.len()); }>(
        "len", "($self)", "The number of entries.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVConfigManager, {
    Class<ConfigManager> cls("ZORVConfigManager",
                             "The ordered configuration sources (files, then the environment) and the "
                             "current configuration map.");
    cls.init<[] { return ConfigManager(); }>("()");
    set_blocking_region(unlocked_region);
    // Made at import, with the interpreter lock held.
    settle_library_environment();
    cls.def<[](ConfigManager& m, PathArg path) { m.add_file_source(std::move(path.text)); }>(
        "add_file_source", "($self, path)", "Appends a configuration file source.");
    cls.def<[](ConfigManager& m) { m.add_environment_source(); }>(
        "add_environment_source", "($self)", "Appends the process environment as a source.");
    cls.def<[](const ConfigManager& m, std::string key) { return m.get(key); }>(
        "get", "($self, key)", "The current value of the key, unchanged, or None.");
    return cls.make();
})

}  // namespace zorv::py
