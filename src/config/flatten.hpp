// Reading configuration documents into dotted keys: mappings contribute their
// keys, sequences their indexes, scalars are stored as text under the path.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace zorv {

// Deeper documents are refused: this bounds recursion and catches alias cycles.
inline constexpr int kMaxConfigDepth = 1000;

// Parses `text` as one document of the format (YAML: a stream of documents,
// flattened in order) and stores its scalars into `map`. A text the reader
// rejects gives the reader's message, with its position.
std::expected<void, std::string> flatten_json_text(std::string_view text, Config& map);
std::expected<void, std::string> flatten_toml_text(std::string_view text, Config& map);
std::expected<void, std::string> flatten_yaml_text(std::string_view text, Config& map);

}  // namespace zorv
