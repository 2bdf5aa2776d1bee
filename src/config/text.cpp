/*
 * Trims and parses configuration value texts. trim strips UTF-8 White_Space from both ends by
 * matching encoded bytes directly. parse_bool, parse_u64 and parse_f64/parse_f32 each turn an
 * already trimmed text into a value, or nothing when the text does not fit. The float parser
 * checks the whole grammar itself before calling std::from_chars. It settles out-of-range results
 * from the decimal magnitude of the first significant digit, so overflow gives signed infinity and
 * underflow gives signed zero.
 */
#include "config/text.hpp"
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace zorv::config_text {
namespace {

using u8 = unsigned char;

// Length of the White_Space character that starts `s`, or 0.
size_t space_at_front(std::string_view s) {
    if (s.empty()) return 0;
    auto b0 = static_cast<u8>(s[0]);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
    // U+0085 and U+00A0 are the only White_Space characters with a two-byte encoding, C2 85 and C2
    // A0.
    if (b0 == 0xC2 && s.size() >= 2) {
        auto b1 = static_cast<u8>(s[1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    if (s.size() < 3) return 0;
    auto b1 = static_cast<u8>(s[1]), b2 = static_cast<u8>(s[2]);
    if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
    if (b0 == 0xE2) {
        // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F, all encoded as E2 80 xx.
        if (b1 == 0x80) return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
        return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
    }
    if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

// Length of the White_Space character that ends `s`, or 0.
size_t space_at_back(std::string_view s) {
    if (s.empty()) return 0;
    auto last = static_cast<u8>(s.back());
    if (last < 0x80) return ((last >= 0x09 && last <= 0x0D) || last == 0x20) ? 1 : 0;
    // Back up to the lead byte of the last character; it is white space only
    // when that whole character is, not when an earlier byte happens to be.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<u8>(s[start]) & 0xC0) == 0x80) --start;
    const size_t len = s.size() - start;
    // For "a" followed by C2 A0, start backs up to C2, so len is 2 and the match is 2. A stray A0
    // after "a" backs up to "a", so front matching gives 0 and nothing is trimmed.
    return space_at_front(s.substr(start)) == len ? len : 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (text::ascii_lower(a[i]) != lower[i]) return false;
    return true;
}

template <class F>
std::optional<F> parse_float(std::string_view s) {
    size_t i = 0, n = s.size();
    bool negative = false;
    // The sign is only recorded here; the index moves past it so the keyword checks and the
    // grammar see the bare body.
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::string_view body = s.substr(i);
    constexpr F inf = std::numeric_limits<F>::infinity();
    if (iequals(body, "inf") || iequals(body, "infinity")) return negative ? -inf : inf;
    if (iequals(body, "nan")) return std::copysign(std::numeric_limits<F>::quiet_NaN(), negative ? F(-1) : F(1));

    // Grammar first: from_chars alone would take "nan(...)", hex floats and
    // partial texts.
    size_t int_begin = i;
    while (i < n && is_digit(s[i])) ++i;
    size_t int_end = i, frac_begin = i, frac_end = i;
    if (i < n && s[i] == '.') {
        frac_begin = ++i;
        while (i < n && is_digit(s[i])) ++i;
        frac_end = i;
    }
    // At least one digit on either side of the point is required: "." is rejected, while "5." and
    // ".5" are accepted.
    if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
    int64_t exponent = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < n && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
        size_t exp_begin = i;
        while (i < n && is_digit(s[i])) {
            // The exponent stops growing near a billion so int64_t cannot overflow; a capped value
            // still decides the sign of magnitude + exponent correctly.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (i == exp_begin) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != n) return std::nullopt;

    // std::from_chars rejects a leading '+', but a leading '-' stays so the result keeps its sign.
    std::string_view number = s[0] == '+' ? s.substr(1) : s;
    F value{};
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small: decide by the decimal magnitude of the
        // first significant digit.
        int64_t magnitude = 0;
        bool found = false;
        for (size_t k = int_begin; k < int_end; ++k) {
            if (s[k] != '0') {
                // For "123e400", the first nonzero digit has three integer digits up to the point,
                // so magnitude is 2; 2 + 400 >= 0 gives infinity.
                magnitude = static_cast<int64_t>(int_end - k) - 1;
                found = true;
                break;
            }
        }
        if (!found) {
            for (size_t k = frac_begin; k < frac_end; ++k) {
                if (s[k] != '0') {
                    // For "0.005e-400", the first nonzero digit is the third fractional one, so
                    // magnitude is -3; -403 < 0 gives zero.
                    magnitude = -static_cast<int64_t>(k - frac_begin) - 1;
                    found = true;
                    break;
                }
            }
        }
        if (found && magnitude + exponent >= 0) return negative ? -inf : inf;
        return negative ? F(-0.0) : F(0.0);
    }
    // Any leftover character, or any other error, rejects the text rather than returning a partial
    // value.
    if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (size_t k = space_at_front(text)) text.remove_prefix(k);
    while (size_t k = space_at_back(text)) text.remove_suffix(k);
    return text;
}

std::optional<bool> parse_bool(std::string_view t) {
    // "false" is the longest accepted word, so longer texts are rejected without comparing.
    if (t.size() > 5) return std::nullopt;
    if (t == "1" || iequals(t, "on") || iequals(t, "yes") || iequals(t, "true")) return true;
    if (t == "0" || iequals(t, "no") || iequals(t, "off") || iequals(t, "false")) return false;
    return std::nullopt;
}

std::optional<uint64_t> parse_u64(std::string_view t) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (!is_digit(c)) return std::nullopt;
        auto digit = static_cast<uint64_t>(c - '0');
        // This guarantees v * 10 + digit <= 2^64 - 1, so "18446744073709551615" passes and
        // "18446744073709551616" gives nothing.
        if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

}  // namespace zorv::config_text
