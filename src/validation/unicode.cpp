/*
 * Unicode helpers built on one UTF-8 decoder. decode reads one code point and turns any ill-formed
 * byte into a lone U+FFFD, so counting, trimming and repair all split the text at the same
 * boundaries. is_white_space and kSpace hold the same code points, so trimming and a translated \s
 * agree. unicode_pattern scans a pattern once: it swaps \d, \w, \s and their negations for the
 * items in the k constants, both outside and inside brackets, and passes everything else through
 * unchanged for RE2 to judge.
 */
#include "validation/unicode.hpp"

#include <cstdint>

namespace zorv::validation {
namespace {

// Decodes the code point at s[i] and advances i; a bad sequence gives
// U+FFFD and advances one byte.
char32_t decode(std::string_view s, size_t& i) {
    // b reads a byte as unsigned, so the comparisons with 0x80 and above work where char is
    // signed. cont checks that byte k exists and lies in [lo, hi]; at the end of the text it gives
    // false, so a truncated sequence falls through to U+FFFD.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    // The caller must ensure i < s.size(); only the continuation bytes are bounds-checked.
    unsigned c = b(i);
    if (c < 0x80) { ++i; return c; }
    // C0 and C1 are excluded because they could only encode code points below 0x80 (overlong
    // forms). Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
        char32_t r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        i += 2;
        return r;
    }
    // The second-byte range is narrowed: after E0 it must be A0 or more, else the form is
    // overlong; after ED it stops at 9F, which rejects the surrogates D800 to DFFF. Example: E2 80
    // AF gives (2 << 12) | (0 << 6) | 0x2F = 0x202F.
    if (c >= 0xE0 && c <= 0xEF && cont(i + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) &&
        cont(i + 2)) {
        char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        i += 3;
        return r;
    }
    // After F0 the second byte must be 90 or more (overlong otherwise); after F4 it stops at 8F,
    // so nothing above 0x10FFFF decodes.
    if (c >= 0xF0 && c <= 0xF4 && cont(i + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) &&
        cont(i + 2) && cont(i + 3)) {
        char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                     (b(i + 3) & 0x3F);
        i += 4;
        return r;
    }
    // Only the lead byte is consumed, so the next byte is examined afresh: E2 80 followed by 'a'
    // gives U+FFFD, U+FFFD, then 'a'.
    ++i;
    return 0xFFFD;
}

// Lists exactly the code points in kSpace, so trim_white_space removes what a translated \s
// matches.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The Unicode classes as RE2 class items (without brackets).
constexpr std::string_view kDigit = "\\p{Nd}";
// \P{Nd} is also valid inside a bracketed class, so unlike \S it needs no spelled-out complement.
constexpr std::string_view kNotDigit = "\\P{Nd}";
// White_Space, and its complement spelled out as ranges.
constexpr std::string_view kSpace =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";
// A bracketed class cannot contain a negated class, so \S used inside brackets needs its
// complement written as positive ranges.
constexpr std::string_view kNotSpace =
    "\\x{00}-\\x{08}\\x{0E}-\\x{1F}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}"
    "\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";
// Alphabetic, marks, decimal digits, connector punctuation and join controls;
// the few Alphabetic symbols (circled and squared letters) are listed.
constexpr std::string_view kWord =
    "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}"
    "\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";

}  // namespace

// Each step advances at least one byte, so the loop ends; an empty text gives 0, and an ill-formed
// byte counts as one code point.
size_t code_points(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(text[i]) < 0x80) { ++i; ++n; continue; }
        decode(text, i);
        ++n;
    }
    return n;
}

// The leading loop stops at the first code point that is not white space. An ill-formed byte
// decodes to U+FFFD, which is not white space, so it stops the trim.
std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!is_white_space(decode(text, next))) break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        // The walk back covers at most three continuation bytes and never crosses begin, so it
        // cannot reach into the part already trimmed.
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        // Example "a\xC2\xA0": end 3, start walks from 2 back to 1, decode gives 0xA0 and next
        // equals end, so the NBSP is white space and end becomes 1, leaving "a".
        size_t next = start;
        char32_t c = decode(text, next);
        if (next != end) {  // not one well-formed sequence: the last byte stands alone
            start = end - 1;
            c = 0xFFFD;
        }
        // A stray trailing byte counts as U+FFFD, which ends the trim and keeps that byte.
        if (!is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Well-formed input comes back byte for byte. A real U+FFFD in the input (EF BF BD) is copied
// rather than treated as an error. Each ill-formed byte gets its own replacement, so "\xE2\x80"
// becomes two U+FFFD.
std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        char32_t c = decode(text, i);
        if (c == 0xFFFD && !(i - start == 3 && text.compare(start, 3, "\xEF\xBF\xBD") == 0))
            out += "\xEF\xBF\xBD";
        else
            out.append(text, start, i - start);
    }
    return out;
}

// Characters and escapes it does not rewrite are copied unchanged, so a malformed pattern still
// fails in RE2 with RE2's own error.
std::expected<std::string, std::string> unicode_pattern(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    size_t i = 0;
    // Copies an escape the translation leaves alone: the backslash and the
    // whole next code point.
    auto copy_escape = [&] {
        out += '\\';
        ++i;
        if (i >= p.size()) return;
        size_t next = i;
        decode(p, next);
        out.append(p, i, next - i);
        i = next;
    };
    auto quoted = [&] {  // \Q...\E is literal text
        // The search starts after "\Q". With no "\E" the rest of the pattern is literal; the \Q
        // and \E markers are copied along with the text.
        size_t end = p.find("\\E", i + 2);
        size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p, i, stop - i);
        i = stop;
    };
    while (i < p.size()) {
        char c = p[i];
        // A lone backslash at the very end fails this test and is copied at 195 as an ordinary
        // character.
        if (c == '\\' && i + 1 < p.size()) {
            char e = p[i + 1];
            switch (e) {
                case 'd': out += kDigit; i += 2; continue;
                case 'D': out += kNotDigit; i += 2; continue;
                // \d maps to a bare \p{Nd}, but \s and \w are lists of items and need brackets of
                // their own.
                case 's': out += '['; out += kSpace; out += ']'; i += 2; continue;
                case 'S': out += '['; out += kNotSpace; out += ']'; i += 2; continue;
                case 'w': out += '['; out += kWord; out += ']'; i += 2; continue;
                case 'W': out += "[^"; out += kWord; out += ']'; i += 2; continue;
                case 'Q': quoted(); continue;
                default: copy_escape(); continue;
            }
        }
        // Only named groups are rewritten; the lookbehinds "(?<=" and "(?<!" stay as they are.
        // Example: "(?<year>\d+)" becomes "(?P<year>\p{Nd}+)".
        if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
            out += "(?P<";  // RE2 of this age knows only the P form of named groups
            i += 3;
            continue;
        }
        if (c != '[') {
            out += c;
            ++i;
            continue;
        }
        // A bracketed class: translate its escapes in place; \W needs the
        // class split into an alternation, which a negated class cannot take.
        size_t start = i++;
        bool negated = i < p.size() && p[i] == '^';
        if (negated) ++i;
        std::string items;
        bool not_word = false;
        // A ']' right after "[" or "[^" is a literal member, not the end of the class.
        bool first = true;
        bool closed = false;
        while (i < p.size()) {
            char d = p[i];
            if (d == ']' && !first) { closed = true; ++i; break; }
            first = false;
            // A POSIX class is copied whole so that its own ']' does not close the outer class;
            // without a closing ":]" the '[' is kept as an ordinary item.
            if (d == '[' && i + 1 < p.size() && p[i + 1] == ':') {  // [:alpha:]
                size_t end = p.find(":]", i + 2);
                if (end != std::string_view::npos) {
                    items.append(p, i, end + 2 - i);
                    i = end + 2;
                    continue;
                }
            }
            if (d == '\\' && i + 1 < p.size()) {
                char e = p[i + 1];
                if (e == 'd') { items += kDigit; i += 2; continue; }
                if (e == 'D') { items += kNotDigit; i += 2; continue; }
                if (e == 's') { items += kSpace; i += 2; continue; }
                if (e == 'S') { items += kNotSpace; i += 2; continue; }
                if (e == 'w') { items += kWord; i += 2; continue; }
                // \W cannot be written as an item inside a class; it is only noted here and
                // expressed after the loop.
                if (e == 'W') { not_word = true; i += 2; continue; }
                // Other escapes are copied with their whole next code point, so "\]" stays a
                // member and does not close the class.
                size_t next = i + 1;
                decode(p, next);
                items.append(p, i, next - i);
                i = next;
                continue;
            }
            items += d;
            ++i;
        }
        if (!closed) {  // let RE2 report the unclosed class
            out.append(p, start, std::string_view::npos);
            break;
        }
        if (!not_word) {
            out += negated ? "[^" : "[";
            out += items;
            out += ']';
        } else if (negated) {
            return std::unexpected("\\W inside a negated character class is not supported");
        } else if (items.empty()) {
            out += "[^";
            out += kWord;
            out += ']';
        } else {
            out += "(?:[^";
            out += kWord;
            out += "]|[";
            out += items;
            out += "])";
        }
    }
    return out;
}

}  // namespace zorv::validation
