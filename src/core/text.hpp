// Texts shared by the configuration, the JSON writers and the metrics export.
#pragma once

#include <string>
#include <string_view>

namespace zorv::text {

// Shortest round-trip digits; fixed notation with at least one fraction digit
// for decimal exponents -5..15 ("100.0", "0.00015"), otherwise "1.5e-7" and
// "1e+16". "NaN", "inf", "-inf" for the values JSON cannot hold.
std::string json_float(double value);

// Shortest round-trip digits in plain decimal notation, never an exponent, no
// fraction for whole values ("2", "1" and 21 zeros for 1e21, "0.1"); "NaN",
// "inf", "-inf".
std::string plain_float(double value);

// ASCII letters only: other bytes, UTF-8 included, stay as they are.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view text);

// A C path ends at the first NUL: a text holding one names another file.
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
inline constexpr std::string_view kEmbeddedNul = "embedded null byte";

}  // namespace zorv::text
