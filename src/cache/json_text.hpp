// JSON string literals for the cache manager's text values: a fast path for
// the common case, with the JSON library deciding (and wording) every failure.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zorv::cache {

// Compact JSON of one text: quotes and backslashes escaped, \b \f \n \r \t,
// other controls as \u00xx, everything else (non-ASCII too) unchanged.
// Fails with the JSON writer's message when `text` is not valid UTF-8.
std::expected<std::string, std::string> encode_json_string(std::string_view text);

// The text of a JSON document holding one string (white space around it
// allowed). Fails with the JSON reader's message otherwise.
std::expected<std::string, std::string> decode_json_string(std::string_view json);


}  // namespace zorv::cache
