#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace zorv {

class Config;

// Stores every scalar of `value` under `prefix` joined with its path.
// Returns false when the value nests deeper than kMaxConfigDepth (it is then
// stored only in part).
bool flatten_json_static(const nlohmann::json& value, std::string_view prefix, Config& map);

}  // namespace zorv
