#include "config/text.hpp"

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
    if (b0 == 0xC2 && s.size() >= 2) {
        auto b1 = static_cast<u8>(s[1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    if (s.size() < 3) return 0;
    auto b1 = static_cast<u8>(s[1]), b2 = static_cast<u8>(s[2]);
    if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
    if (b0 == 0xE2) {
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
    if (s.size() >= 2 && static_cast<u8>(s[s.size() - 2]) == 0xC2) return space_at_front(s.substr(s.size() - 2));
    if (s.size() >= 3) return space_at_front(s.substr(s.size() - 3));
    return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != lower[i]) return false;
    return true;
}

template <class F>
std::optional<F> parse_float(std::string_view s) {
    size_t i = 0, n = s.size();
    bool negative = false;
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
    if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
    int64_t exponent = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < n && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
        size_t exp_begin = i;
        while (i < n && is_digit(s[i])) {
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (i == exp_begin) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != n) return std::nullopt;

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
                magnitude = static_cast<int64_t>(int_end - k) - 1;
                found = true;
                break;
            }
        }
        if (!found) {
            for (size_t k = frac_begin; k < frac_end; ++k) {
                if (s[k] != '0') {
                    magnitude = -static_cast<int64_t>(k - frac_begin) - 1;
                    found = true;
                    break;
                }
            }
        }
        if (found && magnitude + exponent >= 0) return negative ? -inf : inf;
        return negative ? F(-0.0) : F(0.0);
    }
    if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// Shortest round-trip digits of a finite, non-zero |value| and the decimal
// exponent of the first digit.
struct Digits {
    char digits[24];
    int count = 0;
    int exponent = 0;
};

Digits shortest_digits(double value) {
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    Digits d;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.') d.digits[d.count++] = *p;
    // p at 'e'
    ++p;
    bool neg = *p == '-';
    ++p;
    int e = 0;
    for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
    d.exponent = neg ? -e : e;
    return d;
}

// Fixed notation of d; `min_fraction` is 1 to force ".0" on whole values.
void append_fixed(std::string& out, const Digits& d, int min_fraction) {
    if (d.exponent >= 0) {
        int int_len = d.exponent + 1;
        for (int k = 0; k < int_len; ++k) out += k < d.count ? d.digits[k] : '0';
        if (d.count > int_len) {
            out += '.';
            out.append(d.digits + int_len, static_cast<size_t>(d.count - int_len));
        } else if (min_fraction > 0) {
            out += ".0";
        }
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-d.exponent - 1), '0');
        out.append(d.digits, static_cast<size_t>(d.count));
    }
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (size_t k = space_at_front(text)) text.remove_prefix(k);
    while (size_t k = space_at_back(text)) text.remove_suffix(k);
    return text;
}

std::optional<bool> parse_bool(std::string_view t) {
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
        if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

std::string json_float_text(double value) {
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    if (std::isnan(value)) return "NaN";  // not reachable from a JSON document
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    Digits d = shortest_digits(value);
    std::string out;
    if (value < 0) out += '-';
    if (d.exponent >= -5 && d.exponent <= 15) {
        append_fixed(out, d, 1);
        return out;
    }
    out += d.digits[0];
    if (d.count > 1) {
        out += '.';
        out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
    }
    out += 'e';
    out += d.exponent < 0 ? '-' : '+';
    out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
    return out;
}

std::string plain_float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    Digits d = shortest_digits(value);
    std::string out;
    if (value < 0) out += '-';
    append_fixed(out, d, 0);
    return out;
}

bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const u8*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Fast path over ASCII, eight bytes at a time.
        while (end - p >= 8) {
            uint64_t chunk;
            __builtin_memcpy(&chunk, p, 8);
            if (chunk & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        u8 c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p < len) return false;
        for (int k = 1; k < len; ++k) {
            u8 cc = p[k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates, beyond U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += len;
    }
    return true;
}

}  // namespace zorv::config_text
