#pragma once

#include <nlohmann/json_fwd.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zorv {

class Config;

// Stores every scalar of `value` under `prefix` joined with its path.
// Returns false when the value nests deeper than kMaxConfigDepth (it is then
// stored only in part).
bool flatten_json_static(const nlohmann::json& value, std::string_view prefix, Config& map);

// flatten_json_text of a text followed by at least simdjson::SIMDJSON_PADDING
// (64) readable bytes, which is then parsed where it lies.
inline constexpr size_t kJsonPadding = 64;
std::expected<void, std::string> flatten_json_padded(std::string_view text, Config& map);

// flatten_json_text through the reference reader alone, which decides what is
// JSON and words the errors; the fast reader must store the same.
std::expected<void, std::string> flatten_json_text_reference(std::string_view text, Config& map);

}  // namespace zorv
