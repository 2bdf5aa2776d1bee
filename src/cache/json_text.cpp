/*
 * Converts between text and a JSON string literal. Encoding passes valid UTF-8 to the core writer
 * and lets nlohmann::json reject the rest. Decoding tries decode_json_literal first, which either
 * views the literal in place or unescapes it into a caller's scratch string. It falls back to
 * nlohmann::json::parse when that scan refuses the document or its raw bytes fail simdjson's UTF-8
 * check, so every failure message is the library's.
 */
#include "cache/json_text.hpp"

#include "core/text.hpp"
#include "core/json_text.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace zorv::cache {

std::string encode_valid_json_string(std::string_view utf8) {
    std::string out;
    json_text::append_utf8_string(out, utf8);
    return out;
}

std::expected<std::string, std::string> encode_json_string(std::string_view text) {
    // Only invalid UTF-8 takes the slower library path; valid text goes straight to the core
    // writer.
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        // Let the JSON writer refuse it in its own words.
        try {
            return nlohmann::json(std::string(text)).dump();
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    return encode_valid_json_string(text);
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives the value of one hex digit in either case, or -1 so that hex4 can reject the escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at s[i..i+4), or -1.
long hex4(std::string_view s, size_t i) {
    if (i + 4 > s.size()) return -1;
    long v = 0;
    for (size_t k = 0; k < 4; ++k) {
        int d = hex_digit(s[i + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Standard UTF-8 encoding of one code point, 1 to 4 bytes by its size; e.g. U+00E9 takes the
// two-byte branch: 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Unescapes the body of a literal (between its quotes) into `out`, runs of
// plain bytes copied whole; false at a raw quote or control, a bad escape or
// a lone surrogate. `ascii` is cleared by raw bytes from 0x80 up.
bool unescape(std::string_view body, size_t first, std::string& out, bool& ascii) {
    out.clear();
    out.reserve(body.size());
    bool high = false;
    size_t i = first;
    // The bytes before `first` are already known to be plain, so they are copied without a second
    // scan.
    out.append(body.data(), first);
    while (true) {
        // find_special gives the length of the plain run from i; each pass copies that run whole,
        // then handles the one escape that ends it.
        size_t run = i + json_text::find_special(body.substr(i), high);
        out.append(body.data() + i, run - i);
        i = run;
        if (i == body.size()) break;
        // A backslash as the last byte of the body is also refused, since no escape letter follows
        // it.
        if (body[i] != '\\' || i + 1 >= body.size()) return false;  // a bare quote or control
        char e = body[++i];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                long hi = hex4(body, i + 1);
                if (hi < 0) return false;
                i += 4;
                char32_t cp = static_cast<char32_t>(hi);
                if (hi >= 0xDC00 && hi <= 0xDFFF) return false;  // a lone low surrogate
                if (hi >= 0xD800 && hi <= 0xDBFF) {
                    if (i + 2 >= body.size() || body[i + 1] != '\\' || body[i + 2] != 'u') return false;
                    long lo = hex4(body, i + 3);
                    if (lo < 0xDC00 || lo > 0xDFFF) return false;
                    i += 6;
                    cp = 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default: return false;
        }
        ++i;
    }
    // Escapes only ever give valid UTF-8: what needs checking is the raw bytes.
    ascii = !high;
    return true;
}

}  // namespace

std::optional<LiteralText> decode_json_literal(std::string_view json, std::string& scratch) {
    while (!json.empty() && json_space(json.front())) json.remove_prefix(1);
    while (!json.empty() && json_space(json.back())) json.remove_suffix(1);
    // After trimming, anything but a quote at each end, a lone quote included, is left to the full
    // parser.
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
    std::string_view body = json.substr(1, json.size() - 2);
    bool high = false;
    size_t stop = json_text::find_special(body, high);
    // With no escape anywhere, the result views `json` itself and scratch is left untouched.
    if (stop == body.size()) return LiteralText{body, !high};
    bool ascii = true;
    if (!unescape(body, stop, scratch, ascii)) return std::nullopt;
    return LiteralText{scratch, ascii && !high};
}

std::expected<std::string, std::string> decode_json_string(std::string_view json) {
    std::string scratch;
    if (auto lit = decode_json_literal(json, scratch)) {
        if (lit->ascii || simdjson::validate_utf8(lit->text.data(), lit->text.size())) {
            // When the text lives in scratch, the local buffer itself is returned instead of being
            // copied again.
            if (lit->text.data() == scratch.data()) return scratch;
            return std::string(lit->text);
        }
    }
    // Reached for whatever the fast path refused; e.g. the document 42 parses, but
    // get<std::string> throws, and that library message becomes the error.
    try {
        return nlohmann::json::parse(json).get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace zorv::cache
