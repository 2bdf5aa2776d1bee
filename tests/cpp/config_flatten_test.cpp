// Configuration documents flattened into dotted keys, from fixture files.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/flatten.hpp"
#include "config/flatten_json.hpp"
#include "config/flatten_toml.hpp"
#include "config/flatten_yaml.hpp"
#include "config/manager.hpp"
#include "test_util.hpp"

namespace {

using Map = std::map<std::string, std::string>;
namespace fs = std::filesystem;

fs::path fixture(const char* name) {
    // Resolved from this source file's location: two directories up, then into fixtures/config.
    return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "config" / name;
}

// Writes `text` to a file of that name in `dir` and loads it into `map`.
auto load_text(const zorv::testing::TempDir& dir, const std::string& name, const std::string& text,
               zorv::Config& map) {
    const auto path = dir / name;
    // Binary mode writes the text's bytes unchanged, including NULs and line endings.
    std::ofstream(path, std::ios::binary) << text;
    return zorv::load_file(path, map);
}

Map sorted(const zorv::Config& c) {
    // Copying into std::map gives a comparison that does not depend on order. emplace keeps the
    // first of any repeated key.
    Map out;
    for (const auto& [k, v] : c.entries()) out.emplace(k, v);
    return out;
}

// The entries as listed: the order is part of what a reader stores.
std::vector<std::pair<std::string, std::string>> in_order(const zorv::Config& c) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : c.entries()) out.emplace_back(k, v);
    return out;
}

Map load(const char* name) {
    zorv::Config c;
    // A load failure is recorded, but whatever entries were stored are still returned.
    auto r = zorv::load_file(fixture(name), c);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().display());
    return sorted(c);
}

TEST(ConfigFlatten, JsonNestingArraysAndNumbers) {
    // Nested keys are joined with '.', array items are keyed by index, and null stores empty text.
    // A whole float keeps ".0", while numbers past the integer range come out in exponent form.
    Map want = {
        {"server.port", "8080"},
        {"server.routes.0", "a"},
        {"server.routes.1", "b"},
        {"debug", "true"},
        {"ratio", "2.0"},
        {"none", ""},
        // "a" sorts before "a.b", so the literal key wins over the nested one
        {"a.b", "1"},
        {"deep.0.0", "1"},
        {"deep.0.1.0", "2"},
        {"deep.1.x.0", "true"},
        {"deep.1.x.1", "false"},
        {"text", "h\xc3\xa9llo \"quoted\"\n"},
        {"ints.0", "0"},
        {"ints.1", "0"},
        {"ints.2", "-42"},
        {"ints.3", "18446744073709551615"},
        {"ints.4", "-9223372036854775808"},
        {"ints.5", "1.8446744073709552e+19"},
        {"floats.0", "1.5e-7"},
        {"floats.1", "1e+16"},
        {"floats.2", "1000000000000000.0"},
        {"floats.3", "0.00015"},
        {"floats.4", "0.00001"},
        {"floats.5", "1e-6"},
        {"floats.6", "100.0"},
        {"floats.7", "1.0"},
        {"floats.8", "-2.5"},
        {"floats.9", "100.0"},
        {"floats.10", "0.0"},
        {"floats.11", "-0.0"},
        {"floats.12", "123456789.125"},
        {"floats.13", "0.1"},
        {"floats.14", "1.7976931348623157e+308"},
        {"floats.15", "5e-324"},
    };
    EXPECT_EQ(load("nested.json"), want);
    // A top-level array starts every key with an item index.
    EXPECT_EQ(load("top_array.json"), (Map{{"0.name", "x"}, {"1.name", "y"}, {"1.tags.0", "p"}}));
    // A scalar document stores its value under the empty key.
    EXPECT_EQ(load("scalar.json"), (Map{{"", "42"}}));
}

TEST(ConfigFlatten, TomlValuesDatesAndKeyOrder) {
    // The TOML reader writes integers in decimal whatever their base or separators, drops the ".0"
    // from whole floats, and keeps dates and times as they were written.
    Map want = {
        {"", "empty key"},
        {"Alpha", "upper first"},
        {"zeta", "last"},
        // the quoted key "a.b" sits beside the keys under the table a.b
        {"a.b", "quoted dotted key"},
        {"a.b.c.0", "1"},
        {"a.b.c.1", "2"},
        {"a.b.flags.0", "true"},
        {"a.b.flags.1", "false"},
        {"floats.whole", "2"},
        {"floats.big", "100000000000000000000"},
        {"floats.tenth", "0.1"},
        {"floats.small", "0.00000015"},
        {"floats.neg", "-0.5"},
        {"floats.pinf", "inf"},
        {"floats.ninf", "-inf"},
        {"floats.nan", "NaN"},
        {"floats.negzero", "-0"},
        {"ints.hex", "255"},
        {"ints.oct", "15"},
        {"ints.bin", "5"},
        {"ints.sep", "1000"},
        {"ints.neg", "-17"},
        {"ints.plus", "3"},
        {"times.odt", "1979-05-27T07:32:00Z"},
        {"times.odt_space", "1979-05-27T07:32:00.999999-07:00"},
        {"times.odt_plus", "1979-05-27T07:32:00.5+05:30"},
        {"times.ldt", "1979-05-27T00:32:00.123"},
        {"times.ld", "1979-05-27"},
        {"times.lt", "07:32:00"},
        {"times.lt_frac", "00:00:01.0000005"},
        {"products.0.name", "hammer"},
        {"products.0.sku", "738594937"},
        {"products.2.name", "nail"},
        {"products.2.inline.x", "1"},
        {"products.2.inline.y.z", "deep"},
    };
    EXPECT_EQ(load("nested.toml"), want);
    // A TOML file with no keys stores nothing.
    EXPECT_EQ(load("empty.toml"), Map{});
}

TEST(ConfigFlatten, YamlScalarsKeysAndDocuments) {
    // When a YAML stream has several documents, later documents override earlier ones key by key.
    // Aliases are expanded into full copies under their own keys.
    Map want = {
        {"a", "2"},  // the second document overrides the first key by key
        {"kept", "from first"},
        {"server.port", "8080"},
        {"server.routes.0", "a"},
        {"server.routes.1", "b"},
        {"8080", "quoted key"},  // the plain 8080, true, ~, sequence and mapping keys are skipped
        {"real", "1.50"},
        {"exp", "1e3"},
        {"dot", ".5"},
        {"trail", "1."},
        {"pinf", ".inf"},
        {"ninf", "-.Inf"},
        {"nan", ".NaN"},
        {"hex", "31"},
        {"oct", "15"},
        {"plus", "5"},
        {"zeros", "007"},
        {"zeros_plain", "7"},
        {"neg_zero", "0"},
        {"huge", "99999999999999999999"},
        {"bools.0", "true"},
        {"bools.1", "true"},
        {"bools.2", "false"},
        {"bools.3", "yes"},  // YAML 1.1 words are plain strings in 1.2
        {"bools.4", "no"},
        {"bools.5", "on"},
        {"nulls.0", ""},
        {"nulls.1", ""},
        {"nulls.2", ""},
        {"nulls.3", ""},
        {"empty", ""},
        {"quoted.0", "true"},
        {"quoted.1", "1.50"},
        {"quoted.2", "null"},
        {"quoted.3", "~"},
        {"words", "plain text here"},
        {"colon_in_text", "a: b"},
        {"block", "line one\nline two\n"},
        {"folded", "folded text\n"},
        {"tagged_str", "12"},
        {"tagged_int", "16"},
        {"tagged_float", "1"},
        {"tagged_bool", "true"},
        // bad_int, bad_float, bad_bool do not satisfy their tags: nothing stored
        {"custom", "12"},
        {"nonspecific", "12"},
        {"anchor.host", "h"},
        {"anchor.port", "1"},
        {"alias.host", "h"},
        {"alias.port", "1"},
        {"list_alias.0.host", "h"},
        {"list_alias.0.port", "1"},
        {"nested_seq.0.0", "1"},
        {"nested_seq.0.1", "2"},
    };
    EXPECT_EQ(load("nested.yaml"), want);
    // A sequence of mappings gets its indexes between the parent key and the child keys.
    EXPECT_EQ(load("seq_of_maps.yaml"), (Map{{"top.0.name", "a"}, {"top.1.name", "b"}}));
    EXPECT_EQ(load("top_seq.yaml"), (Map{{"0.name", "a"}, {"1.name", "b"}}));
}

TEST(ConfigFlatten, EmptyDocuments) {
    // No document at all stores nothing; an empty document is a null scalar
    // at the top and stores the empty text under the empty key.
    EXPECT_EQ(load("empty.yaml"), Map{});
    EXPECT_EQ(load("comments.yaml"), Map{});
    EXPECT_EQ(load("empty_docs.yaml"), (Map{{"", ""}, {"x", "1"}}));
    EXPECT_EQ(load("empty.toml"), Map{});
}

// Each error's first field carries the fixture path, then ": ", then the reader's message with its
// position.
TEST(ConfigFlatten, RejectedDocuments) {
    struct Case {
        const char* name;
        zorv::ErrorKind kind;
        const char* message_part;
    } cases[] = {
        {"broken.json", zorv::ErrorKind::Serde, "line 1, column 9"},
        {"empty.json", zorv::ErrorKind::Serde, "unexpected end of input"},
        {"broken.toml", zorv::ErrorKind::TomlError, "line 1, column 5"},
        // the first document is valid, yet the stream contributes nothing
        {"broken_stream.yaml", zorv::ErrorKind::YamlError, "line 4, column 1"},
    };
    for (const auto& c : cases) {
        zorv::Config map;
        auto r = zorv::load_file(fixture(c.name), map);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        const std::string& text = r.error().field(0);
        EXPECT_NE(text.find(fixture(c.name).native() + ": "), std::string::npos) << text;
        EXPECT_NE(text.find(c.message_part), std::string::npos) << text;
    }
}

std::string repeat(std::string_view part, int n, std::string_view sep = "") {
    // Joins n copies of part with sep between them, none before the first. For example,
    // repeat("a", 3, ".") gives "a.a.a".
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += sep;
        out += part;
    }
    return out;
}

// Nine levels of nine aliases each: 9^9 nodes once expanded.
std::string alias_bomb() {
    std::string out = "a: &a [" + repeat("x", 9, ",") + "]\n";
    // Each later letter, from b to i, anchors a list of nine aliases to the letter before it, so
    // each level multiplies the expansion by nine.
    for (char c = 'b'; c <= 'i'; ++c)
        out += std::string(1, c) + ": &" + c + " [" + repeat(std::string("*") + char(c - 1), 9, ",") + "]\n";
    return out;
}

// Each must fail with its reader's error, at once and without a crash.
TEST(ConfigFlatten, HostileDocumentsAreRefused) {
    using zorv::ErrorKind;
    struct Case {
        const char* name;
        std::string text;
        ErrorKind kind;
        const char* message_part;
    } cases[] = {
        {"comma.yaml", ",", ErrorKind::YamlError, "line 1, column 1"},
        {"bomb.yaml", alias_bomb(), ErrorKind::YamlError, "aliases expand to more than 100000 nodes"},
        // six of the nine levels: half a million keys from 240 bytes
        {"small_bomb.yaml", alias_bomb().substr(0, alias_bomb().find("g:")), ErrorKind::YamlError,
         "aliases expand to more than 100000 nodes"},
        {"cycle.yaml", "a: &x [1, *x]\n", ErrorKind::YamlError, "recursive alias *x"},
        {"dangling.yaml", "a: *nowhere\n", ErrorKind::YamlError, "unknown anchor *nowhere"},
        {"deep.yaml", std::string(5000, '[') + std::string(5000, ']'), ErrorKind::YamlError, "nesting deeper than"},
        // each part alone is shallow enough; the alias puts one inside the other
        {"deep_alias.yaml", "a: &d " + std::string(600, '[') + std::string(600, ']') + "\nb: " +
                                std::string(600, '[') + "*d" + std::string(600, ']'),
         ErrorKind::YamlError, "nesting deeper than"},
        {"key.toml", repeat("a", 50000, ".") + " = 1\n", ErrorKind::TomlError, "line 1: nesting deeper than"},
        {"header.toml", "x = 1\n[" + repeat("a", 50000, ".") + "]\n", ErrorKind::TomlError,
         "line 2: nesting deeper than"},
        {"aot.toml", "[[" + repeat("'q'", 50000, ".") + "]]\n", ErrorKind::TomlError, "nesting deeper than"},
        {"inline.toml", "x = {" + repeat("a", 600, ".") + " = [{" + repeat("b", 600, ".") + " = 1}]}\n",
         ErrorKind::TomlError, "nesting deeper than"},
        {"under_header.toml", "[" + repeat("t", 600, ".") + "]\n" + repeat("k", 600, ".") + " = 1\n",
         ErrorKind::TomlError, "line 2: nesting deeper than"},
        {"deep.json", std::string(100000, '[') + std::string(100000, ']'), ErrorKind::Serde, "nesting deeper than"},
        // one 1 MB scalar aliased 70 times: few nodes, many bytes
        {"big_alias.yaml", "a: &a " + std::string(1 << 20, 'x') + "\nb: [" + repeat("*a", 70, ",") + "]\n",
         ErrorKind::YamlError, "aliases expand to more than 67108864 bytes"},
        // a 1 MB key above 500 elements: every leaf repeats the key
        {"wide.json", "{\"" + std::string(1 << 20, 'k') + "\": [" + repeat("0", 500, ",") + "]}", ErrorKind::Serde,
         "keys and values stored exceed 67108864 bytes"},
        {"wide.toml", std::string(1 << 20, 'k') + " = [" + repeat("0", 500, ",") + "]\n", ErrorKind::TomlError,
         "keys and values stored exceed 67108864 bytes"},
        {"wide.yaml", "? " + std::string(1 << 20, 'k') + "\n: [" + repeat("0", 500, ",") + "]\n", ErrorKind::YamlError,
         "keys and values stored exceed 67108864 bytes"},
        // a NUL ends nothing: what follows it is stray text like any other
        {"nul.json", std::string("{\"a\":1}\0 garbage {{{", 20), ErrorKind::Serde,
         "line 1, column 8: syntax error - unexpected control character U+0000 (NUL)"},
        {"nul_value.json", std::string("{\"a\":\0}", 7), ErrorKind::Serde, "line 1, column 6: syntax error - unexpected"},
        {"nul_string.json", std::string("{\"a\":\"x\0y\"}", 11), ErrorKind::Serde, "control character U+0000"},
        {"nul_line2.json", std::string("{\"a\":\n \"é\"}\0", 13), ErrorKind::Serde, "line 2, column 6"},
        {"nul.yaml", std::string("a: 1\0junk: [", 13), ErrorKind::YamlError,
         "line 1, column 5: control characters are not allowed"},
        {"nul.toml", std::string("a = 1\0junk = [", 14), ErrorKind::TomlError, "line 1, column 6"},
    };
    // Each hostile text is written to a file in a temporary directory and loaded through
    // load_file.
    zorv::testing::TempDir dir;
    for (const auto& c : cases) {
        zorv::Config map;
        auto r = load_text(dir, c.name, c.text, map);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_NE(r.error().field(0).find(c.message_part), std::string::npos) << r.error().field(0);
    }
}

// The bounds leave room for sane documents near them.
TEST(ConfigFlatten, DocumentsBelowTheBoundsLoad) {
    // A thousand aliases of one small mapping expand to a few thousand nodes, well under the
    // 100000-node limit.
    std::string sane_aliases = "base: &b {host: h, ports: [1, 2]}\n";
    for (int i = 0; i < 1000; ++i) sane_aliases += "s" + std::to_string(i) + ": *b\n";
    struct Case {
        const char* format;
        std::string text;
        std::string key, value;
    } cases[] = {
        {"yaml", sane_aliases, "s999.ports.1", "2"},
        {"yaml", std::string(900, '[') + "1" + std::string(900, ']'), repeat("0", 900, "."), "1"},
        {"toml", repeat("a", 900, ".") + " = 1\n", repeat("a", 900, "."), "1"},
        {"toml", "[" + repeat("t", 400, ".") + "]\n" + repeat("k", 400, ".") + " = 'x.y.z'\nf = [1.5, 2.5]\n",
         repeat("t", 400, ".") + "." + repeat("k", 400, "."), "x.y.z"},
        // brackets and dots inside strings do not count
        {"toml", "s = \"\"\"a.b.c.d\n[\"\"\"\nt = '''[[.'''\n", "t", "[[."},
        {"json", std::string(900, '[') + "\"]]]]\"" + std::string(900, ']'), repeat("0", 900, "."), "]]]]"},
    };
    for (const auto& c : cases) {
        zorv::Config map;
        std::string_view f = c.format;
        // Reads the text directly by format, without going through a file.
        auto r = f == "yaml"   ? zorv::flatten_yaml_text(c.text, map)
                 : f == "toml" ? zorv::flatten_toml_text(c.text, map)
                               : zorv::flatten_json_text(c.text, map);
        ASSERT_TRUE(r) << c.format << ": " << r.error();
        EXPECT_EQ(map.get(c.key), c.value) << c.format;
    }
}

// Columns count characters in every format, whichever JSON reader decides.
TEST(ConfigFlatten, ErrorColumnsCountCharacters) {
    struct Case {
        const char* name;
        std::string text;
        const char* where;
    } cases[] = {
        {"flow.json", "{\"a\": \"éé\" x}", "line 1, column 12"},
        {"flow.yaml", "{\"a\": \"éé\" x}", "line 1, column 12"},
        {"lines.json", "{\n \"é\": 1,\n \"b\": é}", "line 3, column 7"},
        {"wide.json", "[\"😀😀\", \"€\"] x", "line 1, column 13"},
    };
    zorv::testing::TempDir dir;
    for (const auto& c : cases) {
        zorv::Config map;
        auto r = load_text(dir, c.name, c.text, map);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().field(0).find(c.where), std::string::npos) << r.error().field(0);
    }
}

// The fast JSON reader stores what the reference reader would: keys in byte
// order, the last of duplicate keys, numbers by the JSON text rule, and what
// it cannot read itself (integers past 64 bits) through the reference reader.
TEST(ConfigFlatten, JsonReadersAgree) {
    struct Case {
        std::string text;
        Map want;
    } cases[] = {
        {R"({"b": 1, "a": {"x": 1}, "a": {"y": 2}, "c": [true, null]})",
         {{"a.y", "2"}, {"b", "1"}, {"c.0", "true"}, {"c.1", ""}}},
        {R"({"z": {"b": "\u00e9\n", "a": "\u0000"}, "a.b": 3, "a": {"b": 4}})",
         {{"a.b", "3"}, {"z.a", std::string(1, '\0')}, {"z.b", "é\n"}}},
        {R"({"n": 123456789012345678901234567890, "m": -0, "f": -0.0, "u": 1e-400, "e": 1E2})",
         {{"e", "100.0"}, {"f", "-0.0"}, {"m", "0"}, {"n", "1.2345678901234568e+29"}, {"u", "0.0"}}},
        {"\xEF\xBB\xBF {\"bom\": 1}", {{"bom", "1"}}},
        // keys in several ascending runs, repeated across them, alike in their first eight bytes
        {R"({"k2": 1, "k10": 2, "k1": 3, "k2": 4, "k0": 5, "k10": 6, "k1": 7, "settings_b": 8, "settings_a": 9,
             "settings_b": 10, "settings": 11, "k3": [{"z": 1, "y": 2, "y": 3}]})",
         {{"k0", "5"}, {"k1", "7"}, {"k10", "6"}, {"k2", "4"}, {"k3.0.y", "3"}, {"k3.0.z", "1"}, {"settings", "11"},
          {"settings_a", "9"}, {"settings_b", "10"}}},
        // keys of every length up to nine bytes, differing in their last byte
        {R"({"abcdefgh": 1, "abcdefg": 2, "abcdeg": 3, "abce": 4, "abcdef": 5, "ab": 6, "abcd": 7, "abcdefh": 8,
             "abcdf": 9, "abcde": 10, "abd": 11, "a": 12, "abc": 13, "abcdefgi": 14, "b": 15, "abcdefgha": 16})",
         {{"a", "12"}, {"ab", "6"}, {"abc", "13"}, {"abcd", "7"}, {"abcde", "10"}, {"abcdef", "5"}, {"abcdefg", "2"},
          {"abcdefgh", "1"}, {"abcdefgha", "16"}, {"abcdefgi", "14"}, {"abcdefh", "8"}, {"abcdeg", "3"},
          {"abcdf", "9"}, {"abce", "4"}, {"abd", "11"}, {"b", "15"}}},
        {std::string(1000, '[') + "1" + std::string(1000, ']'), {{repeat("0", 1000, "."), "1"}}},
    };
    // Each case is checked twice: against the expected map, and for matching entry order against
    // the reference reader.
    for (const auto& c : cases) {
        zorv::Config map;
        auto r = zorv::flatten_json_text(c.text, map);
        ASSERT_TRUE(r) << c.text.substr(0, 60) << ": " << r.error();
        EXPECT_EQ(sorted(map), c.want) << c.text.substr(0, 60);
        zorv::Config reference;
        ASSERT_TRUE(zorv::flatten_json_text_reference(c.text, reference));
        EXPECT_EQ(in_order(map), in_order(reference)) << c.text.substr(0, 60);
    }
    // 1000 levels load (the last case above), while 1001 are refused with this exact message.
    zorv::Config map;
    auto r = zorv::flatten_json_text(std::string(1001, '[') + std::string(1001, ']'), map);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "nesting deeper than 1000 levels");
}

// Numbers the fast reader writes itself (short decimals) read as the
// reference reader writes them; so does a text parsed where it lies.
TEST(ConfigFlatten, JsonReadersAgreeOnNumbers) {
    // A fixed seed makes the generated text the same on every run.
    std::mt19937_64 rng(30);
    std::string text = "[0.1, -0.5, 1.0, 1e-4, 0.0001, 0.00009999, 99999999999999.9, 999999999999999.0, 1e15, "
                       "123456789012345.6, 0.30000000000000004, 1.5e300, 5e-324, -2.25e-7, 12.375, 100.125, "
                       "0.000123, 7.00000001, 4503599627370497.5, 1e22, 18446744073709551615, -1, "
                       "9999999.99999999, 10000000.125, 12345678.5, 0.00010000001, -9223372036854775808";
    char buf[64];
    for (int i = 0; i < 4000; ++i) {
        double v;
        if (i % 2) {
            // a decimal of up to 16 digits, up to 9 of them after the point
            const uint64_t digits = rng() % 10'000'000'000'000'000ull >> (rng() % 50);
            v = static_cast<double>(digits) / std::pow(10.0, static_cast<int>(rng() % 10));
        } else {
            // Random bit patterns are reinterpreted as doubles. Infinities and NaN are skipped
            // because JSON cannot write them.
            uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof v);
            if (!std::isfinite(v)) continue;
        }
        if (rng() % 2) v = -v;
        text += ", ";
        // to_chars writes the shortest text that reads back as the same double.
        text.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    }
    text += "]";
    zorv::Config fast, padded, reference;
    ASSERT_TRUE(zorv::flatten_json_text(text, fast));
    // The padded reader gets a view of the text's length followed by kJsonPadding bytes it may
    // read past the end.
    const std::string room = text + std::string(zorv::kJsonPadding, 'x');
    ASSERT_TRUE(zorv::flatten_json_padded(std::string_view(room).substr(0, text.size()), padded));
    ASSERT_TRUE(zorv::flatten_json_text_reference(text, reference));
    EXPECT_EQ(in_order(fast), in_order(reference));
    EXPECT_EQ(in_order(padded), in_order(reference));
    // Item 3 is the text "1e-4" and is stored as "0.0001"; item 14 is "12.375".
    EXPECT_EQ(fast.get("3"), "0.0001");
    EXPECT_EQ(fast.get("14"), "12.375");
}

// A byte-order mark may open any document.
TEST(ConfigFlatten, ByteOrderMarkOpensAnyFormat) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"bom.yaml", bom + "a: 1\nb:\n  c: 2\n"},
        {"bom_doc.yaml", bom + "---\na: 1\nb: {c: 2}\n"},
        {"bom.toml", bom + "a = 1\n[b]\nc = 2\n"},
        {"bom.json", bom + "{\"a\": 1,\n \"b\": {\"c\": 2}}"},
    };
    zorv::testing::TempDir dir;
    for (const auto& c : cases) {
        zorv::Config map;
        auto r = load_text(dir, c.name, c.text, map);
        ASSERT_TRUE(r) << c.name << ": " << r.error().display();
        // Every format must yield the same two entries once the mark is skipped.
        EXPECT_EQ(sorted(map), (Map{{"a", "1"}, {"b.c", "2"}})) << c.name;
    }
}

TEST(ConfigFlatten, StaticFlattenersTakeAPrefix) {
    zorv::Config map;
    // The static flatteners take an already-parsed document and put the prefix and a '.' before
    // every key.
    zorv::flatten_json_static(nlohmann::json::parse(R"({"x": [1, {"y": null}]})"), "p", map);
    // A TOML local date is stored as its text.
    zorv::flatten_toml_static(toml::parse("t = 2021-01-02"), "q", map);
    auto yaml = zorv::parse_yaml_stream("k: v");
    ASSERT_TRUE(yaml);
    // The YAML flattener takes the whole stream together with one of its documents.
    zorv::flatten_yaml_static({*yaml, yaml->documents.at(0)}, "r", map);
    // With an empty prefix, a scalar is stored under the empty key.
    zorv::flatten_json_static(nlohmann::json("top"), "", map);
    EXPECT_EQ(sorted(map),
              (Map{{"p.x.0", "1"}, {"p.x.1.y", ""}, {"q.t", "2021-01-02"}, {"r.k", "v"}, {"", "top"}}));
}

}  // namespace
