#pragma once

#include <string_view>
#include <toml++/toml.h>

namespace zorv {

class Config;

// Stores every scalar of `value` under `prefix` joined with its path.
bool flatten_toml_static(const toml::node& value, std::string_view prefix, Config& map);

}  // namespace zorv
