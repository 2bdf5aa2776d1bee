#include "cache/json_text.hpp"

#include "core/text.hpp"
#include "core/json_text.hpp"

#include <nlohmann/json.hpp>

namespace zorv::cache {

std::expected<std::string, std::string> encode_json_string(std::string_view text) {
    if (!text::valid_utf8(text)) {
        // Let the JSON writer refuse it in its own words.
        try {
            return nlohmann::json(std::string(text)).dump();
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    std::string out;
    out.reserve(text.size() + 2);
    json_text::append_string(out, text);
    return out;
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

// Decodes a document that is exactly one well-formed string literal; false
// for anything else, which the JSON reader then words.
bool decode_literal(std::string_view json, std::string& out) {
    while (!json.empty() && json_space(json.front())) json.remove_prefix(1);
    while (!json.empty() && json_space(json.back())) json.remove_suffix(1);
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
    json = json.substr(1, json.size() - 2);
    out.clear();
    out.reserve(json.size());
    bool ascii = true;
    size_t run = 0;
    for (size_t i = 0; i < json.size(); ++i) {
        auto c = static_cast<unsigned char>(json[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ascii = ascii && c < 0x80;
            continue;
        }
        if (c != '\\' || i + 1 >= json.size()) return false;  // a bare quote or control
        out.append(json.data() + run, i - run);
        char e = json[++i];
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
                long hi = hex4(json, i + 1);
                if (hi < 0) return false;
                i += 4;
                char32_t cp = static_cast<char32_t>(hi);
                if (hi >= 0xDC00 && hi <= 0xDFFF) return false;  // a lone low surrogate
                if (hi >= 0xD800 && hi <= 0xDBFF) {
                    if (i + 2 >= json.size() || json[i + 1] != '\\' || json[i + 2] != 'u') return false;
                    long lo = hex4(json, i + 3);
                    if (lo < 0xDC00 || lo > 0xDFFF) return false;
                    i += 6;
                    cp = 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default: return false;
        }
        run = i + 1;
    }
    out.append(json.data() + run, json.size() - run);
    // Escapes only ever produce valid UTF-8; the raw runs must be valid too.
    return ascii || text::valid_utf8(out);
}

}  // namespace

std::expected<std::string, std::string> decode_json_string(std::string_view json) {
    std::string out;
    if (decode_literal(json, out)) return out;
    try {
        return nlohmann::json::parse(json).get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace zorv::cache
