/*
 * Formats doubles as shortest round-trip decimal text, checks UTF-8, and lowercases or compares
 * ASCII text. json_float and plain_float both get their digits and decimal exponent from
 * shortest_digits, which reads back std::to_chars scientific output. append_fixed then lays them
 * out in plain notation, or json_float writes a mantissa and exponent. valid_utf8 skips ASCII
 * eight bytes at a time and decodes each multi-byte sequence to check its value.
 */
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace zorv::text {
namespace {

using u8 = unsigned char;

// Shortest round-trip digits of a finite, non-zero |value| and the decimal
// exponent of the first digit.
struct Digits {
    // Shortest scientific output of a double has at most 17 significant digits, which fits.
    char digits[24];
    int count = 0;
    int exponent = 0;
};

Digits shortest_digits(double value) {
    char buf[40];
    // Scientific format with no precision gives the shortest round-trip digits. Example: 1234.5
    // gives 1.2345e+03, so the digits are 12345 and the exponent is 3.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    Digits d;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.') d.digits[d.count++] = *p;
    // p at 'e'
    ++p;
    bool neg = *p == '-';
    // to_chars always writes the exponent's sign, so one character is skipped whether it is + or
    // -.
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
        // Example: digits 15, exponent 3 gives int_len 4 and 1500, then .0 when min_fraction is 1.
        // Digits 12345 give 1234.5.
        for (int k = 0; k < int_len; ++k) out += k < d.count ? d.digits[k] : '0';
        if (d.count > int_len) {
            out += '.';
            out.append(d.digits + int_len, static_cast<size_t>(d.count - int_len));
        } else if (min_fraction > 0) {
            out += ".0";
        }
    } else {
        // Example: digits 15, exponent -3 gives 0. then two zeros then 15, i.e. 0.0015.
        out += "0.";
        out.append(static_cast<size_t>(-d.exponent - 1), '0');
        out.append(d.digits, static_cast<size_t>(d.count));
    }
}

}  // namespace

std::string json_float(double value) {
    // Zero is settled first with its sign: -0.0 keeps its minus.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    if (std::isnan(value)) return "NaN";  // not reachable from a JSON document
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    Digits d = shortest_digits(value);
    std::string out;
    if (value < 0) out += '-';
    // Decimal exponents -5..15 use fixed notation, e.g. 1e15 as 1000000000000000.0. 1e16 goes to
    // the exponent form below.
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
    // The exponent has no leading zeros: 1.5e-7, not 1.5e-07.
    out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
    return out;
}

std::string plain_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    Digits d = shortest_digits(value);
    std::string out;
    if (value < 0) out += '-';
    // No forced fraction: 2.0 gives 2.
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
            // Any byte with its top bit set sends the chunk to the per-byte path.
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
        // A sequence cut short by the end of the text.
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

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Case folding keeps length, so texts of different sizes can never match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace zorv::text
