#include "config/flatten_json.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "config/flatten.hpp"
#include "config/text.hpp"
#include "core/text.hpp"

namespace zorv {
namespace {

template <class I>
std::string integer_text(I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// `path` is the key of `v`; children append to it and restore it.
bool walk(const nlohmann::json& v, std::string& path, Config& map, int depth) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::object:
        case T::array: {
            if (depth >= kMaxConfigDepth) return false;
            const size_t mark = path.size();
            if (v.is_object()) {
                // std::map: keys in ascending byte order
                for (const auto& [key, child] : v.get_ref<const nlohmann::json::object_t&>()) {
                    if (mark) path += '.';
                    path += key;
                    bool ok = walk(child, path, map, depth + 1);
                    path.resize(mark);
                    if (!ok) return false;
                }
            } else {
                size_t index = 0;
                for (const auto& child : v.get_ref<const nlohmann::json::array_t&>()) {
                    if (mark) path += '.';
                    path += integer_text(index++);
                    bool ok = walk(child, path, map, depth + 1);
                    path.resize(mark);
                    if (!ok) return false;
                }
            }
            return true;
        }
        case T::string: map.set(path, v.get_ref<const std::string&>()); return true;
        case T::boolean: map.set(path, v.get<bool>() ? "true" : "false"); return true;
        case T::number_integer: map.set(path, integer_text(v.get<int64_t>())); return true;
        case T::number_unsigned: map.set(path, integer_text(v.get<uint64_t>())); return true;
        case T::number_float: map.set(path, text::json_float(v.get<double>())); return true;
        case T::null: map.set(path, std::string()); return true;
        case T::binary:
        case T::discarded: return true;  // never produced by the text parser
    }
    return true;
}

// The depth of brackets outside strings: a deep document is refused before
// the parser builds it.
bool too_deep(std::string_view t) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxConfigDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

bool flatten_json_static(const nlohmann::json& value, std::string_view prefix, Config& map) {
    std::string path(prefix);
    return walk(value, path, map, 0);
}

std::expected<void, std::string> flatten_json_text(std::string_view text, Config& map) {
    if (too_deep(text))
        return std::unexpected("nesting deeper than " + std::to_string(kMaxConfigDepth) + " levels");
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string_view what = e.what();
        if (!what.empty() && what[0] == '[') {
            if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        return std::unexpected(std::string(what));
    }
    std::string path;
    if (!walk(doc, path, map, 0))
        return std::unexpected("nesting deeper than " + std::to_string(kMaxConfigDepth) + " levels");
    return {};
}

}  // namespace zorv
