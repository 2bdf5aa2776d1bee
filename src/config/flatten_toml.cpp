#include "config/flatten_toml.hpp"

#include <charconv>
#include <cstdio>

#include "config/flatten.hpp"
#include "config/text.hpp"
#include "core/text.hpp"

namespace zorv {
namespace {

void append_2(std::string& out, unsigned v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

void append_date(std::string& out, const toml::date& d) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(d.year));
    out += buf;
    out += '-';
    append_2(out, d.month);
    out += '-';
    append_2(out, d.day);
}

void append_time(std::string& out, const toml::time& t) {
    append_2(out, t.hour);
    out += ':';
    append_2(out, t.minute);
    out += ':';
    append_2(out, t.second);
    if (t.nanosecond != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(t.nanosecond));
        std::string_view frac(buf);
        while (frac.back() == '0') frac.remove_suffix(1);
        out += '.';
        out += frac;
    }
}

std::string date_time_text(const toml::date_time& dt) {
    std::string out;
    append_date(out, dt.date);
    out += 'T';
    append_time(out, dt.time);
    if (dt.offset) {
        int minutes = dt.offset->minutes;
        if (minutes == 0) {
            out += 'Z';
        } else {
            out += minutes < 0 ? '-' : '+';
            unsigned m = static_cast<unsigned>(minutes < 0 ? -minutes : minutes);
            append_2(out, m / 60);
            out += ':';
            append_2(out, m % 60);
        }
    }
    return out;
}

bool walk(const toml::node& v, std::string& path, Config& map, int depth) {
    switch (v.type()) {
        case toml::node_type::table:
        case toml::node_type::array: {
            if (depth >= kMaxConfigDepth) return false;
            const size_t mark = path.size();
            if (const toml::table* t = v.as_table()) {
                // std::map: keys in ascending byte order
                for (const auto& [key, child] : *t) {
                    if (mark) path += '.';
                    path += key.str();
                    bool ok = walk(child, path, map, depth + 1);
                    path.resize(mark);
                    if (!ok) return false;
                }
            } else {
                const toml::array& a = *v.as_array();
                for (size_t i = 0; i < a.size(); ++i) {
                    if (mark) path += '.';
                    char buf[24];
                    path.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
                    bool ok = walk(a[i], path, map, depth + 1);
                    path.resize(mark);
                    if (!ok) return false;
                }
            }
            return true;
        }
        case toml::node_type::string: map.set(path, v.as_string()->get()); return true;
        case toml::node_type::integer: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_integer()->get());
            map.set(path, std::string(buf, r.ptr));
            return true;
        }
        case toml::node_type::floating_point:
            map.set(path, text::plain_float(v.as_floating_point()->get()));
            return true;
        case toml::node_type::boolean: map.set(path, v.as_boolean()->get() ? "true" : "false"); return true;
        case toml::node_type::date: {
            std::string out;
            append_date(out, v.as_date()->get());
            map.set(path, std::move(out));
            return true;
        }
        case toml::node_type::time: {
            std::string out;
            append_time(out, v.as_time()->get());
            map.set(path, std::move(out));
            return true;
        }
        case toml::node_type::date_time: map.set(path, date_time_text(v.as_date_time()->get())); return true;
        case toml::node_type::none: return true;
    }
    return true;
}

}  // namespace

bool flatten_toml_static(const toml::node& value, std::string_view prefix, Config& map) {
    std::string path(prefix);
    return walk(value, path, map, 0);
}

std::expected<void, std::string> flatten_toml_text(std::string_view text, Config& map) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return std::unexpected("line " + std::to_string(at.line) + ", column " + std::to_string(at.column) +
                               ": " + std::string(e.description()));
    }
    std::string path;
    if (!walk(doc, path, map, 0))
        return std::unexpected("nesting deeper than " + std::to_string(kMaxConfigDepth) + " levels");
    return {};
}

}  // namespace zorv
