/*
 * Flattens a TOML document into the Config map, one entry per scalar, keyed by its dotted path,
 * with array elements keyed by their index. flatten_toml_text first runs too_deep_line over the
 * raw text, so input nested too deeply is refused before toml++ recurses on it. It then parses the
 * text and walks the tree with a byte budget derived from the text's length. walk shares one path
 * string across the whole recursion: each level appends its key and cuts the path back afterwards.
 * Dates, times and date-times are written out here as ISO-style text.
 */
#include "config/flatten_toml.hpp"

#include <charconv>
#include <cstdio>
#include <optional>
#include <vector>

#include "config/flatten.hpp"
#include "config/text.hpp"
#include "core/text.hpp"

namespace zorv {
namespace {

// Writes the last two decimal digits of v, zero padded: 7 gives "07", and 123 would give "23".
void append_2(std::string& out, unsigned v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

void append_date(std::string& out, const toml::date& d) {
    char buf[8];
    // The year is padded to at least four digits, so year 987 prints as "0987".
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
    // A zero fraction is left out entirely, so the time reads 12:30:00 with no dot.
    if (t.nanosecond != 0) {
        char buf[16];
        // Nanoseconds are printed as nine digits and then lose their trailing zeros: 500000000
        // gives ".5", and 1500 gives ".0000015". Because the value is nonzero, the loop never
        // empties frac.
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
    // A local date-time has no offset and gets no suffix. A zero offset prints as Z. Any other
    // offset prints as a sign, then hours:minutes: -330 minutes gives "-05:30".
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

// Returns the first result that is not Ok, which stops the whole walk; entries already stored stay
// in map. put stores the current path through store, which charges budget.
Walk walk(const toml::node& v, std::string& path, Config& map, FlatBudget& budget, int depth) {
    auto put = [&](std::string value) { return store(map, budget, path, std::move(value)) ? Walk::Ok : Walk::TooLarge; };
    switch (v.type()) {
        case toml::node_type::table:
        case toml::node_type::array: {
            // Only tables and arrays count toward the limit, so a scalar one level below the
            // deepest allowed container is still stored.
            if (depth >= kMaxConfigDepth) return Walk::TooDeep;
            // Each child appends "." (left out while the path is still empty) and then its key or
            // index. resize(mark) restores the path before the result is checked, so the path is
            // back at mark on every exit.
            const size_t mark = path.size();
            if (const toml::table* t = v.as_table()) {
                // std::map: keys in ascending byte order
                for (const auto& [key, child] : *t) {
                    if (mark) path += '.';
                    path += key.str();
                    Walk w = walk(child, path, map, budget, depth + 1);
                    path.resize(mark);
                    if (w != Walk::Ok) return w;
                }
            } else {
                const toml::array& a = *v.as_array();
                for (size_t i = 0; i < a.size(); ++i) {
                    if (mark) path += '.';
                    char buf[24];
                    // Array elements are keyed by their decimal index: the third element of
                    // servers becomes "servers.2".
                    path.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
                    Walk w = walk(a[i], path, map, budget, depth + 1);
                    path.resize(mark);
                    if (w != Walk::Ok) return w;
                }
            }
            return Walk::Ok;
        }
        case toml::node_type::string: return put(v.as_string()->get());
        case toml::node_type::integer: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_integer()->get());
            return put(std::string(buf, r.ptr));
        }
        case toml::node_type::floating_point: return put(text::plain_float(v.as_floating_point()->get()));
        case toml::node_type::boolean: return put(v.as_boolean()->get() ? "true" : "false");
        case toml::node_type::date: {
            std::string out;
            append_date(out, v.as_date()->get());
            return put(std::move(out));
        }
        case toml::node_type::time: {
            std::string out;
            append_time(out, v.as_time()->get());
            return put(std::move(out));
        }
        case toml::node_type::date_time: return put(date_time_text(v.as_date_time()->get()));
        // An empty node stores nothing and does not stop the walk.
        case toml::node_type::none: return Walk::Ok;
    }
    return Walk::Ok;
}


// toml++ recurses once per level of the tree it builds (every part of a dotted
// key or table header, every nested array and inline table), so a long dotted
// key overflows the stack. This scan bounds the depth before it parses: the
// depth of each node is estimated from the table header, the key parts and
// the brackets around it. Gives the line of the first node too deep.
std::optional<size_t> too_deep_line(std::string_view t) {
    // An open inline array or inline table. base is the depth of its value: an array's elements
    // sit at base + 1, and an inline table's keys count their parts from base.
    struct Frame {
        bool array;
        int base;  // depth of the array or inline table itself
    };
    std::vector<Frame> stack;
    int header_depth = 0;   // depth of the current [table]
    int key_parts = 0;      // parts of the key being read
    int value_depth = 0;    // depth of the value being read
    bool key_pos = true;    // reading a key, not a value
    bool line_start = true; // nothing but white space yet on this line
    size_t line = 1;
    const size_t n = t.size();
    size_t i = 0;

    // The depth from which the parts of a key are counted: the header's depth at top level, or
    // else the innermost open frame's base.
    auto base = [&] { return stack.empty() ? header_depth : stack.back().base; };
    // Skips the string that starts at i; leaves i after it.
    auto skip_string = [&] {
        const char q = t[i];
        const bool escapes = q == '"';
        // Inside a multi-line string, a backslash in a basic string skips the next character, so
        // an escaped quote cannot close it. Newlines are counted so that later lines are reported
        // correctly.
        if (i + 2 < n && t[i + 1] == q && t[i + 2] == q) {  // multi-line
            i += 3;
            while (i < n) {
                if (escapes && t[i] == '\\') {
                    i += 2;
                    continue;
                }
                if (t[i] == '\n') ++line;
                if (t[i] == q && i + 2 < n && t[i + 1] == q && t[i + 2] == q) {
                    i += 3;
                    while (i < n && t[i] == q) ++i;  // up to two quotes may end the content
                    return;
                }
                ++i;
            }
            return;
        }
        // A single-line string ends at its closing quote, or at a newline, which the main loop
        // then counts.
        ++i;
        while (i < n && t[i] != '\n') {
            if (escapes && t[i] == '\\') {
                // A backslash just before a newline advances by one only, so the newline is not
                // swallowed.
                i += t[i + 1 < n ? i + 1 : i] == '\n' ? 1 : 2;
                continue;
            }
            if (t[i++] == q) return;
        }
    };
    auto bare = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };

    while (i < n) {
        const char c = t[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '\n') {
            ++line;
            ++i;
            // Inside an inline value a newline only continues that value; at top level it starts a
            // new key.
            if (stack.empty()) {
                key_pos = line_start = true;
                key_parts = 0;
            }
            continue;
        }
        if (c == '#') {
            while (i < n && t[i] != '\n') ++i;
            continue;
        }
        // A bracket is read as a header only at the start of a line outside every inline value.
        // Elsewhere it is an array value.
        if (c == '[' && stack.empty() && line_start) {  // [table] or [[array of tables]]
            line_start = key_pos = false;
            int parts = 1;
            ++i;
            if (i < n && t[i] == '[') {
                ++parts;
                ++i;
            }
            while (i < n && t[i] != ']' && t[i] != '\n') {
                if (t[i] == '"' || t[i] == '\'') {
                    skip_string();
                    continue;
                }
                // Dots inside quoted parts are skipped with the string. [a.b.c] gives 3 parts;
                // [[a.b]] gives 3, because an array of tables adds a level.
                if (t[i] == '.' && ++parts > kMaxConfigDepth) return line;
                ++i;
            }
            header_depth = parts;
            continue;
        }
        line_start = false;
        if (key_pos) {
            if (c == '"' || c == '\'' || bare(c)) {
                // A bare key is consumed one character per pass, so "abc" is still a single part.
                if (key_parts == 0) key_parts = 1;
                if (bare(c))
                    ++i;
                else
                    skip_string();
            } else if (c == '.') {
                // Each dot adds a part. Under a header of depth 2, "a.b.c" reaches 2 + 3 = 5 and
                // is compared with kMaxConfigDepth.
                if (base() + ++key_parts > kMaxConfigDepth) return line;
                ++i;
            } else if (c == '=') {
                // The value sits where the key ends: under [a], "x.y = {" gives value_depth 1 + 2
                // = 3.
                value_depth = base() + key_parts;
                key_pos = false;
                ++i;
            } else if (c == '}' && !stack.empty()) {
                stack.pop_back();
                key_pos = false;
                ++i;
            } else {
                ++i;  // the parser reports it
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            skip_string();
            continue;
        }
        ++i;
        if (c == '[' || c == '{') {
            // An opening bracket adds one level at value_depth + 1; with value_depth 3 and a limit
            // of 3, this line is reported.
            if (value_depth + 1 > kMaxConfigDepth) return line;
            stack.push_back({c == '[', value_depth});
            if (c == '[') {
                value_depth = stack.back().base + 1;
            } else {
                key_pos = true;
                key_parts = 0;
            }
        } else if (c == ',' && !stack.empty()) {
            if (stack.back().array) {
                value_depth = stack.back().base + 1;
            } else {
                key_pos = true;
                key_parts = 0;
            }
        } else if ((c == ']' || c == '}') && !stack.empty()) {
            stack.pop_back();
            // After a nested value closes inside an array, the depth goes back to that array's
            // element depth.
            if (!stack.empty() && stack.back().array) value_depth = stack.back().base + 1;
        }
    }
    // Nothing is too deep; syntax is still left for toml++ to check.
    return std::nullopt;
}

}  // namespace

// The walk here has no byte limit. It returns false when the walk stops early, for example on
// nesting past kMaxConfigDepth, and entries stored before that point remain.
bool flatten_toml_static(const toml::node& value, std::string_view prefix, Config& map) {
    std::string path(prefix);
    FlatBudget unlimited;
    return walk(value, path, map, unlimited, 0) == Walk::Ok;
}

std::expected<void, std::string> flatten_toml_text(std::string_view text, Config& map) {
    // The scan must come before toml::parse, which could overflow the stack on the same input.
    if (auto line = too_deep_line(text))
        return std::unexpected("line " + std::to_string(*line) + ": " + nesting_message());
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // The error is reported at the start of the source region the parser attaches to it.
        const auto& at = e.source().begin;
        return std::unexpected("line " + std::to_string(at.line) + ", column " + std::to_string(at.column) +
                               ": " + std::string(e.description()));
    }
    std::string path;
    // The byte budget depends on the length of the text read.
    FlatBudget budget(flat_byte_limit(text.size()));
    return walk_outcome(walk(doc, path, map, budget, 0), budget);
}

}  // namespace zorv
