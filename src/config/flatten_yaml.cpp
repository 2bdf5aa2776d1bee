#include "config/flatten_yaml.hpp"

#include <charconv>
#include <limits>
#include <yaml-cpp/yaml.h>

#include "config/flatten.hpp"

namespace zorv {
namespace {

enum class Kind { String, Int, Float, Bool, Null, Invalid };

struct Scalar {
    Kind kind;
    std::string text;  // as stored
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_word(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

// The core schema's integer forms: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
// Gives the decimal text, or the text as written when the value does not fit
// 64 bits; nothing when the text is no integer.
std::optional<std::string> int_text(std::string_view s) {
    int base = 10;
    bool negative = false;
    std::string_view digits = s;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
        base = s[1] == 'o' ? 8 : 16;
        digits = s.substr(2);
        bool ok = base == 8 ? all_of(digits, [](char c) { return c >= '0' && c <= '7'; })
                            : all_of(digits, [](char c) {
                                  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                              });
        if (!ok) return std::nullopt;
    } else {
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        if (!all_of(digits, is_digit)) return std::nullopt;
    }
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec != std::errc{} || (negative && magnitude > uint64_t{1} << 63)) return std::string(s);
    char buf[24];
    char* p = buf;
    if (negative && magnitude != 0) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, magnitude).ptr;
    return std::string(buf, p);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?\.(inf|Inf|INF),
// \.(nan|NaN|NAN)
bool is_float(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    size_t i = 0, n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::string_view rest = s.substr(i);
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
    size_t int_begin = i;
    while (i < n && is_digit(s[i])) ++i;
    bool int_digits = i > int_begin;
    if (i < n && s[i] == '.') {
        ++i;
        size_t frac_begin = i;
        while (i < n && is_digit(s[i])) ++i;
        if (!int_digits && i == frac_begin) return false;
    } else if (!int_digits) {
        return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_begin = i;
        while (i < n && is_digit(s[i])) ++i;
        if (i == exp_begin) return false;
    }
    return i == n;
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

Scalar resolve_plain(const std::string& s) {
    if (is_null_word(s)) return {Kind::Null, {}};
    if (auto b = bool_word(s)) return {Kind::Bool, *b ? "true" : "false"};
    if (auto i = int_text(s)) return {Kind::Int, std::move(*i)};
    if (is_float(s)) return {Kind::Float, s};
    return {Kind::String, s};
}

Scalar resolve(const YAML::Node& n) {
    if (n.Type() == YAML::NodeType::Null) {
        // An empty node with a string tag is the empty string.
        const std::string& tag = n.Tag();
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return {Kind::String, {}};
        return {Kind::Null, {}};
    }
    const std::string& tag = n.Tag();
    const std::string& s = n.Scalar();
    if (tag == "?") return resolve_plain(s);
    if (tag == "!") return {Kind::String, s};
    if (tag.starts_with(kCoreTag)) {
        std::string_view name = std::string_view(tag).substr(kCoreTag.size());
        if (name == "str") return {Kind::String, s};
        if (name == "null") return is_null_word(s) ? Scalar{Kind::Null, {}} : Scalar{Kind::Invalid, {}};
        if (name == "bool") {
            auto b = bool_word(s);
            return b ? Scalar{Kind::Bool, *b ? "true" : "false"} : Scalar{Kind::Invalid, {}};
        }
        if (name == "int") {
            auto i = int_text(s);
            return i ? Scalar{Kind::Int, std::move(*i)} : Scalar{Kind::Invalid, {}};
        }
        if (name == "float") return is_float(s) ? Scalar{Kind::Float, s} : Scalar{Kind::Invalid, {}};
    }
    // Any other tag: the text itself.
    return {Kind::String, s};
}

bool walk(const YAML::Node& v, std::string& path, Config& map, int depth) {
    switch (v.Type()) {
        case YAML::NodeType::Map:
        case YAML::NodeType::Sequence: {
            if (depth >= kMaxConfigDepth) return false;
            const size_t mark = path.size();
            if (v.IsMap()) {
                for (auto it = v.begin(); it != v.end(); ++it) {
                    const auto entry = *it;  // operator-> hands out a temporary
                    const YAML::Node& key = entry.first;
                    if (!key.IsScalar() && !key.IsNull()) continue;
                    Scalar k = resolve(key);
                    if (k.kind != Kind::String) continue;  // only string keys name a child
                    if (mark) path += '.';
                    path += k.text;
                    bool ok = walk(entry.second, path, map, depth + 1);
                    path.resize(mark);
                    if (!ok) return false;
                }
            } else {
                size_t index = 0;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    if (mark) path += '.';
                    char buf[24];
                    path.append(buf, std::to_chars(buf, buf + sizeof buf, index++).ptr);
                    bool ok = walk(*it, path, map, depth + 1);
                    path.resize(mark);
                    if (!ok) return false;
                }
            }
            return true;
        }
        case YAML::NodeType::Scalar:
        case YAML::NodeType::Null: {
            Scalar s = resolve(v);
            if (s.kind != Kind::Invalid) map.set(path, std::move(s.text));
            return true;
        }
        case YAML::NodeType::Undefined: return true;
    }
    return true;
}

std::string position(const YAML::Mark& mark) {
    if (mark.is_null()) return {};
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

}  // namespace

bool flatten_yaml_static(const YAML::Node& value, std::string_view prefix, Config& map) {
    std::string path(prefix);
    return walk(value, path, map, 0);
}

std::expected<void, std::string> flatten_yaml_text(std::string_view text, Config& map) {
    std::vector<YAML::Node> docs;
    try {
        // The whole stream is parsed first: an error anywhere rejects all of it.
        docs = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception& e) {
        return std::unexpected(position(e.mark) + e.msg);
    }
    for (const YAML::Node& doc : docs) {
        std::string path;
        if (!walk(doc, path, map, 0))
            return std::unexpected(position(doc.Mark()) + "nesting deeper than " +
                                   std::to_string(kMaxConfigDepth) + " levels (recursive alias?)");
    }
    return {};
}

}  // namespace zorv
