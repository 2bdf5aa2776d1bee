// Unicode helpers for the rules: lengths in code points, white-space trimming,
// and patterns whose \d, \w and \s keep their Unicode meaning under RE2.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zorv::validation {

// Code points of a UTF-8 text (a stray byte counts as one).
size_t code_points(std::string_view text);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// Valid UTF-8 with each bad byte replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

// Rewrites a pattern for RE2 so that \d, \D, \w, \W, \s and \S match by the
// Unicode categories (RE2's own are ASCII-only) and (?<name>...) works. Fails,
// with a reason, only for a construct RE2 cannot express.
std::expected<std::string, std::string> unicode_pattern(std::string_view pattern);

}  // namespace zorv::validation
