// JSON text as zorv writes it: compact strings for log lines, pretty documents
// for files, shortest round-trip floats, and parsing with a depth limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zorv::json_text {

// Deepest nesting accepted when parsing or writing.
inline constexpr int kMaxDepth = 512;

// Appends `s` as a JSON string literal with the standard escapes; bytes that
// are not valid UTF-8 become U+FFFD.
void append_string(std::string& out, std::string_view s);

// The same for text already known to be valid UTF-8 (checked by the caller):
// non-ASCII bytes are copied without a look.
void append_utf8_string(std::string& out, std::string_view s);

// Offset of the first byte of `s` that a string literal cannot hold raw (a
// control character, '"' or '\\'), or s.size(). `non_ascii` is set when a
// byte passed over is 0x80 or above; it is never cleared. Vectorised: this is
// the scan behind every string written or read.
size_t find_special(std::string_view s, bool& non_ascii);

// Shortest text that reads back to `d`: fixed notation for decimal exponents
// -5..15 ("0.00001", "1.0", "1000000000000000.0"), otherwise "1.5e-7" and
// "1e+16". Non-finite values give "null".
std::string format_double(double d);

// Two-space indentation, one member or element per line, ": " after keys,
// no trailing line end. Fails only past kMaxDepth.
Result<std::string> pretty(const nlohmann::json& value);
Result<std::string> pretty(const nlohmann::ordered_json& value);

// Parses with duplicates resolved last-wins; the error text is the parser's.
// The whole text is read: a NUL is an error like any other stray character.
Result<nlohmann::json> parse(std::string_view text);

// nlohmann's reader takes a NUL outside a string for the end of the input.
// The offset of the first such NUL, if any.
std::optional<size_t> stray_nul(std::string_view text);

// "line L, column C" of the byte at `offset`, both counted from 1, the
// column in characters.
std::string position_text(std::string_view text, size_t offset);

// The error for the stray NUL at `offset`.
std::string stray_nul_message(std::string_view text, size_t offset);

}  // namespace zorv::json_text
