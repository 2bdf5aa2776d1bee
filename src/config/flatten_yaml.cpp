/*
 * Reads YAML with libyaml and flattens it into Config, one entry per scalar, keyed by its dotted
 * path. parse_yaml_stream turns libyaml's events into a flat vector. Each collection start links
 * to its End, and each alias links to its anchored event. Each collection also records its node
 * count, scalar bytes and depth, so aliases can be refused while parsing before anything is
 * expanded. walk follows those links, expands an alias by walking its target again, resolves each
 * scalar with the core-schema rules here and stores it. flatten_yaml_text parses the whole stream,
 * then flattens every document into one map under one shared budget.
 */
#include "config/flatten_yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "config/flatten.hpp"
#include "core/json_text.hpp"

namespace zorv {
namespace {

// Invalid marks a scalar whose explicit core tag does not match its text; walk skips such a scalar
// without storing it.
enum class Kind { String, Int, Float, Bool, Null, Invalid };

// text is the form that gets stored: booleans as true/false, integers in decimal, null as empty.
struct Scalar {
    Kind kind;
    std::string text;  // as stored
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty run is rejected, so a lone "+" or "-" is not an integer.
bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

// An empty plain scalar, as in "key:" with nothing after it, is null.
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
    // Octal and hex need at least one digit after the prefix and take no sign. "0x" alone falls to
    // the decimal branch and fails there, and so does "-0x1".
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
    // The digits were checked above, so from_chars fails only on overflow past 2^64 - 1. A
    // negative value may reach 2^63, the magnitude of the lowest int64. Anything beyond that is
    // kept exactly as written, still as an integer.
    if (ec != std::errc{} || (negative && magnitude > uint64_t{1} << 63)) return std::string(s);
    char buf[24];
    char* p = buf;
    // Examples: "+17" gives "17", "007" gives "7", "0x1F" gives "31", "0o17" gives "15", and "-0"
    // gives "0".
    if (negative && magnitude != 0) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, magnitude).ptr;
    return std::string(buf, p);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?\.(inf|Inf|INF),
// \.(nan|NaN|NAN)
bool is_float(std::string_view s) {
    // nan takes no sign, but inf may take one, as in "-.inf".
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
        // Needs digits on one side of the point: ".5" and "1." pass, while "." and "-." do not.
        if (!int_digits && i == frac_begin) return false;
    } else if (!int_digits) {
        return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_begin = i;
        while (i < n && is_digit(s[i])) ++i;
        // An exponent needs at least one digit, so "1e" fails.
        if (i == exp_begin) return false;
    }
    // Trailing text rejects the scalar, so "1.5x" stays a string.
    return i == n;
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// The order matters: null, bool, int, float, then string. "12" becomes an integer, "1.0" a float
// kept as written, and "yes" stays the string "yes".
Scalar resolve_plain(const std::string& s) {
    if (is_null_word(s)) return {Kind::Null, {}};
    if (auto b = bool_word(s)) return {Kind::Bool, *b ? "true" : "false"};
    if (auto i = int_text(s)) return {Kind::Int, std::move(*i)};
    if (is_float(s)) return {Kind::Float, s};
    return {Kind::String, s};
}

Scalar resolve(const YamlEvent& n) {
    const std::string& tag = n.tag;
    const std::string& s = n.value;
    // Without a tag, only plain scalars are resolved; a quoted '123' stays the text 123.
    if (tag.empty()) return n.plain ? resolve_plain(s) : Scalar{Kind::String, s};
    // The non-specific tag "!" forces a string.
    if (tag == "!") return {Kind::String, s};
    // A core tag must match the text, so "!!int abc" gives Invalid and is left out.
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

// The node an event stands for: an alias stands for its anchored node.
uint32_t deref(const YamlStream& s, uint32_t i) {
    // A single hop is enough: anchors are recorded only on scalars and collection starts, never on
    // aliases.
    return s.events[i].type == YamlEvent::Alias ? s.events[i].link : i;
}

// The event after the node that starts at `i`.
uint32_t skip(const YamlStream& s, uint32_t i) {
    const YamlEvent& e = s.events[i];
    // A collection is skipped past its End. An alias is one event, whatever its target holds.
    return e.type == YamlEvent::SeqStart || e.type == YamlEvent::MapStart ? e.link + 1 : i + 1;
}

// Depth and size were bounded while parsing, so this recursion is too.
// False when the budget runs out.
bool walk(const YamlStream& s, uint32_t at, std::string& path, Config& map, FlatBudget& budget) {
    // Returns false only when store fails, which stops the rest of the walk.
    const uint32_t i = deref(s, at);
    const YamlEvent& e = s.events[i];
    if (e.type == YamlEvent::Scalar) {
        Scalar v = resolve(e);
        return v.kind == Kind::Invalid || store(map, budget, path, std::move(v.text));
    }
    const size_t mark = path.size();
    if (e.type == YamlEvent::MapStart) {
        // Mapping events come in key/value pairs: v is the value after key k, and the next key
        // follows v. A collection key, or a scalar key that resolves to a non-string such as 1,
        // true or null, is skipped together with its value.
        for (uint32_t k = i + 1; k < e.link;) {
            const uint32_t v = skip(s, k);
            const YamlEvent& key = s.events[deref(s, k)];
            if (key.type == YamlEvent::Scalar) {
                Scalar name = resolve(key);
                if (name.kind == Kind::String) {  // only string keys name a child
                    if (mark) path += '.';
                    // Key text is appended unchanged, so a key that contains a dot gives the same
                    // path as nested keys.
                    path += name.text;
                    bool ok = walk(s, v, path, map, budget);
                    path.resize(mark);
                    if (!ok) return false;
                }
            }
            k = skip(s, v);
        }
    } else {
        size_t index = 0;
        for (uint32_t k = i + 1; k < e.link; k = skip(s, k)) {
            if (mark) path += '.';
            char buf[24];
            path.append(buf, std::to_chars(buf, buf + sizeof buf, index++).ptr);
            bool ok = walk(s, k, path, map, budget);
            path.resize(mark);
            if (!ok) return false;
        }
    }
    return true;
}

std::string position(const yaml_mark_t& mark) {
    // libyaml marks count from zero, so one is added for display.
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

// Caps the sum at the largest uint64_t instead of wrapping, so comparisons against the alias
// limits stay true.
uint64_t add_saturating(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string parser_error(const yaml_parser_t& p, std::string_view text) {
    // The reader (encoding, control characters) has an offset, not a mark.
    std::string out = p.error == YAML_READER_ERROR ? json_text::position_text(text, p.problem_offset) + ": "
                                                   : position(p.problem_mark);
    // libyaml may leave problem and context null.
    out += p.problem ? p.problem : "invalid YAML";
    if (p.context) {
        out += " (";
        out += p.context;
        out += ')';
    }
    return out;
}

// One collection still open. size starts at 1 to count the collection itself; bytes and depth
// gather from its children.
struct Open {
    uint32_t index;
    uint64_t size = 1;
    uint64_t bytes = 0;
    uint32_t depth = 0;
};

}  // namespace

std::expected<YamlStream, std::string> parse_yaml_stream(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return std::unexpected("out of memory");
    // Frees the parser on every return, including error returns.
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
    // libyaml skips the mark but then counts it as a column of the first
    // line, which puts the next line's keys at another indentation.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // Forces UTF-8, so libyaml does not detect the encoding itself.
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

    YamlStream out;
    std::vector<Open> open;                    // collections not yet closed
    std::map<std::string, uint32_t> anchors;   // of the current document
    uint64_t aliased = 0;                      // nodes produced by aliases so far
    uint64_t aliased_bytes = 0;                // and their scalar bytes

    // A finished node (scalar, alias or collection) counts in its parent.
    auto finish = [&](uint64_t size, uint64_t bytes, uint32_t depth) {
        if (open.empty()) return;
        open.back().size = add_saturating(open.back().size, size);
        open.back().bytes = add_saturating(open.back().bytes, bytes);
        open.back().depth = std::max(open.back().depth, depth + 1);
    };
    auto too_deep = [](const yaml_mark_t& at) {
        return std::unexpected(position(at) + nesting_message());
    };
    auto anchor_of = [&](const yaml_char_t* name) {
        // The index is the one the event is about to get. Reusing a name points later aliases at
        // the newer node.
        if (name) anchors[reinterpret_cast<const char*>(name)] = static_cast<uint32_t>(out.events.size());
    };
    auto text_of = [](const yaml_char_t* p) { return p ? std::string(reinterpret_cast<const char*>(p)) : std::string(); };

    for (;;) {
        yaml_event_t ev;
        if (!yaml_parser_parse(&parser, &ev)) return std::unexpected(parser_error(parser, text));
        std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> ev_guard(&ev, yaml_event_delete);
        // Keeps every event index, and every link, within uint32_t.
        if (out.events.size() >= std::numeric_limits<uint32_t>::max() - 1)
            return std::unexpected(position(ev.start_mark) + "too many nodes");
        const auto here = static_cast<uint32_t>(out.events.size());
        switch (ev.type) {
            case YAML_STREAM_END_EVENT: return out;
            case YAML_DOCUMENT_START_EVENT:
                // Anchors do not reach across documents, so an alias into an earlier document is
                // reported as unknown.
                anchors.clear();
                // The next event is the root node of this document.
                out.documents.push_back(here);
                break;
            case YAML_SCALAR_EVENT: {
                anchor_of(ev.data.scalar.anchor);
                YamlEvent e{.type = YamlEvent::Scalar};
                e.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                e.tag = text_of(ev.data.scalar.tag);
                e.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
                e.bytes = e.value.size();
                out.events.push_back(std::move(e));
                finish(1, ev.data.scalar.length, 0);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                // Refused once kMaxConfigDepth collections are already open.
                if (open.size() >= static_cast<size_t>(kMaxConfigDepth)) return too_deep(ev.start_mark);
                const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
                anchor_of(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
                out.events.push_back({.type = seq ? YamlEvent::SeqStart : YamlEvent::MapStart});
                open.push_back({here});
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                Open done = open.back();
                open.pop_back();
                YamlEvent& start = out.events[done.index];
                // Until this point link stays 0; the alias check below uses that to spot a
                // collection that is still open.
                start.link = here;
                start.size = done.size;
                start.bytes = done.bytes;
                start.depth = done.depth;
                out.events.push_back({.type = YamlEvent::End});
                // The closed collection counts in its parent with all its nodes, bytes and depth.
                finish(done.size, done.bytes, done.depth);
                break;
            }
            case YAML_ALIAS_EVENT: {
                const char* name = reinterpret_cast<const char*>(ev.data.alias.anchor);
                auto it = anchors.find(name);
                if (it == anchors.end())
                    return std::unexpected(position(ev.start_mark) + "unknown anchor *" + name);
                const YamlEvent& target = out.events[it->second];
                if (target.type != YamlEvent::Scalar && target.link == 0)  // not closed: it contains itself
                    return std::unexpected(position(ev.start_mark) + "recursive alias *" + name);
                // An alias is checked as if its target were copied in place, below every open
                // collection.
                if (open.size() + target.depth > static_cast<size_t>(kMaxConfigDepth))
                    return too_deep(ev.start_mark);
                // A target's size already includes the expanded sizes of aliases inside it. So
                // with &a [x, x] (size 3) and &b [*a, *a] (size 7), each *b adds 7, and repeated
                // doubling is caught early.
                aliased = add_saturating(aliased, target.size);
                if (aliased > kMaxYamlAliasNodes)
                    return std::unexpected(position(ev.start_mark) + "aliases expand to more than " +
                                           std::to_string(kMaxYamlAliasNodes) + " nodes");
                aliased_bytes = add_saturating(aliased_bytes, target.bytes);
                if (aliased_bytes > kMaxYamlAliasBytes)
                    return std::unexpected(position(ev.start_mark) + "aliases expand to more than " +
                                           std::to_string(kMaxYamlAliasBytes) + " bytes");
                const uint64_t size = target.size, bytes = target.bytes;
                const uint32_t depth = target.depth;
                out.events.push_back(
                    {.type = YamlEvent::Alias, .link = it->second, .depth = depth, .size = size, .bytes = bytes});
                finish(size, bytes, depth);
                break;
            }
            // Stream start and document end carry nothing to keep.
            default: break;
        }
    }
}

// The walk's result is ignored, and no byte limit applies.
void flatten_yaml_static(const YamlNode& value, std::string_view prefix, Config& map) {
    std::string path(prefix);
    FlatBudget unlimited;
    walk(value.stream, value.index, path, map, unlimited);
}

std::expected<void, std::string> flatten_yaml_text(std::string_view text, Config& map) {
    // The whole stream is parsed first: an error anywhere rejects all of it.
    auto stream = parse_yaml_stream(text);
    if (!stream) return std::unexpected(std::move(stream.error()));
    FlatBudget budget(flat_byte_limit(text.size()));
    // Every document starts from an empty path, so the documents of one stream store under the
    // same keys, in order.
    for (uint32_t root : stream->documents) {
        // An index at the end of events has no node and is skipped.
        if (root >= stream->events.size()) continue;
        std::string path;
        // Entries stored before the budget ran out stay in map.
        if (!walk(*stream, root, path, map, budget)) return std::unexpected(budget.exceeded());
    }
    return {};
}

}  // namespace zorv
