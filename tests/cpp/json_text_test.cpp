/*
 * Checks the JSON text routines: string quoting against nlohmann::json, replacement of invalid
 * UTF-8, shortest round-trip formatting of doubles, pretty printing, and parse limits. A
 * randomised test then compares the string routines against a byte-at-a-time reference quoter
 * (old_path) on thousands of generated strings. It also checks encoding, appending and decoding,
 * and whether damaged documents are accepted the same way as by nlohmann's parser. A final test
 * places one special byte at every offset to check find_special's returned position and its
 * high-byte flag.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "cache/json_text.hpp"
#include "core/text.hpp"
#include "core/json_text.hpp"

using zorv::json_text::append_string;
using zorv::json_text::format_double;

namespace {

// Returns the quoted form, surrounding double quotes included, by appending to an empty string.
std::string json_quoted(std::string_view s) {
    std::string out;
    append_string(out, s);
    return out;
}

}  // namespace

// The explicit length keeps the embedded NUL and the bytes after it, which a plain C-string
// constructor would cut off.
TEST(JsonText, StringsMatchTheLibrary) {
    const std::string cases[] = {
        "",
        "plain",
        "quote \" and backslash \\",
        "slash / and del \x7F",
        std::string("nul \0 bell \a bs \b ff \f nl \n cr \r tab \t esc \x1B unit \x1F", 43),
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    };
    for (const auto& s : cases) EXPECT_EQ(json_quoted(s), nlohmann::json(s).dump()) << s;
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
    // Each byte that cannot start a valid sequence gets one replacement character. The surrogate
    // case gives three: 0xED rejects a second byte above 0x9F, and each lone continuation byte
    // after it is rejected too.
    EXPECT_EQ(json_quoted("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\"");
    EXPECT_EQ(json_quoted("\xC3"), "\"\xEF\xBF\xBD\"");            // truncated sequence
    EXPECT_EQ(json_quoted("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");  // surrogate
    EXPECT_FALSE(zorv::text::valid_utf8("\xC0\xAF"));  // overlong
    EXPECT_TRUE(zorv::text::valid_utf8("\xF4\x8F\xBF\xBF"));
}

// Values from 1e-5 up to 1e15 are written in plain decimal and others with an exponent. Whole
// values keep a ".0", and negative zero keeps its sign.
TEST(JsonText, ShortestRoundTripFloats) {
    const std::pair<double, const char*> cases[] = {
        {1.5e-7, "1.5e-7"},   {1e-6, "1e-6"},       {1e-5, "0.00001"},   {1.5e-5, "0.000015"},
        {0.1, "0.1"},         {1.0, "1.0"},          {-2.5, "-2.5"},      {123.456, "123.456"},
        {1e15, "1000000000000000.0"},                {1e16, "1e+16"},     {1.2345e20, "1.2345e+20"},
        {0.0, "0.0"},         {-0.0, "-0.0"},        {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (auto [d, text] : cases) {
        EXPECT_EQ(format_double(d), text);
        // strtod of the text must give back the exact same double, so the shortest form loses
        // nothing.
        EXPECT_EQ(std::strtod(format_double(d).c_str(), nullptr), d) << text;
    }
    // NaN has no JSON number form and is written as null.
    EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(JsonText, PrettyLayout) {
    auto v = zorv::json_text::parse(R"({"b": [1, 2.50, {"x": null}], "a": {}, "c": [], "d": "t\u00e9"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(*zorv::json_text::pretty(*v),
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    2.5,\n"
              "    {\n"
              "      \"x\": null\n"
              "    }\n"
              "  ],\n"
              "  \"c\": [],\n"
              "  \"d\": \"t\xC3\xA9\"\n"
              "}");
}

TEST(JsonText, ParseKeepsLastDuplicateAndLimitsDepth) {
    EXPECT_EQ((*zorv::json_text::parse(R"({"a":1,"a":2})"))["a"], 2);
    // Builds n opening brackets followed by n closing ones, so the nesting depth is exactly n.
    auto nested = [](int n) { return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']'); };
    // Exactly kMaxDepth levels must parse and print. 100000 levels must be refused with an error
    // rather than overflowing.
    auto ok = zorv::json_text::parse(nested(zorv::json_text::kMaxDepth));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(zorv::json_text::pretty(*ok));
    EXPECT_FALSE(zorv::json_text::parse(nested(100000)));
    auto bad = zorv::json_text::parse("{\"a\": }");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().field(0).find("syntax error"), std::string::npos);
}

// --- The vectorised string paths against the byte-at-a-time ones they replaced ---

namespace old_path {

// Returns the byte length of the valid UTF-8 sequence starting at i, or 0 if it is invalid. Lead
// bytes below 0xC2 and above 0xF4 are refused outright.
size_t utf8_len(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < s.size() && at(k) >= lo && at(k) <= hi;
    };
    unsigned b = at(i);
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        // The second byte's range is narrowed to refuse overlong forms after 0xE0 and surrogates
        // after 0xED.
        unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        // In the same way, 0xF0 refuses overlong forms and 0xF4 refuses values beyond the highest
        // code point.
        unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

// Reference quoter. An invalid byte emits the replacement character and advances by one byte, so
// decoding resynchronises on the next byte. 0x7F passes through unescaped.
std::string quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = utf8_len(s, i);
            out += n == 0 ? std::string("\xEF\xBF\xBD") : std::string(s.substr(i, n));
            i += n == 0 ? 1 : n;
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
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out + "\"";
}

}  // namespace old_path

namespace {

// Random text built from the pieces that matter to an escaper: plain ASCII,
// every control, quotes, backslashes, 2-, 3- and 4-byte characters (U+2028
// among them) and, when `broken`, bytes that are not UTF-8. Lengths cross the
// 16-, 32- and 64-byte vector edges.
std::string random_text(std::mt19937& rng, bool broken) {
    static const char* const kPieces[] = {"a", "Z", " ", "/", "\x7f", "\"", "\\", "\n", "\t", "\x01", "\x1f",
                                          "\xc3\xa9", "\xe2\x80\xa8", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
                                          "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"};
    static const char* const kBroken[] = {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\x80", "\xe2\x82"};
    std::uniform_int_distribution<int> len_dist(0, 200), pick(0, 99);
    std::string s;
    // Usually 0 to 200 bytes, but in 5 of 100 draws up to 8000. Multi-byte pieces can push the
    // final length slightly past len.
    int len = len_dist(rng) * (pick(rng) < 5 ? 40 : 1);
    // Drawn once per string, so some strings are nearly all plain letters and others mostly
    // pieces.
    int plain_run = pick(rng);  // chance of a plain byte, so runs come long and short
    while (static_cast<int>(s.size()) < len) {
        int r = pick(rng);
        if (r < plain_run) {
            s += static_cast<char>('a' + r % 26);
        } else if (broken && r % 17 == 0) {
            s += kBroken[static_cast<size_t>(r) % std::size(kBroken)];
        } else {
            s += kPieces[static_cast<size_t>(pick(rng)) % std::size(kPieces)];
            // 3 of 100 pieces are followed by a random control byte below 0x20.
            if (pick(rng) < 3) s += std::string(1, static_cast<char>(pick(rng) % 0x20));
        }
    }
    return s;
}

}  // namespace

TEST(JsonText, VectorisedPathsMatchTheBytewiseOnes) {
    // A fixed seed makes every failure reproducible from its index n.
    std::mt19937 rng(20261213);
    for (int n = 0; n < 20000; ++n) {
        // Every third string may contain invalid bytes. The others consist only of valid pieces.
        const bool broken = n % 3 == 0;
        const std::string s = random_text(rng, broken);
        const std::string want = old_path::quoted(s);
        ASSERT_EQ(json_quoted(s), want) << n;
        const bool valid = zorv::text::valid_utf8(s);
        auto enc = zorv::cache::encode_json_string(s);
        // encode_json_string gives a value only for valid UTF-8, so the checks after this point
        // run only on valid input.
        ASSERT_EQ(enc.has_value(), valid) << n;
        if (!valid) continue;
        ASSERT_EQ(*enc, want) << n;
        std::string appended = "prefix";
        zorv::json_text::append_utf8_string(appended, s);
        ASSERT_EQ(appended, "prefix" + want) << n;
        // Decoding the quoted form must give back the original bytes exactly.
        auto dec = zorv::cache::decode_json_string(want);
        ASSERT_TRUE(dec) << n;
        ASSERT_EQ(*dec, s) << n;
        std::string scratch;
        auto lit = zorv::cache::decode_json_literal(want, scratch);
        ASSERT_TRUE(lit) << n;
        EXPECT_EQ(lit->text, s) << n;
        // The ascii flag must be true exactly when no byte has its high bit set.
        EXPECT_EQ(lit->ascii, std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; })) << n;
        // A damaged document: the reader's verdict must not change.
        std::string doc = want;
        // The quoted text is at least two bytes long, so the range starts at zero and never
        // underflows.
        std::uniform_int_distribution<size_t> where(0, doc.size() - 1);
        static const char kDamage[] = {'"', '\\', '\x01', 'u', '\xff', ' '};
        doc.insert(where(rng), 1, kDamage[static_cast<size_t>(n) % std::size(kDamage)]);
        std::optional<std::string> reader;
        try {
            // nlohmann's parser is the reference. A thrown parse or type error leaves `reader`
            // empty, meaning the document is rejected.
            reader = nlohmann::json::parse(doc).get<std::string>();
        } catch (const nlohmann::json::exception&) {
        }
        auto got = zorv::cache::decode_json_string(doc);
        ASSERT_EQ(got.has_value(), reader.has_value()) << doc;
        if (got) ASSERT_EQ(*got, *reader) << doc;
    }
}

// find_special must return the offset of the first quote, backslash or control byte, or the
// string's length when there is none, as in the at == len case. It must also set `high` only if a
// byte with its high bit set comes before that offset.
TEST(JsonText, FindSpecialAtEveryOffset) {
    // One special byte at each place of a long plain run, with non-ASCII
    // before or after it: the offset and the flag must be exact.
    for (size_t len : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 130u, 300u}) {
        for (size_t at = 0; at <= len; ++at) {
            for (char special : {'"', '\\', '\x00', '\x1f'}) {
                std::string s(len, 'x');
                if (at < len) s[at] = special;
                bool high = false;
                EXPECT_EQ(zorv::json_text::find_special(s, high), at) << len << " " << at;
                EXPECT_FALSE(high);
                if (at + 1 < len) {
                    // A high byte right after the stop is never scanned, so the flag must stay
                    // false.
                    s[at + 1] = '\xc3';  // after the stop: not passed over
                    high = false;
                    zorv::json_text::find_special(s, high);
                    EXPECT_FALSE(high) << len << " " << at;
                }
                if (at > 0) {
                    // A high byte right before the stop is scanned on the way, so the flag must be
                    // set.
                    s[at - 1] = '\xa9';  // before the stop: passed over
                    high = false;
                    zorv::json_text::find_special(s, high);
                    EXPECT_TRUE(high) << len << " " << at;
                }
            }
        }
    }
}
