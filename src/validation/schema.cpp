/*
 * Compiles a small subset of JSON Schema (type, required, minLength, maxLength, pattern and enum)
 * once into a Compiled record, then checks documents against it. A document is read first by a
 * per-thread simdjson reader; if that refuses the text, nlohmann parses it; if both fail, the
 * result gets an INVALID_JSON finding and the checks run against null. Both parsed forms are seen
 * through adapter types with the same interface, so one templated check serves both. compact_json
 * gives the text used in type-mismatch messages, and strict_equal gives the type-exact comparison
 * used for enum.
 */
#include "validation/schema.hpp"

#include <re2/re2.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "core/json_text.hpp"
#include "core/simd_json.hpp"
#include "validation/unicode.hpp"

namespace zorv::validation {

namespace {

enum class TypeCheck { String, Number, Integer, Boolean, Array, Object };

// Longest parser message quoted in a finding; the parser quotes the input.
constexpr size_t kMaxParserMessage = 160;

std::string parser_message(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at ...": the tag says nothing to a user
    if (!what.empty() && what.front() == '[') {
        // A message with no "] " after its tag is kept whole.
        size_t close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.size() > kMaxParserMessage) {
        size_t cut = kMaxParserMessage;
        while (cut > 0 && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) --cut;
        // The kept text is repaired too, since the parser's quote of the input may itself be
        // invalid UTF-8.
        return repair_utf8(what.substr(0, cut)) + "...";
    }
    return repair_utf8(what);
}

// Parses with the system's depth limit; the error text is fit for a message.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
    auto r = json_text::parse(text);
    // The error's first field is used as the parser's message.
    if (!r) return std::unexpected(parser_message(r.error().field(0)));
    return std::move(*r);
}

}  // namespace

// A keyword absent from the schema leaves its member empty or unset, and then it checks nothing.
struct SchemaValidator::Compiled {
    std::optional<TypeCheck> type;
    std::vector<std::string> required;
    bool has_required = false;
    std::optional<uint64_t> min_length, max_length;
    std::unique_ptr<RE2> pattern;
    std::optional<nlohmann::json> enum_values;  // an array
};

namespace {

// --- the document, from either parser --------------------------------------

enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

// simdjson is the fast reader; nlohmann reads what simdjson refuses (integers
// past 64 bits, for one) and decides what is JSON and what is not.
struct NlohmannDoc {
    // Holds only a reference, so the adapter must not outlive the json it was built on.
    const nlohmann::json& v;

    Kind kind() const {
        switch (v.type()) {
            case nlohmann::json::value_t::boolean: return Kind::Bool;
            case nlohmann::json::value_t::number_unsigned: return Kind::Unsigned;
            case nlohmann::json::value_t::number_integer:
                // A non-negative value stored in the signed slot is classed as Unsigned, which
                // matches how SimdDoc classes the same number.
                return v.get<int64_t>() < 0 ? Kind::Negative : Kind::Unsigned;
            case nlohmann::json::value_t::number_float: return Kind::Float;
            case nlohmann::json::value_t::string: return Kind::String;
            case nlohmann::json::value_t::array: return Kind::Array;
            case nlohmann::json::value_t::object: return Kind::Object;
            default: return Kind::Null;
        }
    }
    bool small_unsigned() const {
        if (v.is_number_integer() && !v.is_number_unsigned()) return true;
        // A value in the signed slot always fits; an unsigned one fits only up to the int64
        // maximum, so 9223372036854775808 is a number but not an integer.
        return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    }
    // This is valid only for strings; check calls it only after kind() says String.
    std::string_view text() const { return v.get_ref<const std::string&>(); }
    bool has_member(const std::string& name) const { return v.contains(name); }
    const nlohmann::json& json() const { return v; }
};

nlohmann::json to_nlohmann(simdjson::dom::element e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
        case element_type::ARRAY: {
            nlohmann::json out = nlohmann::json::array();
            simdjson::dom::array items = e.get_array().value_unsafe();
            for (auto item : items) out.push_back(to_nlohmann(item));
            return out;
        }
        case element_type::OBJECT: {
            nlohmann::json out = nlohmann::json::object();
            simdjson::dom::object fields = e.get_object().value_unsafe();
            for (auto field : fields)
                out[std::string(field.key)] = to_nlohmann(field.value);  // a repeated key: the last wins
            return out;
        }
        case element_type::INT64: {
            int64_t i = e.get_int64().value_unsafe();
            // Non-negative integers go into the unsigned slot, which is how NlohmannDoc and
            // strict_equal classify them too.
            if (i >= 0) return nlohmann::json(static_cast<uint64_t>(i));
            return nlohmann::json(i);
        }
        case element_type::UINT64: return nlohmann::json(e.get_uint64().value_unsafe());
        case element_type::DOUBLE: return nlohmann::json(e.get_double().value_unsafe());
        case element_type::STRING: return nlohmann::json(std::string(e.get_string().value_unsafe()));
        case element_type::BOOL: return nlohmann::json(e.get_bool().value_unsafe());
        // Null, and any type not listed above, becomes JSON null.
        default: return nullptr;
    }
}

struct SimdDoc {
    // The element points into the thread's reader, so it is valid only until that reader parses
    // again.
    simdjson::dom::element e;
    // This is filled lazily, the first time json() is called, which happens only for a
    // type-mismatch message or an enum check.
    mutable std::optional<nlohmann::json> converted;

    Kind kind() const {
        using simdjson::dom::element_type;
        switch (e.type()) {
            case element_type::BOOL: return Kind::Bool;
            case element_type::UINT64: return Kind::Unsigned;
            case element_type::INT64: return e.get_int64().value_unsafe() < 0 ? Kind::Negative : Kind::Unsigned;
            case element_type::DOUBLE: return Kind::Float;
            case element_type::STRING: return Kind::String;
            case element_type::ARRAY: return Kind::Array;
            case element_type::OBJECT: return Kind::Object;
            default: return Kind::Null;
        }
    }
    // simdjson keeps integers that fit int64 as INT64 and uses UINT64 only above that, so the type
    // alone answers the question.
    bool small_unsigned() const { return e.type() == simdjson::dom::element_type::INT64; }
    std::string_view text() const { return e.get_string().value_unsafe(); }
    // This is a linear scan that stops at the first key that matches.
    bool has_member(const std::string& name) const {
        simdjson::dom::object fields = e.get_object().value_unsafe();
        for (auto field : fields)
            if (field.key == name) return true;
        return false;
    }
    const nlohmann::json& json() const {
        if (!converted) converted = to_nlohmann(e);
        return *converted;
    }
};

struct TypeInfo {
    std::string_view name;
    TypeCheck check;
    std::string_view message;
};
// An entry is looked up by name when compiling and by check when writing a message; a type name
// not in this table leaves the type unset.
constexpr TypeInfo kTypes[] = {
    {"string", TypeCheck::String, "Expected string, got "},
    {"number", TypeCheck::Number, "Expected number, got "},
    {"integer", TypeCheck::Integer, "Expected integer, got "},
    {"boolean", TypeCheck::Boolean, "Expected boolean, got "},
    {"array", TypeCheck::Array, "Expected array, got "},
    {"object", TypeCheck::Object, "Expected object, got "},
};

template <class Doc>
bool type_holds(TypeCheck t, const Doc& d) {
    Kind k = d.kind();
    switch (t) {
        case TypeCheck::String: return k == Kind::String;
        case TypeCheck::Number: return k == Kind::Unsigned || k == Kind::Negative || k == Kind::Float;
        // A Float never counts as an integer, so 1.0 fails "integer" while 1 passes.
        case TypeCheck::Integer: return k == Kind::Negative || (k == Kind::Unsigned && d.small_unsigned());
        case TypeCheck::Boolean: return k == Kind::Bool;
        case TypeCheck::Array: return k == Kind::Array;
        case TypeCheck::Object: return k == Kind::Object;
    }
    return false;
}

// Schema findings about the document itself are reported on the field "root".
void root(ValidationResult& r, std::string message, const char* code) {
    r.add_error(ValidationError::make("root", std::move(message), code));
}

template <class Doc>
void check(const SchemaValidator::Compiled& s, const Doc& d, ValidationResult& r) {
    // The message appends the value as compact JSON: with type string and value 42 it reads
    // "Expected string, got 42".
    if (s.type && !type_holds(*s.type, d)) {
        for (const auto& t : kTypes)
            if (t.check == *s.type) root(r, std::string(t.message) + compact_json(d.json()), "TYPE_MISMATCH");
    }
    Kind k = d.kind();
    // Required names are checked only on objects, and each missing name gets its own finding,
    // reported on that name.
    if (s.has_required && k == Kind::Object) {
        for (const auto& name : s.required)
            if (!d.has_member(name)) r.add_error(ValidationError::make(name, "Field is required", "REQUIRED"));
    }
    if (k == Kind::String) {
        std::string_view text = d.text();
        if (s.min_length || s.max_length) {
            // Lengths count code points, and length and pattern checks apply only to string
            // values.
            size_t n = code_points(text);
            if (s.min_length && n < *s.min_length)
                root(r, "String must be at least " + std::to_string(*s.min_length) + " characters", "MIN_LENGTH");
            if (s.max_length && n > *s.max_length)
                root(r, "String must be at most " + std::to_string(*s.max_length) + " characters", "MAX_LENGTH");
        }
        // PartialMatch leaves the pattern unanchored, so "a" matches "cat" unless the pattern
        // itself uses ^ or $.
        if (s.pattern && !RE2::PartialMatch(text, *s.pattern))
            root(r, "String does not match required pattern", "PATTERN");
    }
    if (s.enum_values) {
        bool found = false;
        for (const auto& allowed : *s.enum_values)
            if (strict_equal(allowed, d.json())) { found = true; break; }
        if (!found) root(r, "Value must be one of the allowed values", "ENUM");
    }
}

// One reader per thread, grown to the largest document it has seen.
using SimdReader = json_text::PaddedParser;

SimdReader& simd_reader() {
    thread_local SimdReader reader{static_cast<size_t>(json_text::kMaxDepth)};
    return reader;
}

}  // namespace

// A schema that parses but is not an object, such as "true" or "[]", compiles to an empty record
// that accepts every document.
std::expected<SchemaValidator, std::string> SchemaValidator::create(std::string_view schema_text) {
    auto parsed = parse_json(schema_text);
    if (!parsed) return std::unexpected("Invalid JSON schema: " + parsed.error());
    const nlohmann::json& schema = *parsed;
    auto c = std::make_shared<Compiled>();
    if (schema.is_object()) {
        // A type name that is not in kTypes is ignored, leaving the type unconstrained.
        if (auto it = schema.find("type"); it != schema.end() && it->is_string()) {
            for (const auto& t : kTypes)
                if (t.name == it->get_ref<const std::string&>()) c->type = t.check;
        }
        if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
            c->has_required = true;
            for (const auto& name : *it)
                if (name.is_string()) c->required.push_back(name.get<std::string>());
        }
        // Only non-negative integers are taken, since nlohmann stores those in the unsigned slot;
        // 3.0 and -1 are ignored.
        if (auto it = schema.find("minLength"); it != schema.end() && it->is_number_unsigned())
            c->min_length = it->get<uint64_t>();
        if (auto it = schema.find("maxLength"); it != schema.end() && it->is_number_unsigned())
            c->max_length = it->get<uint64_t>();
        if (auto it = schema.find("pattern"); it != schema.end() && it->is_string()) {
            auto translated = unicode_pattern(it->get_ref<const std::string&>());
            // A pattern that cannot be translated rejects the whole schema rather than being
            // skipped.
            if (!translated) return std::unexpected("Invalid pattern: " + translated.error());
            RE2::Options o;
            o.set_log_errors(false);
            c->pattern = std::make_unique<RE2>(*translated, o);
            // RE2's error text is repaired because it may quote the pattern.
            if (!c->pattern->ok()) return std::unexpected("Invalid pattern: " + repair_utf8(c->pattern->error()));
        }
        if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) c->enum_values = *it;
    }
    // The validator holds the compiled record through a shared pointer, so copies share it.
    return SchemaValidator(std::move(c));
}

ValidationResult SchemaValidator::validate_json(std::string_view data) const {
    ValidationResult r = ValidationResult::success();
    simdjson::dom::element e;
    // parse reports failure as true; on false, e holds the document and the fast path runs.
    if (!simd_reader().parse(data, false, e)) {
        check(*c_, SimdDoc{e, std::nullopt}, r);
        return r;
    }
    // This runs on text that simdjson refused, such as integers past 64 bits; nlohmann's verdict
    // decides whether it is JSON.
    auto parsed = parse_json(data);
    if (parsed) {
        check(*c_, NlohmannDoc{*parsed}, r);
        return r;
    }
    // The checks then run against null, so schema {"type":"object"} with data "{" yields both
    // INVALID_JSON and "Expected object, got null".
    root(r, "Invalid JSON: " + parsed.error(), "INVALID_JSON");
    nlohmann::json null_value;
    check(*c_, NlohmannDoc{null_value}, r);
    return r;
}

// --- writing and comparing ---------------------------------------------------

namespace {

// The output has no white space, and nlohmann's default object keeps its keys sorted, so equal
// values always print the same text.
void write_compact(std::string& out, const nlohmann::json& v) {
    using t = nlohmann::json::value_t;
    switch (v.type()) {
        case t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                json_text::append_string(out, it.key());
                out += ':';
                write_compact(out, it.value());
            }
            out += '}';
            return;
        }
        case t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                write_compact(out, e);
            }
            out += ']';
            return;
        }
        case t::string: json_text::append_string(out, v.get_ref<const std::string&>()); return;
        // Floats go through json_text::format_double, while the two integer slots below are
        // printed from their own types so the sign comes out right.
        case t::number_float: out += json_text::format_double(v.get<double>()); return;
        case t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
        case t::number_integer: out += std::to_string(v.get<int64_t>()); return;
        case t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        default: out += "null"; return;
    }
}

}  // namespace

std::string compact_json(const nlohmann::json& value) {
    std::string out;
    write_compact(out, value);
    return out;
}

bool strict_equal(const nlohmann::json& a, const nlohmann::json& b) {
    using t = nlohmann::json::value_t;
    // A non-negative integer may sit in either integer slot; its kind is
    // the sign, as the reader gives it.
    auto kind = [](const nlohmann::json& v) {
        // Example: 5 held in the signed slot and 5 held in the unsigned slot both report unsigned,
        // so they compare equal.
        if (v.type() == t::number_integer && v.get<int64_t>() >= 0) return t::number_unsigned;
        return v.type();
    };
    // Differing kinds are never equal, so 1 against 1.0 or true is false.
    if (kind(a) != kind(b)) return false;
    switch (a.type()) {
        case t::object: {
            if (a.size() != b.size()) return false;
            // Both objects iterate in sorted key order, so when the sizes match, equal key sets
            // line up pair by pair.
            for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
                if (ia.key() != ib.key() || !strict_equal(ia.value(), ib.value())) return false;
            return true;
        }
        case t::array: {
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!strict_equal(a[i], b[i])) return false;
            return true;
        }
        case t::number_float: return a.get<double>() == b.get<double>();
        case t::number_unsigned:
        case t::number_integer:
            // Both kinds are equal at this point, so this reads the unsigned value of both or the
            // signed value of both, whichever slot a.type() names.
            if (kind(a) == t::number_unsigned) return a.get<uint64_t>() == b.get<uint64_t>();
            return a.get<int64_t>() == b.get<int64_t>();
        // nlohmann's own == handles null, booleans and strings.
        default: return a == b;  // null, booleans, strings
    }
}

}  // namespace zorv::validation
