/*
 * Checks SchemaValidator, which compiles a JSON schema once through create() and then checks JSON
 * text with validate_json(). The tests exercise type, required, minLength, maxLength, pattern and
 * enum. A keyword whose value has an unexpected shape, such as a type list or a non-string
 * pattern, checks nothing. Findings use the field 'root', except REQUIRED, which names the missing
 * key. Data that fails to parse yields INVALID_JSON and is then checked as null. Further tests
 * cover refused schemas, large and deeply nested input, a per-thread reader, sharing across
 * threads, Unicode pattern translation, and agreement with nlohmann's reader on mutated documents.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "validation/schema.hpp"
#include "validation/unicode.hpp"

using namespace zorv::validation;

namespace {

// Field, code and message of one finding. The defaulted == lets whole lists be compared with one
// EXPECT_EQ.
struct Finding {
    std::string field, code, message;
    bool operator==(const Finding&) const = default;
};

std::vector<Finding> findings(const ValidationResult& r) {
    std::vector<Finding> out;
    for (const auto& e : r.errors()) out.push_back({e.field, e.code, e.message});
    return out;
}

// Builds a validator and checks the data. A schema that create() refuses is recorded as a failure
// and yields no findings. Every call also checks that is_valid() agrees with an empty error list.
std::vector<Finding> check(const std::string& schema, const std::string& data) {
    auto v = SchemaValidator::create(schema);
    EXPECT_TRUE(v.has_value()) << schema;
    if (!v) return {};
    auto r = v->validate_json(data);
    EXPECT_EQ(r.is_valid(), r.errors().empty());
    return findings(r);
}

// Finding reported against the top-level value.
Finding root(const char* code, std::string message) { return {"root", code, std::move(message)}; }

using F = std::vector<Finding>;

// Wraps inner in depth brackets on each side: nested(3) gives '[[[1]]]'.
std::string nested(size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

}  // namespace

TEST(SchemaValidator, Table) {
    // TYPE_MISMATCH prints the value compactly. Object keys come out sorted, a duplicate key keeps
    // its last value, and floating-point numbers get a fraction or exponent: 1e3 prints as 1000.0
    // and 1e300 as 1e+300. Only values within int64 count as integers. 9223372036854775808 fails
    // integer though it prints as written, while 18446744073709551616 prints as a double and still
    // passes number.
    struct Case {
        const char* schema;
        std::string data;
        F expected;
    } table[] = {
        // schemas that check nothing
        {R"([1,2])", "5", {}},
        {R"(7)", "\"x\"", {}},
        {R"({"type":"null"})", "5", {}},
        {R"({"type":"String"})", "5", {}},
        {R"({"type":["string"]})", "5", {}},
        {R"({"properties":{"a":{"type":"string"}}})", R"({"a":1})", {}},
        // type
        {R"({"type":"object"})", "5", {root("TYPE_MISMATCH", "Expected object, got 5")}},
        {R"({"type":"string"})", R"({"b":1,"a":[true,null,"q\"\n"]})",
         {root("TYPE_MISMATCH", R"(Expected string, got {"a":[true,null,"q\"\n"],"b":1})")}},
        {R"({"type":"string"})", R"({"a":1,"a":2})", {root("TYPE_MISMATCH", R"(Expected string, got {"a":2})")}},
        {R"({"type":"string"})", "[1.5e-7, 100.0, -0.5, 1e300]",
         {root("TYPE_MISMATCH", "Expected string, got [1.5e-7,100.0,-0.5,1e+300]")}},
        {R"({"type":"integer"})", "3", {}},
        {R"({"type":"integer"})", "-3", {}},
        {R"({"type":"integer"})", "9223372036854775807", {}},
        {R"({"type":"integer"})", "-9223372036854775808", {}},
        {R"({"type":"integer"})", "3.0", {root("TYPE_MISMATCH", "Expected integer, got 3.0")}},
        {R"({"type":"integer"})", "1e3", {root("TYPE_MISMATCH", "Expected integer, got 1000.0")}},
        {R"({"type":"integer"})", "9223372036854775808",
         {root("TYPE_MISMATCH", "Expected integer, got 9223372036854775808")}},
        {R"({"type":"integer"})", "18446744073709551616",
         {root("TYPE_MISMATCH", "Expected integer, got 1.8446744073709552e+19")}},
        {R"({"type":"number"})", "18446744073709551616", {}},
        {R"({"type":"number"})", "-1.25", {}},
        {R"({"type":"number"})", "\"1\"", {root("TYPE_MISMATCH", "Expected number, got \"1\"")}},
        {R"({"type":"boolean"})", "false", {}},
        {R"({"type":"boolean"})", "0", {root("TYPE_MISMATCH", "Expected boolean, got 0")}},
        {R"({"type":"array"})", "[]", {}},
        {R"({"type":"array"})", "{}", {root("TYPE_MISMATCH", "Expected array, got {}")}},
        {R"({"type":"string"})", R"("\u00e9\ud83d\ude00")", {}},
        // required
        {R"({"required":["a","b"]})", "[1]", {}},
        {R"({"required":["a","b"]})", "{}", {{"a", "REQUIRED", "Field is required"}, {"b", "REQUIRED", "Field is required"}}},
        {R"({"required":["a",1,null,"a"]})", R"({"b":0})",
         {{"a", "REQUIRED", "Field is required"}, {"a", "REQUIRED", "Field is required"}}},
        {R"({"required":["a"]})", R"({"a":null})", {}},
        {R"({"required":"a"})", "{}", {}},
        // lengths count code points
        {R"({"minLength":3})", "\"ab\"", {root("MIN_LENGTH", "String must be at least 3 characters")}},
        {R"({"minLength":3})", "12", {}},
        {R"({"minLength":3})", "\"\u00e9\u00e8\u00ea\"", {}},
        {R"({"minLength":-1})", "\"\"", {}},
        {R"({"minLength":2.0})", "\"\"", {}},
        {R"({"maxLength":0})", "\"a\"", {root("MAX_LENGTH", "String must be at most 0 characters")}},
        {R"({"maxLength":0})", "\"\"", {}},
        {R"({"maxLength":1})", "\"\\ud83d\\ude00\"", {}},
        // pattern: unanchored unless it anchors itself, Unicode classes
        {R"({"pattern":"b"})", "\"abc\"", {}},
        {R"({"pattern":"^b"})", "\"abc\"", {root("PATTERN", "String does not match required pattern")}},
        {R"({"pattern":"^\\d+$"})", "\"\u0661\u0662\"", {}},
        {R"({"pattern":"^\\w+$"})", "\"na\u00efve\"", {}},
        {R"({"pattern":"^\\s$"})", "\"\u3000\"", {}},
        {R"({"pattern":"^[\\d.]+$"})", "\"\u0967.5\"", {}},
        {R"({"pattern":"\\W"})", "\"\u00e9t\u00e9\"", {root("PATTERN", "String does not match required pattern")}},
        {R"({"pattern":"x$"})", "\"x\\n\"", {root("PATTERN", "String does not match required pattern")}},
        {R"j({"pattern":"(?<y>\\d{4})"})j", "\"in 2024\"", {}},
        {R"({"pattern":"a"})", "5", {}},
        // enum: JSON equality with the number kinds apart
        {R"({"enum":[1,"a",null]})", "1", {}},
        {R"({"enum":[1,"a",null]})", "\"a\"", {}},
        {R"({"enum":[1,"a",null]})", "null", {}},
        {R"({"enum":[1,"a",null]})", "1.0", {root("ENUM", "Value must be one of the allowed values")}},
        {R"({"enum":[1,"a",null]})", "\"A\"", {root("ENUM", "Value must be one of the allowed values")}},
        {R"({"enum":[-1]})", "-1", {}},
        {R"({"enum":[{"a":[1,{"b":2}],"c":true}]})", R"({"c":true,"a":[1,{"b":2}]})", {}},
        {R"({"enum":[{"a":[1,2]}]})", R"({"a":[2,1]})", {root("ENUM", "Value must be one of the allowed values")}},
        {R"({"enum":[]})", "1", {root("ENUM", "Value must be one of the allowed values")}},
        // every check runs, in order
        {R"({"type":"string","minLength":5,"pattern":"x"})", "\"ab\"",
         {root("MIN_LENGTH", "String must be at least 5 characters"),
          root("PATTERN", "String does not match required pattern")}},
        {R"({"type":"string","minLength":5,"pattern":"x"})", "12", {root("TYPE_MISMATCH", "Expected string, got 12")}},
        {R"({"enum":["x"],"pattern":"y","maxLength":0,"type":"integer","required":["k"]})", "\"x\"",
         {root("TYPE_MISMATCH", "Expected integer, got \"x\""), root("MAX_LENGTH", "String must be at most 0 characters"),
          root("PATTERN", "String does not match required pattern")}},
    };
    // Other rows fix these rules. Required skips non-string names and reports a repeated name
    // twice, and a present null satisfies it. Lengths count code points. Patterns are unanchored
    // and 'x$' does not match before a trailing newline. Enum keeps 1 and 1.0 apart but ignores
    // object key order. The findings come out in the order type, length, pattern, whatever order
    // the schema lists them in.
    for (const auto& c : table) {
        SCOPED_TRACE(std::string(c.schema) + " / " + c.data);
        EXPECT_EQ(check(c.schema, c.data), c.expected);
    }
}

// Any unreadable data gives an INVALID_JSON finding whose message starts with 'Invalid JSON: ',
// names the reason and stays within 200 bytes.
TEST(SchemaValidator, DataThatIsNotJson) {
    struct Case {
        std::string data;
        std::string reason;  // part of the INVALID_JSON message
    } table[] = {
        {"hello", "syntax error"},
        {"", "unexpected end of input"},
        {"{\"a\":1", "unexpected end of input"},
        {"[1,]", "syntax error"},
        {"\"\xFF\"", "invalid string"},
        {"\"\\ud800\"", "surrogate"},
        {"1e400", "number overflow"},
        {"{\"a\":1} x", "syntax error"},
        {nested(600), "nesting deeper than 512 levels"},
        {nested(100000), "nesting deeper than 512 levels"},
    };
    // Against null this schema adds exactly one finding, so the size check also proves that enum
    // and required stay silent.
    auto v = SchemaValidator::create(R"({"type":"string","required":["a"],"enum":[null]})");
    ASSERT_TRUE(v);
    for (const auto& c : table) {
        SCOPED_TRACE(c.data.substr(0, 40));
        auto r = v->validate_json(c.data);
        auto f = findings(r);
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].field, "root");
        EXPECT_EQ(f[0].code, "INVALID_JSON");
        // rfind from position 0 returns 0 only when the message starts with the prefix.
        EXPECT_EQ(f[0].message.rfind("Invalid JSON: ", 0), 0u) << f[0].message;
        EXPECT_NE(f[0].message.find(c.reason), std::string::npos) << f[0].message;
        EXPECT_LE(f[0].message.size(), 200u);
        EXPECT_TRUE(RE2::FullMatch(f[0].message, ".*")) << "message must be valid UTF-8";
        // then checked as null: the type fails, enum [null] holds, required needs an object
        EXPECT_EQ(f[1], root("TYPE_MISMATCH", "Expected string, got null"));
        EXPECT_FALSE(r.is_valid());
    }
    // deep but within the limit is fine
    EXPECT_EQ(check(R"({"type":"array"})", nested(500)), F{});
}

// The error text says which stage refused the schema: unreadable schema JSON, or a pattern that
// cannot be compiled. Refused patterns include a backreference, a lookahead, an oversized nested
// repetition and a negated class holding \W.
TEST(SchemaValidator, RefusesBadSchemas) {
    struct Case {
        std::string schema;
        std::string prefix;
    } table[] = {
        {"not json", "Invalid JSON schema: "},
        {"", "Invalid JSON schema: "},
        {"{\"type\":\"string\"", "Invalid JSON schema: "},
        {nested(1000), "Invalid JSON schema: "},
        {R"({"pattern":"("})", "Invalid pattern: "},
        {R"({"pattern":"a{2,1}"})", "Invalid pattern: "},
        {R"({"pattern":"(a)\\1"})", "Invalid pattern: "},
        {R"j({"pattern":"(?=a)"})j", "Invalid pattern: "},
        {R"({"pattern":"((a{100}){100}){100}"})", "Invalid pattern: "},
        {R"({"pattern":"[^\\W_]"})", "Invalid pattern: "},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.schema.substr(0, 40));
        auto v = SchemaValidator::create(c.schema);
        // ASSERT ends the test if a bad schema is accepted, since error() would then have nothing
        // to return.
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().rfind(c.prefix, 0), 0u) << v.error();
    }
    // a pattern that is not a string is no pattern
    EXPECT_TRUE(SchemaValidator::create(R"({"pattern":5})").has_value());
}

// 200,000 strings in one array pass, and required is not applied to an array.
TEST(SchemaValidator, LargeDocuments) {
    std::string big = "[";
    for (int i = 0; i < 200000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    big += "]";
    auto f = check(R"({"type":"array","required":["x"]})", big);
    EXPECT_TRUE(f.empty());
    // A 5 MiB string fails both maxLength and pattern, each reported once.
    std::string text = "\"" + std::string(5 << 20, 'a') + "\"";
    EXPECT_EQ(check(R"({"maxLength":10,"pattern":"b"})", text),
              (F{root("MAX_LENGTH", "String must be at most 10 characters"),
                 root("PATTERN", "String does not match required pattern")}));
    // past the size the per-thread reader keeps: it is let go and made anew
    std::string huge = "{\"k\":\"" + std::string(20 << 20, 'z') + "\"}";
    // After the 20 MiB document, both a small object and a parse error are still read correctly.
    EXPECT_EQ(check(R"({"required":["k","m"]})", huge), (F{{"m", "REQUIRED", "Field is required"}}));
    EXPECT_EQ(check(R"({"type":"object"})", "{}"), F{});
    // The full message gives the line and column: column 4 is just past '[1,'.
    EXPECT_EQ(check(R"({"type":"object"})", "[1,"), (F{root("INVALID_JSON", "Invalid JSON: parse error at line 1, "
                                                             "column 4: syntax error while parsing value - "
                                                             "unexpected end of input; expected '[', '{', or a "
                                                             "literal"),
                                                        root("TYPE_MISMATCH", "Expected object, got null")}));
}

TEST(SchemaValidator, EmptyDataAsAThreadsFirstDocument) {
    auto v = SchemaValidator::create(R"({"type":"object"})");
    ASSERT_TRUE(v);
    // The ASSERT inside the lambda returns only from the lambda, so each thread stops its own
    // checks.
    auto empty_is_invalid_json = [&] {
        auto f = findings(v->validate_json(""));
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].code, "INVALID_JSON");
        EXPECT_EQ(f[1], root("TYPE_MISMATCH", "Expected object, got null"));
    };
    // A new thread's reader has no buffer yet; one that just let a huge
    // document go has none either.
    std::thread(empty_is_invalid_json).join();
    std::thread([&] {
        // This 20 MiB object is accepted and leaves the thread's reader without a buffer for the
        // empty input that follows.
        EXPECT_TRUE(v->validate_json("{\"k\":\"" + std::string(20 << 20, 'z') + "\"}").is_valid());
        empty_is_invalid_json();
    }).join();
}

// Six threads share one validator. When i % 3 is 0 the document is an array, which fails only
// type, since required and pattern apply to neither arrays nor objects here. Objects carry an id
// and pass. For example, thread 2 at i = 5 sends id 2005 with 35 bytes of padding, so sizes vary
// across calls.
TEST(SchemaValidator, SharedAcrossThreads) {
    auto v = SchemaValidator::create(R"({"type":"object","required":["id"],"pattern":"x"})");
    ASSERT_TRUE(v);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                std::string id = std::to_string(t * 1000 + i);
                bool with_id = i % 3 != 0;
                std::string doc = with_id ? "{\"id\":" + id + ",\"pad\":\"" + std::string(i * 7, 'p') + "\"}"
                                          : "[" + id + "]";
                auto r = v->validate_json(doc);
                size_t expected = with_id ? 0 : 1;
                // Counted atomically, since every thread may increment it.
                if (r.errors().size() != expected) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// unicode_pattern rewrites a schema pattern for RE2 so that \d, \w and \s and their negations
// match Unicode characters, inside or outside brackets. Escaped backslashes, \Q…\E quoting,
// \x{..}, \p{..}, named groups and inline flags keep their meaning.
TEST(UnicodePattern, Translation) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    } table[] = {
        {R"(^\d$)", "\xD9\xA3", true},                  // Arabic-Indic three
        {R"(^\D$)", "\xD9\xA3", false},
        {R"(^\w+$)", "\xC3\xA9t\xC3\xA9_1", true},
        {R"(^\W$)", "\xC3\xA9", false},
        {R"(^\W$)", "-", true},
        {R"(^\s$)", "\xE2\x80\xA8", true},
        {R"(^\S$)", "\xE2\x80\xA8", false},
        {R"(^\S$)", "\xF0\x9F\x98\x80", true},
        {R"(^[\w-]+$)", "na\xC3\xAFve-x", true},
        {R"(^[^\d]$)", "\xD9\xA3", false},
        {R"(^[^\s]$)", "\xC2\xA0", false},
        {R"(^[\S]$)", "x", true},
        {R"(^[\W\d]+$)", "-\xD9\xA3", true},
        {R"(^[\W\d]+$)", "a", false},
        {R"(^[]\d]+$)", "]1", true},
        {R"(^[[:alpha:]\d]+$)", "a\xD9\xA3", true},
        {R"(^\\d$)", "\\d", true},                        // an escaped backslash
        {R"(^\Q\d\E$)", "\\d", true},                     // quoted text stays literal
        {R"(^\x{e9}$)", "\xC3\xA9", true},
        {R"(^\p{Greek}+$)", "\xCE\xB1\xCE\xB2", true},
        {R"(^(?<year>\d{4})$)", "2024", true},
        {R"(^(?i)\w$)", "\xC3\x89", true},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.pattern);
        auto p = unicode_pattern(c.pattern);
        ASSERT_TRUE(p.has_value()) << p.error();
        RE2::Options o;
        // Keeps RE2 from logging; a rejected pattern is reported through ok() together with the
        // translated text.
        o.set_log_errors(false);
        RE2 re(*p, o);
        ASSERT_TRUE(re.ok()) << re.error() << " in " << *p;
        // Patterns carry their own anchors, so a partial match acts as a full one where ^ and $
        // are given.
        EXPECT_EQ(RE2::PartialMatch(c.text, re), c.matches);
    }
}

TEST(SchemaValidator, AgreesWithTheReferenceReaderOnMutatedDocuments) {
    // Documents are read by a fast reader first; whatever it accepts must be
    // JSON by the system's reader too, or broken data would pass as valid.
    const std::string seeds[] = {
        R"({"a":[1,-2,3.5e-3,true,false,null],"b":{"c":"d\u00e9\n"},"e":""})",
        R"([0,-0,1E+2,"\ud83d\ude00",{},[],"\\\/"])",
        R"("plain text")",
        R"(18446744073709551615)",
        R"({"k":"é","n":-9223372036854775808})",
    };
    // sizeof minus one drops the array's closing NUL, but an explicit \x00 stays in the set, so
    // NUL bytes can be inserted.
    const char alphabet[] = "{}[]\",:\\0123456789.eE+-truefalsn \t\n\xC3\xA9\xFF\x00u";
    // Fixed seed, so a reported document can be reproduced.
    std::mt19937 rng(12345);
    auto v = SchemaValidator::create("{}");
    auto as_text = SchemaValidator::create(R"({"type":"string"})");
    ASSERT_TRUE(v && as_text);
    int disagreements = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string doc = seeds[rng() % std::size(seeds)];
        // One to three edits, each replacing, inserting or deleting one byte at a random position;
        // editing stops once the document is empty.
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !doc.empty(); --edits) {
            size_t at = rng() % doc.size();
            char c = alphabet[rng() % (sizeof(alphabet) - 1)];
            switch (rng() % 3) {
                case 0: doc[at] = c; break;
                case 1: doc.insert(doc.begin() + static_cast<long>(at), c); break;
                default: doc.erase(at, 1);
            }
        }
        // nlohmann takes a NUL for the end of the input; no JSON text holds
        // a raw NUL anywhere.
        bool reference = doc.find('\0') == std::string::npos && nlohmann::json::accept(doc);
        auto r = v->validate_json(doc);
        // With the schema {} the only possible finding is INVALID_JSON, and it is always the
        // first.
        bool invalid = !r.errors().empty() && r.errors()[0].code == "INVALID_JSON";
        // The readers agree when the reference accepts exactly the documents that draw no
        // INVALID_JSON, so equal flags mean a disagreement.
        if (reference == invalid) {
            ++disagreements;
            ADD_FAILURE() << "reader disagrees on: " << doc;
        } else if (reference) {
            // and it reads the same value: the findings print it
            auto value = nlohmann::json::parse(doc);
            auto t = as_text->validate_json(doc);
            // A string draws no finding, so it compares as empty. Any other value must print
            // exactly as compact_json prints nlohmann's reading.
            std::string printed = value.is_string() ? "" : "Expected string, got " + compact_json(value);
            std::string got = t.errors().empty() ? "" : t.errors()[0].message;
            if (got != printed) {
                ++disagreements;
                ADD_FAILURE() << "read differently: " << doc << " -> " << got;
            }
        }
        // Stops after six reported failures so the log stays readable.
        if (disagreements > 5) break;
    }
}
