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




}  // namespace zorv::config_text
