// Parsing and writing of the value texts of the configuration map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::config_text {

// Strips leading and trailing characters with the Unicode White_Space
// property (UTF-8); inner white space stays.
std::string_view trim(std::string_view text);

// The parsers below take an already trimmed text.

// "1", "on", "yes", "true" / "0", "no", "off", "false", ASCII case ignored.
std::optional<bool> parse_bool(std::string_view text);

// An optional "+" and decimal digits, at most 2^64 - 1.
std::optional<uint64_t> parse_u64(std::string_view text);

// [+-] then digits with an optional point and exponent, or INF / INFINITY /
// NAN in any case. Too large gives signed infinity, too small signed zero.
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

// A double as a JSON document's number is stored: shortest round-trip digits,
// fixed notation with at least one fraction digit for decimal exponents
// -5..15 ("100.0", "0.00015"), otherwise "1.5e-7" / "1e+16".
std::string json_float_text(double value);

// A double in plain decimal notation, shortest round-trip digits, no exponent,
// no fraction for whole values ("2", "100000000000000000000", "0.1"); "inf",
// "-inf", "NaN".
std::string plain_float_text(double value);

// Whether the text is valid UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace zorv::config_text
