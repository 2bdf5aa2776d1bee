// JSON string literals for the cache manager's text values: a fast path for
// the common case, with the JSON library deciding (and wording) every failure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::cache {

// Compact JSON of one text: quotes and backslashes escaped, \b \f \n \r \t,
// other controls as \u00xx, everything else (non-ASCII too) unchanged.
// Fails with the JSON writer's message when `text` is not valid UTF-8.
std::expected<std::string, std::string> encode_json_string(std::string_view text);

// The same for text its caller already knows to be valid UTF-8 (a Python
// str's own UTF-8 form); it cannot fail.
std::string encode_valid_json_string(std::string_view utf8);

// A text that is valid UTF-8 by construction; the codec writes it without
// checking it again.
struct ValidUtf8 {
    std::string_view text;
};

// The text of a JSON document holding one string (white space around it
// allowed). Fails with the JSON reader's message otherwise.
std::expected<std::string, std::string> decode_json_string(std::string_view json);

// The first step of decode_json_string, without copies where it can: the
// contents of a document that is one well-formed string literal, viewing
// `json` itself when the literal holds no escape, else `scratch`. Raw
// non-ASCII bytes are NOT checked for valid UTF-8: a caller that finds them
// (`ascii` false) must check, and on any refusal fall back to
// decode_json_string for the reader's wording. Nothing (nullopt) for every
// other document.
struct LiteralText {
    std::string_view text;
    bool ascii;
};
std::optional<LiteralText> decode_json_literal(std::string_view json, std::string& scratch);

}  // namespace zorv::cache
