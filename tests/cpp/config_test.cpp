// Typed reads of the configuration map and the texts written for numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/manager.hpp"
#include "config/text.hpp"
#include "core/text.hpp"

namespace {

using zorv::Config;

constexpr double kInf = std::numeric_limits<double>::infinity();
// This is 18446744073709551615, the largest value the unsigned reads must accept.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Builds a one-entry map under "k", so each table row is read through the same key.
Config with(const std::string& value) {
    Config c;
    c.set("k", value);
    return c;
}

TEST(ConfigTypedReads, Bool) {
    // Accepted words are yes/true/1/on and no/false/0/off in any letter case. Unicode white space,
    // but not zero-width space, may surround them. Anything else, including white space inside the
    // word or trailing non-space letters, gives nullopt.
    struct Case {
        const char* text;
        std::optional<bool> want;
    } cases[] = {
        {" yes ", true},   {"TRUE", true},      {"1", true},          {"On", true},
        {"Off", false},    {"no", false},       {"0", false},         {"FaLsE", false},
        {"\t\n true \r", true},
        // Unicode white space: NBSP, ideographic space, line separator, NEL
        {"\u00a0on\u3000", true}, {"\u2028false\u0085", false}, {"\u1680\u205f1\u202f\u200a", true},
        {"\u200bon", std::nullopt},  // zero-width space is not white space
        {"y", std::nullopt},  {"n", std::nullopt},      {"2", std::nullopt},  {"enabled", std::nullopt},
        {"", std::nullopt},   {"   ", std::nullopt},    {"o n", std::nullopt}, {"truee", std::nullopt},
        {"\u0130", std::nullopt},
        // a multi-byte letter after white space is no white space itself
        {"off  \u00e9", std::nullopt}, {"1  \u00e9", std::nullopt}, {"on \u00a0\u00e9", std::nullopt},
        {"1 \u3042", std::nullopt}, {"0\t\U0001F600", std::nullopt}, {"yes\u00a0\u00a0", true},
    };
    // Each failing case prints its text in quotes, so white space in it stays visible.
    for (const auto& c : cases) EXPECT_EQ(with(c.text).get_bool("k"), c.want) << '"' << c.text << '"';
}

// An optional "+", leading zeros and surrounding white space are accepted. Values above 2^64-1
// fail instead of wrapping, and any minus sign fails, even "-0". Only ASCII decimal digits count.
TEST(ConfigTypedReads, UnsignedWithSignAndRange) {
    struct Case {
        const char* text;
        std::optional<uint64_t> want;
    } cases[] = {
        {"+42", 42},
        {" 7 ", 7},
        {"007", 7},
        {"0", 0},
        {"\u20281\u2029", 1},
        {"18446744073709551615", kMaxU64},
        {"+18446744073709551615", kMaxU64},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"1_000", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
        {"\u0661", std::nullopt},  // Arabic-Indic digit one
        {"1  \u00e9", std::nullopt},
        {"12 \u3042", std::nullopt},
    };
    // get_usize is checked against the same 64-bit expectations as get_u64.
    for (const auto& c : cases) {
        EXPECT_EQ(with(c.text).get_u64("k"), c.want) << '"' << c.text << '"';
        EXPECT_EQ(with(c.text).get_usize("k"), c.want) << '"' << c.text << '"';
    }
}

// Overflow gives a signed infinity, not a failure, and underflow gives zero. "1." and ".5" are
// valid, as are the words inf and infinity. Hex, commas, digit separators, and exponents with no
// digits are rejected.
TEST(ConfigTypedReads, Double) {
    struct Case {
        const char* text;
        std::optional<double> want;
    } cases[] = {
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"+1E+400", kInf},
        {"0.000001e99999999999999999999", kInf},
        {"1e-400", 0.0},
        {"0e999999", 0.0},
        {".5", 0.5},
        {"1.", 1.0},
        {"+1.5", 1.5},
        {"-2.5e-3", -2.5e-3},
        {" 2.5 ", 2.5},
        {"007.50", 7.5},
        {"0.1", 0.1},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"INF", kInf},
        {"-Infinity", -kInf},
        {"infinity", kInf},
        {"1,5", std::nullopt},
        {"0x1p3", std::nullopt},
        {"0x10", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {".e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"1_000.0", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infin", std::nullopt},
        {"+-1", std::nullopt},
        {"", std::nullopt},
        {"1.5x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(with(c.text).get_f64("k"), c.want) << '"' << c.text << '"';

    // NaN never compares equal to itself, so it is checked with isnan rather than through the
    // table.
    auto nan = with("NaN").get_f64("k");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
    auto neg_nan = with(" -nan ").get_f64("k");
    ASSERT_TRUE(neg_nan);
    EXPECT_TRUE(std::isnan(*neg_nan));
    // -1e-400 underflows to -0.0, which compares equal to 0.0, so signbit checks that the sign
    // survives.
    auto tiny = with("-1e-400").get_f64("k");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(*tiny, 0.0);
    EXPECT_TRUE(std::signbit(*tiny));
    // 4.9406564584124654e-324 must give the smallest subnormal double, not round to zero.
    EXPECT_EQ(with("4.9406564584124654e-324").get_f64("k"), std::numeric_limits<double>::denorm_min());
}

// The text is rounded to float. 3.4028235e38 lands on the largest float, while 3.4028236e38 is
// expected to overflow to infinity.
TEST(ConfigTypedReads, Float) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* text;
        std::optional<float> want;
    } cases[] = {
        {"1e39", inf},
        {"-1e39", -inf},
        {"3.4028235e38", std::numeric_limits<float>::max()},
        {"3.4028236e38", inf},
        {"1e-50", 0.0f},
        {"0.1", 0.1f},
        {" .25 ", 0.25f},
        {"1e38", 1e38f},
        {"abc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(with(c.text).get_f32("k"), c.want) << '"' << c.text << '"';
}

// Copies share their entries until one of them changes.
TEST(ConfigMap, CopiesAreIndependent) {
    // b changes k and c adds a key, while a keeps its own value. The final sizes are a {k, other}
    // = 2, b {k} = 1 and c {k, new} = 2.
    Config a;
    a.set("k", "1");
    Config b = a, c = a;
    b.set("k", "2");
    c.set("new", "x");
    a.set("other", "y");
    EXPECT_EQ(a.get("k"), "1");
    EXPECT_EQ(b.get("k"), "2");
    EXPECT_EQ(c.get("k"), "1");
    EXPECT_EQ(a.get("new"), std::nullopt);
    EXPECT_EQ(b.get("other"), std::nullopt);
    EXPECT_EQ((std::vector<size_t>{a.len(), b.len(), c.len()}), (std::vector<size_t>{2, 1, 2}));
    // Values replaced again and again: the map compacts itself on the way,
    // and a text taken from the map itself may be stored back.
    Config big;
    big.set("keep", "me");
    // 3000 replacements of a 1024-byte value replace about 3 MiB of text under one key. The last
    // value uses 2999 % 26 = 9, i.e. 'j'.
    for (int i = 0; i < 3000; ++i) big.set("k", std::string(1024, static_cast<char>('a' + i % 26)));
    EXPECT_EQ(big.get("k"), std::string(1024, static_cast<char>('a' + 2999 % 26)));
    EXPECT_EQ(big.get("keep"), "me");
    // entries()[0].second refers to "me" inside the map's own storage, while set() may compact
    // that storage. The keys end as keep, k, k0, k1 and k2, five in all, with k0 to k2 holding
    // "me".
    for (int i = 0; i < 2000; ++i) big.set("k" + std::to_string(i % 3), big.entries()[0].second);
    EXPECT_EQ(big.get("k2"), "me");
    EXPECT_EQ(big.len(), 5u);
    // A large map is copied afresh only once replaced texts outweigh the
    // live ones, not after every MiB replaced.
    Config wide;
    // 4096 values of 1 KiB give about 4 MiB of live text, and 2048 replacements add only about 2
    // MiB. Replaced text never outweighs live text, so the entry array must stay where it is.
    for (int i = 0; i < 4096; ++i) wide.set("w" + std::to_string(i), std::string(1024, 'w'));
    const Config::Entry* before = wide.entries().data();
    for (int i = 0; i < 2048; ++i) wide.set("w0", std::string(1024, static_cast<char>('a' + i % 26)));
    EXPECT_EQ(wide.entries().data(), before);
    EXPECT_EQ(wide.get("w0"), std::string(1024, static_cast<char>('a' + 2047 % 26)));
    // Setting a key in a copy of an empty map must leave the original with no entries.
    Config empty, copy = empty;
    copy.set("z", "1");
    EXPECT_EQ(empty.len(), 0u);
    EXPECT_EQ(empty.entries().size(), 0u);
}

// A batch stores what the same set() calls would, in the same order: keys
// added again (within the batch, or already in the map) keep their first
// place and take the last value, also past the room reserved.
TEST(ConfigMap, BatchStoresWhatSetWould) {
    // The fixed seed makes the keys repeatable. Runs cover 0, 3 and 40 keys set beforehand and 0,
    // 10 and 500 entries reserved. 300 batch adds draw from 120 names, so there are repeats, and
    // the count can run past the reservation.
    std::mt19937 rng(7);
    for (size_t before : {0, 3, 40}) {
        for (size_t reserved : {0, 10, 500}) {
            zorv::Config batched, plain;
            auto add = [&](const std::string& k, const std::string& v, zorv::Config::Batch* b) {
                plain.set(k, v);
                // plain always uses set(), so it is the reference the batched map must match.
                if (b) b->add(k, v); else batched.set(k, v);
            };
            for (size_t i = 0; i < before; ++i) add("k" + std::to_string(rng() % 60), "old" + std::to_string(i), nullptr);
            batched.reserve(batched.len() + reserved);
            {
                // The batch lives only inside this block, so it has ended before batched is
                // compared.
                zorv::Config::Batch b(batched);
                for (int i = 0; i < 300; ++i) {
                    // Every 50th key is the empty string and every 7th value is empty, so empty
                    // keys and values also go through the batch.
                    std::string key = i % 50 == 0 ? "" : "k" + std::to_string(rng() % 120);
                    add(key, i % 7 ? "v" + std::to_string(i) : "", &b);
                }
            }
            ASSERT_EQ(batched.len(), plain.len());
            EXPECT_EQ(batched.keys(), plain.keys());
            EXPECT_EQ(batched.values(), plain.values());
            for (const auto& k : plain.keys()) EXPECT_EQ(batched.get(k), plain.get(k)) << k;
            // Keys only go up to k119, so k999 must be absent. The set() below checks that the map
            // still takes single writes after a batch.
            EXPECT_FALSE(batched.contains("k999"));
            batched.set("k1", "after");
            EXPECT_EQ(batched.get("k1"), "after");
        }
    }
}

// A large map let go leaves its memory to the next large batch, on whatever
// thread: the new map holds what it was given and nothing of the old one.
TEST(ConfigMap, LargeMapsMadeAndDroppedHoldOnlyTheirOwn) {
    // Each round builds a 4000-entry map in a batch, keeps a copy, and drops the original. It then
    // batches a new map whose memory may come from the dropped one, and checks that none of the
    // old entries shows up in it.
    auto rounds = [](int seed) {
        for (int round = 0; round < 20; ++round) {
            const std::string tag = std::to_string(seed) + "." + std::to_string(round);
            std::optional<Config> old(std::in_place);
            {
                Config::Batch b(*old);
                b.reserve(4000, 0);
                for (int i = 0; i < 4000; ++i) b.add("old." + std::to_string(i), std::string(40, 'o'));
            }
            // Because the copy shares the entries, "old.3999" must still read back after the
            // original is reset.
            Config kept = *old;  // a copy shares the old entries, so they stay
            old.reset();
            Config fresh;
            {
                Config::Batch b(fresh);
                b.reserve(3000, 64);
                // i % 2000 names new.0 to new.1999, and i = 2000 to 2999 write new.0 to new.999
                // again. So new.5 must hold tag/2005 and new.1500 must hold tag/1500.
                for (int i = 0; i < 3000; ++i) b.add("new." + std::to_string(i % 2000), tag + "/" + std::to_string(i));
            }
            ASSERT_EQ(fresh.len(), 2000u);
            EXPECT_FALSE(fresh.contains("old.1"));
            for (int i = 0; i < 2000; ++i) {
                const std::string want = tag + "/" + std::to_string(i < 1000 ? i + 2000 : i);
                ASSERT_EQ(fresh.get("new." + std::to_string(i)), want) << i;
            }
            EXPECT_EQ(kept.len(), 4000u);
            EXPECT_EQ(kept.get("old.3999"), std::string(40, 'o'));
        }
    };
    // One run goes on this thread first, then three run in parallel. The seeds give each its own
    // tag, so values mixed up between threads would not match.
    rounds(0);
    std::vector<std::thread> threads;
    for (int t = 1; t <= 3; ++t) threads.emplace_back(rounds, t);
    for (auto& t : threads) t.join();
}

// A missing key gives nullopt for the raw read and every typed read. Keys are case-sensitive, the
// empty key is a valid key, and setting an existing key replaces its value without adding an
// entry.
TEST(ConfigMap, MissingKeysAndRawValues) {
    Config c;
    EXPECT_EQ(c.len(), 0u);
    EXPECT_TRUE(c.keys().empty());
    EXPECT_EQ(c.get("x"), std::nullopt);
    EXPECT_EQ(c.get_bool("x"), std::nullopt);
    EXPECT_EQ(c.get_u64("x"), std::nullopt);
    EXPECT_EQ(c.get_f32("x"), std::nullopt);
    EXPECT_EQ(c.get_f64("x"), std::nullopt);

    c.set("log.level", " debug ");
    EXPECT_EQ(c.get("log.level"), " debug ");  // stored and read back untrimmed
    c.set("Key", "1");
    EXPECT_EQ(c.get("key"), std::nullopt);
    EXPECT_TRUE(c.contains("Key"));
    c.set("Key", "2");
    // The two entries are "log.level" and "Key", since the second set of "Key" replaced the first
    // value.
    EXPECT_EQ(c.len(), 2u);
    EXPECT_EQ(c.get_u64("Key"), 2u);
    c.set("", "empty");
    EXPECT_EQ(c.get(""), "empty");

    auto keys = c.keys();
    auto values = c.values();
    ASSERT_EQ(keys.size(), values.size());
    // keys() and values() line up index by index.
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(c.get(keys[i]), values[i]);
}

// The output always reads back as a float: whole numbers keep ".0". Plain decimals are used from
// 1e-5 to 1e15, and an exponent outside that range, with "+" for positive exponents. Digits are
// the shortest that round-trip, as in 0.30000000000000004.
TEST(ConfigText, JsonFloatText) {
    struct Case {
        double value;
        const char* want;
    } cases[] = {
        {0.0, "0.0"},           {-0.0, "-0.0"},     {2.0, "2.0"},
        {1.5, "1.5"},           {100.0, "100.0"},   {0.00015, "0.00015"},
        {1e-5, "0.00001"},      {1e-6, "1e-6"},     {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},               {1e16, "1e+16"},
        {1.25e16, "1.25e+16"},  {-2.5e-300, "-2.5e-300"},
        {0.1 + 0.2, "0.30000000000000004"},         {123456.789, "123456.789"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(zorv::text::json_float(c.value), c.want) << c.value;
}

// No exponent is ever written and whole numbers have no ".0", so 1e20 prints all its digits.
// Infinities keep their sign, and NaN is "NaN" whatever its sign bit.
TEST(ConfigText, PlainFloatText) {
    struct Case {
        double value;
        const char* want;
    } cases[] = {
        {2.0, "2"},
        {1e20, "100000000000000000000"},
        {0.1, "0.1"},
        {1.5e-7, "0.00000015"},
        {-0.5, "-0.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {123.456, "123.456"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {std::nan(""), "NaN"},
        {-std::nan(""), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(zorv::text::plain_float(c.value), c.want) << c.value;
}

// Beside malformed bytes, the checks reject overlong forms, UTF-16 surrogates and code points past
// U+10FFFF. Long ASCII inputs exercise the multi-byte scan, and the final case hides a stray
// continuation byte after 15 ASCII bytes.
TEST(ConfigText, Utf8Validation) {
    EXPECT_TRUE(zorv::text::valid_utf8(""));
    EXPECT_TRUE(zorv::text::valid_utf8("plain ascii text that is longer than eight bytes"));
    EXPECT_TRUE(zorv::text::valid_utf8("h\xc3\xa9llo \xe2\x80\xa8 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(zorv::text::valid_utf8("\xff"));
    EXPECT_FALSE(zorv::text::valid_utf8("abc\xc3"));                 // truncated
    EXPECT_FALSE(zorv::text::valid_utf8("\xc0\xaf"));                // overlong
    EXPECT_FALSE(zorv::text::valid_utf8("\xe0\x80\xaf"));            // overlong
    EXPECT_FALSE(zorv::text::valid_utf8("\xed\xa0\x80"));            // surrogate
    EXPECT_FALSE(zorv::text::valid_utf8("\xf4\x90\x80\x80"));        // beyond U+10FFFF
    EXPECT_FALSE(zorv::text::valid_utf8("aaaaaaaaaaaaaaa\x80"));     // stray continuation after the fast path
}

// The prefix "ZORV_" must match exactly, and an empty rest gives nullopt. The rest is lower-cased
// in ASCII only, and each "__" scanned left to right becomes a dot. So "A___B" is "a" then "."
// then "_b", giving "a._b", and "____" gives "..".
TEST(ConfigEnvironment, KeyRule) {
    struct Case {
        const char* name;
        std::optional<std::string> want;
    } cases[] = {
        {"ZORV_DATABASE__HOST", "database.host"},
        {"ZORV_LOG_LEVEL", "log_level"},
        {"ZORV_LOG__LEVEL", "log.level"},
        {"ZORV_Db__Host", "db.host"},
        {"zorv_x", std::nullopt},
        {"ZORV", std::nullopt},
        {"ZORV_", std::nullopt},
        {"ZORVX", std::nullopt},
        {"ZORV___X", ".x"},
        {"ZORV_A____B", "a..b"},
        {"ZORV_A___B", "a._b"},
        {"ZORV_A__", "a."},
        {"ZORV__", "_"},
        {"ZORV___", "."},
        {"ZORV_____", ".."},
        {"ZORV_\xc3\x84__X", "\xc3\x84.x"},  // only ASCII letters are lower-cased
    };
    for (const auto& c : cases) EXPECT_EQ(zorv::environment_key(c.name), c.want) << c.name;
}

}  // namespace
