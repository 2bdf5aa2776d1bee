#pragma once

#include <string_view>

namespace YAML {
class Node;
}

namespace zorv {

class Config;

// Stores every scalar of `value` under `prefix` joined with its path. Plain
// scalars are resolved by the YAML 1.2 core schema; quoted ones are strings.
// Returns false when the value nests deeper than kMaxConfigDepth (an alias
// cycle does); it is then stored only in part.
bool flatten_yaml_static(const YAML::Node& value, std::string_view prefix, Config& map);

}  // namespace zorv
