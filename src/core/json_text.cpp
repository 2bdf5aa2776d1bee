#include "core/json_text.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace zorv::json_text {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_len(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < s.size() && at(k) >= lo && at(k) <= hi;
    };
    unsigned b = at(i);
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

bool needs_care(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

struct TooDeep : std::runtime_error {
    TooDeep() : std::runtime_error("nesting deeper than " + std::to_string(kMaxDepth) + " levels") {}
};

template <class Json>
bool write_pretty(std::string& out, const Json& v, int depth) {
    if (depth > kMaxDepth) return false;
    auto newline = [&](int indent) {
        out += '\n';
        out.append(static_cast<size_t>(indent) * 2, ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            if (v.empty()) { out += "{}"; return true; }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                append_string(out, it.key());
                out += ": ";
                if (!write_pretty(out, it.value(), depth + 1)) return false;
            }
            newline(depth);
            out += '}';
            return true;
        }
        case nlohmann::json::value_t::array: {
            if (v.empty()) { out += "[]"; return true; }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                if (!write_pretty(out, e, depth + 1)) return false;
            }
            newline(depth);
            out += ']';
            return true;
        }
        case nlohmann::json::value_t::string:
            append_string(out, v.template get_ref<const std::string&>());
            return true;
        case nlohmann::json::value_t::number_float:
            out += format_double(v.template get<double>());
            return true;
        case nlohmann::json::value_t::binary:
            // Not produced by the parser; written as nlohmann does.
            out += v.dump();
            return true;
        default:  // null, boolean, integers
            out += v.dump();
            return true;
    }
}

template <class Json>
Result<std::string> pretty_any(const Json& value) {
    std::string out;
    if (!write_pretty(out, value, 0)) return fail(Error::from_json(TooDeep().what()));
    return out;
}

}  // namespace


void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        size_t run = i;
        while (run < s.size() && !needs_care(static_cast<unsigned char>(s[run]))) ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size()) break;
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = utf8_len(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
        ++i;
    }
    out += '"';
}

std::string format_double(double d) { return std::isfinite(d) ? text::json_float(d) : "null"; }

Result<std::string> pretty(const nlohmann::json& value) { return pretty_any(value); }
Result<std::string> pretty(const nlohmann::ordered_json& value) { return pretty_any(value); }

Result<nlohmann::json> parse(std::string_view text) {
    auto limit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaxDepth) throw TooDeep();
        return true;
    };
    // Up to a stray NUL only: an error before it is the text's own; reaching
    // it is the NUL's error.
    const auto nul = stray_nul(text);
    const std::string_view body = nul ? text.substr(0, *nul) : text;
    try {
        auto value = nlohmann::json::parse(body.begin(), body.end(), limit);
        if (!nul) return value;
    } catch (const nlohmann::json::parse_error& e) {
        if (!nul || e.byte <= *nul) return fail(Error::from_json(e.what()));
    } catch (const std::exception& e) {
        return fail(Error::from_json(e.what()));
    }
    return fail(Error::from_json(stray_nul_message(text, *nul)));
}

std::optional<size_t> stray_nul(std::string_view text) {
    size_t at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    // Inside a string the reader reports a NUL itself; only one outside ends it.
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            else if (c == '\0')
                return std::nullopt;  // the reader stops at this one with its own error
        } else if (c == '"') {
            in_string = true;
        } else if (c == '\0') {
            return i;
        }
    }
    return std::nullopt;
}

std::string position_text(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string stray_nul_message(std::string_view text, size_t offset) {
    return "parse error at " + position_text(text, offset) +
           ": syntax error - unexpected control character U+0000 (NUL)";
}

}  // namespace zorv::json_text
