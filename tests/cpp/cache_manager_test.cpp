// The cache manager: stored JSON, the records it sends to the logging facade,
// its events, and the JSON text helpers behind it.
#include <gtest/gtest.h>

#include <thread>

#include "cache/json_text.hpp"
#include "core/text.hpp"
#include "cache/manager.hpp"
#include "cache_support.hpp"

namespace zorv::cache {
namespace {

using facade::Level;
using testing::CapturedLog;
using testing::run;
using testing::ScriptedCache;
using Msgs = std::vector<std::string>;

// Tests CacheManager, which stores values as JSON text in a cache backend, logs each operation
// under the [ZORV.Cache] prefix that P adds, and publishes invalidation events into a bounded
// broadcast channel shared by copies of the manager. ManagerTest runs every case twice: through
// the *_now calls on a MemoryCache, and through the async calls on a ScriptedCache whose inner
// MemoryCache is read back directly to check the stored text. ManagerFailures scripts backend
// errors and statistics to check error pass-through and the low hit rate warning. The last group
// checks encode_json_string, decode_json_string and valid_utf8 against the nlohmann JSON library.
std::string P(std::string_view s) { return "[ZORV.Cache] " + std::string(s); }

// Runs every case on both roads through the manager: over the in-process
// backend as plain calls, and over a backend that takes the async road.
class ManagerTest : public ::testing::TestWithParam<bool> {
protected:
    // true selects the immediate road; the members below depend on this value, and members
    // initialise in declaration order, so it must stay first.
    bool immediate = GetParam();
    std::shared_ptr<ScriptedCache> scripted = std::make_shared<ScriptedCache>();
    // On the async road memory aliases the scripted backend's inner store, so raw() and direct
    // writes reach the same data on either road.
    std::shared_ptr<MemoryCache> memory = immediate ? std::make_shared<MemoryCache>() : scripted->inner;
    // Built last so that immediate, scripted and memory are already initialised when the handle is
    // chosen.
    CacheManager m{immediate ? CacheHandle(memory) : CacheHandle(scripted)};
    CapturedLog log;

    Result<std::optional<std::string>> get(std::string k) {
        return immediate ? m.get_now<std::string>(k) : run(m.get<std::string>(k));
    }
    Result<> set(std::string k, std::string v, Ttl ttl = std::nullopt) {
        return immediate ? m.set_now(k, v, ttl) : run(m.set(k, v, ttl));
    }
    Result<bool> del(std::string k) { return immediate ? m.del_now(k) : run(m.del(k)); }
    bool exists(std::string k) { return immediate ? m.exists_now(k) : run(m.exists(k)); }
    Result<> clear() { return immediate ? m.clear_now() : run(m.clear()); }
    Result<uint64_t> cleanup() { return immediate ? m.cleanup_expired_now() : run(m.cleanup_expired()); }
    CacheStats stats() { return immediate ? m.stats_now() : run(m.stats()); }

    // Reads the stored text straight from the backend, bypassing the manager's JSON decoding and
    // logging; it dereferences the backend result, so a backend failure here is not expected.
    std::optional<std::string> raw(const std::string& k) { return *memory->get_now(k); }
    // Descriptions of the events the channel currently holds, oldest first.
    Msgs events() {
        Msgs out;
        for (auto& e : m.held_events()) out.push_back(e.describe());
        return out;
    }
    // Returns the messages logged since the last reset and clears them, so each check sees only
    // the operations since the previous take.
    Msgs take() {
        Msgs out = log.messages();
        log.reset();
        return out;
    }
};

// Names the two instantiations after the bool parameter: Immediate for true, Async for false.
INSTANTIATE_TEST_SUITE_P(Roads, ManagerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Immediate" : "Async"; });

// A missed get logs the lookup and the miss, and a set logs two lines and then publishes an
// Invalidate for its key.
TEST_P(ManagerTest, GetAndSetKeepTextsAsJsonLiterals) {
    EXPECT_EQ(*get("k"), std::nullopt);
    EXPECT_EQ(take(), (Msgs{P("Getting cache key: k"), P("Cache miss for key: k")}));

    ASSERT_TRUE(set("k", "abc").has_value());
    EXPECT_EQ(raw("k"), "\"abc\"");
    EXPECT_EQ(take(), (Msgs{P("Setting cache key: k with TTL: None"), P("Successfully set cache key: k"),
                            P("Publishing cache event: Invalidate(key: k)")}));

    EXPECT_EQ(*get("k"), "abc");
    EXPECT_EQ(take(), (Msgs{P("Getting cache key: k"), P("Cache hit for key: k")}));

    // Quote, backslash, newline and the 0x01 control byte are escaped in storage while non-ASCII
    // text is stored raw, and the get restores the original text exactly.
    ASSERT_TRUE(set("q", "say \"hi\"\n\\ caf\u00e9 \x01", 3600).has_value());
    EXPECT_EQ(raw("q"), "\"say \\\"hi\\\"\\n\\\\ caf\u00e9 \\u0001\"");
    EXPECT_EQ(*get("q"), "say \"hi\"\n\\ caf\u00e9 \x01");
    // The TTL appears in the log as None or Some(n).
    EXPECT_EQ(take()[0], P("Setting cache key: q with TTL: Some(3600)"));

    ASSERT_TRUE(set("z", "gone", 0).has_value());  // the time-to-live reaches the backend
    EXPECT_EQ(*get("z"), std::nullopt);

    // Every record from either road carries the manager's logging target.
    for (auto& r : log.records()) EXPECT_EQ(r.target, "zorv::cache::manager");
}

TEST_P(ManagerTest, StoredTextThatIsNotAJsonStringFailsAfterTheHit) {
    struct Case {
        const char* stored;
        std::optional<std::string> value;  // nullopt: fails
    } cases[] = {{"abc", {}}, {"42", {}}, {"\"a\" \"b\"", {}}, {"\"\xff\"", {}},
                 {" \t\"x\"\r\n", "x"}, {"\"\\u00e9\\/\"", "\u00e9/"}, {"\"\"", ""}};
    for (const auto& c : cases) {
        // Written to the backend directly so the manager reads exactly this text, not its own
        // encoding.
        ASSERT_TRUE(memory->set_now("k", c.stored, std::nullopt).has_value());
        log.reset();
        auto r = get("k");
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << c.stored;
            EXPECT_EQ(*r, c.value);
        } else {
            ASSERT_FALSE(r.has_value()) << c.stored;
            EXPECT_EQ(r.error().kind(), ErrorKind::Other);
            EXPECT_TRUE(r.error().display().starts_with("Deserialization error: ")) << r.error().display();
            // A decode failure comes after the hit is logged, and nothing further is logged for
            // it.
            EXPECT_EQ(take(), (Msgs{P("Getting cache key: k"), P("Cache hit for key: k")}));
        }
    }
}

// Invalid UTF-8 is refused while serialising: only the Setting line is logged, no event goes out
// and the backend never sees the key.
TEST_P(ManagerTest, SetOfTextThatIsNotUtf8FailsBeforeTheBackend) {
    auto r = set("k", "bad \xc3\x28");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_TRUE(r.error().display().starts_with("Serialization error: ")) << r.error().display();
    EXPECT_EQ(take(), (Msgs{P("Setting cache key: k with TTL: None")}));
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(memory->exists_now("k"));
}

TEST_P(ManagerTest, DeleteExistsClearAndCleanup) {
    ASSERT_TRUE(set("k", "v").has_value());
    take();
    EXPECT_TRUE(exists("k"));
    EXPECT_FALSE(exists("nope"));
    EXPECT_TRUE(take().empty());  // exists neither logs nor publishes
    EXPECT_EQ(events(), (Msgs{"Invalidate(key: k)"}));

    // del reports whether the key was present; the second delete returns false, logs "not found"
    // and still publishes an Invalidate.
    EXPECT_TRUE(*del("k"));
    EXPECT_FALSE(*del("k"));
    EXPECT_EQ(take(), (Msgs{P("Deleting cache key: k"), P("Successfully deleted cache key: k"),
                            P("Publishing cache event: Invalidate(key: k)"), P("Deleting cache key: k"),
                            P("Cache key not found for deletion: k"),
                            P("Publishing cache event: Invalidate(key: k)")}));

    // Cleanup with nothing expired logs nothing; after two entries stored with TTL 0 it returns 2
    // and logs one completion line.
    EXPECT_EQ(*cleanup(), 0u);
    EXPECT_TRUE(take().empty());
    ASSERT_TRUE(memory->set_now("a", "\"1\"", 0).has_value());
    ASSERT_TRUE(memory->set_now("b", "\"2\"", 0).has_value());
    EXPECT_EQ(*cleanup(), 2u);
    EXPECT_EQ(take(), (Msgs{P("Cleanup completed: 2 expired entries removed")}));

    ASSERT_TRUE(clear().has_value());
    EXPECT_EQ(take(), (Msgs{P("Clearing all cache entries"), P("Successfully cleared all cache entries"),
                            P("Publishing cache event: Clear")}));
    // Each set and each delete, found or not, adds an event, so three Invalidates precede the
    // Clear.
    EXPECT_EQ(events(), (Msgs{"Invalidate(key: k)", "Invalidate(key: k)", "Invalidate(key: k)", "Clear"}));
}

// Hits and misses come from the backend; the record shows entries=0 and hit_rate=0.00% even with k
// stored and one hit, so those fields print the backend's own values, and one hit of two
// operations stays silent.
TEST_P(ManagerTest, StatsAreTheBackendsWithOneInfoRecord) {
    ASSERT_TRUE(set("k", "v").has_value());
    get("k");
    get("x");
    log.reset();
    CacheStats s = stats();
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.misses, 1u);
    auto recs = log.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, Level::Info);
    EXPECT_EQ(recs[0].message, P("Cache Statistics: hits=1, misses=1, entries=0, hit_rate=0.00%"));
}

// --- failures of the backend (async road) -------------------------------------

class ManagerFailures : public ::testing::Test {
protected:
    // A ScriptedCache whose fail_with makes calls fail and whose scripted_stats sets what stats
    // returns.
    std::shared_ptr<ScriptedCache> b = std::make_shared<ScriptedCache>();
    CacheManager m{b};
    CapturedLog log;
};

// With every backend call failing, set, delete and clear log an error yet still publish their
// event, get logs only its first line and cleanup logs nothing, so three events are sent.
TEST_F(ManagerFailures, BackendErrorsPassThroughAndEventsStillGoOut) {
    b->fail_with = Error::redis("boom");

    auto s = run(m.set<std::string>("k", "v", 5));
    ASSERT_FALSE(s.has_value());
    // The backend's error comes back unchanged, not wrapped in another kind.
    EXPECT_EQ(s.error(), Error::redis("boom"));
    auto d = run(m.del("k"));
    ASSERT_FALSE(d.has_value());
    auto c = run(m.clear());
    ASSERT_FALSE(c.has_value());
    auto g = run(m.get<std::string>("k"));
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), Error::redis("boom"));
    auto n = run(m.cleanup_expired());
    ASSERT_FALSE(n.has_value());

    std::vector<std::pair<Level, std::string>> got;
    for (auto& r : log.records()) got.emplace_back(r.level, r.message);
    std::vector<std::pair<Level, std::string>> want = {
        {Level::Debug, P("Setting cache key: k with TTL: Some(5)")},
        {Level::Error, P("Failed to set cache key k: Redis error: boom")},
        {Level::Info, P("Publishing cache event: Invalidate(key: k)")},
        {Level::Debug, P("Deleting cache key: k")},
        {Level::Error, P("Failed to delete cache key k: Redis error: boom")},
        {Level::Info, P("Publishing cache event: Invalidate(key: k)")},
        {Level::Info, P("Clearing all cache entries")},
        {Level::Error, P("Failed to clear cache: Redis error: boom")},
        {Level::Info, P("Publishing cache event: Clear")},
        {Level::Debug, P("Getting cache key: k")},  // get and cleanup add nothing on failure
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(m.events_sent(), 3u);
}

// The info line prints avg_hit_rate times 100, while the warning recomputes hits over hits plus
// misses: 50 of 101 warns at 49.50% though avg is 1.0. It needs more than 100 operations (0 of 100
// is silent, 0 of 101 warns), and 51 of 102 at exactly 50.00% is silent.
TEST_F(ManagerFailures, LowHitRateWarning) {
    struct Case {
        uint64_t hits, misses;
        double avg;
        const char* info;
        const char* warning;  // nullptr: none
    } cases[] = {
        {40, 70, 0.3636, "hits=40, misses=70, entries=0, hit_rate=36.36%",
         "Warning: Low cache hit rate (36.36%) with 110 total operations"},
        {60, 50, 0.0, "hits=60, misses=50, entries=0, hit_rate=0.00%", nullptr},
        {0, 100, 0.0, "hits=0, misses=100, entries=0, hit_rate=0.00%", nullptr},
        {0, 101, 0.0, "hits=0, misses=101, entries=0, hit_rate=0.00%",
         "Warning: Low cache hit rate (0.00%) with 101 total operations"},
        {50, 51, 1.0, "hits=50, misses=51, entries=0, hit_rate=100.00%",
         "Warning: Low cache hit rate (49.50%) with 101 total operations"},
        {51, 51, 0.5, "hits=51, misses=51, entries=0, hit_rate=50.00%", nullptr},
    };
    for (const auto& c : cases) {
        CacheStats scripted;
        scripted.hits = c.hits;
        scripted.misses = c.misses;
        scripted.avg_hit_rate = c.avg;
        scripted.eviction_count = 9;
        b->scripted_stats = scripted;
        log.reset();
        CacheStats s = run(m.stats());
        EXPECT_EQ(s.eviction_count, 9u);  // returned unchanged
        auto recs = log.records();
        ASSERT_EQ(recs.size(), c.warning ? 2u : 1u) << c.info;
        EXPECT_EQ(recs[0].message, P(std::string("Cache Statistics: ") + c.info));
        if (c.warning) {
            EXPECT_EQ(recs[1].level, Level::Warn);
            EXPECT_EQ(recs[1].message, P(c.warning));
        }
    }
}

// 252 events go into a channel of kEventCapacity, asserted as 100: the oldest are dropped, so the
// first held is Invalidate 152 (252 minus 100), index 97 holds 249, then the pattern and the
// clear.
TEST(ManagerEvents, ChannelKeepsTheLastHundred) {
    CacheManager m(make_memory_cache());
    for (int i = 0; i < 250; ++i) m.publish_event(CacheEvent::invalidate(std::to_string(i)));
    m.publish_event(CacheEvent::invalidate_pattern("user:*"));
    m.publish_event(CacheEvent::clear());
    auto held = m.held_events();
    ASSERT_EQ(held.size(), kEventCapacity);
    EXPECT_EQ(held.front().describe(), "Invalidate(key: 152)");
    EXPECT_EQ(held[97].describe(), "Invalidate(key: 249)");
    EXPECT_EQ(held[98].describe(), "InvalidatePattern(pattern: user:*)");
    EXPECT_EQ(held.back().describe(), "Clear");
    EXPECT_EQ(m.events_sent(), 252u);

    // Copying the manager shares the channel, so a publish through the copy raises the original's
    // count.
    CacheManager copy = m;  // copies share the channel
    copy.publish_event(CacheEvent::clear());
    EXPECT_EQ(m.events_sent(), 253u);
}

// Sets and deletes write their keys into the channel's reused slots: a
// short key after a long one, or a slot that held a clear, shows only its own.
TEST(ManagerEvents, ReusedSlotsHoldOnlyTheirOwnEvent) {
    CacheManager m(make_memory_cache());
    const std::string long_key(100, 'k');
    // First fill every slot, alternating sets of keys over 100 characters with Clear events.
    for (size_t i = 0; i < kEventCapacity; ++i) {
        if (i % 2) m.publish_event(CacheEvent::clear());
        else ASSERT_TRUE(m.set_now(long_key + std::to_string(i), std::string("v"), std::nullopt).has_value());
    }
    // Then overwrite all slots with short keys from sets and deletes, so slot i must end holding
    // exactly s followed by i, with nothing left from the long key or the clear.
    for (size_t i = 0; i < kEventCapacity; ++i) {
        std::string key = "s" + std::to_string(i);
        if (i % 3) ASSERT_TRUE(m.set_now(key, std::string("v"), std::nullopt).has_value());
        else ASSERT_TRUE(m.del_now(key).has_value());
    }
    auto held = m.held_events();
    ASSERT_EQ(held.size(), kEventCapacity);
    for (size_t i = 0; i < kEventCapacity; ++i) {
        EXPECT_EQ(held[i].kind, CacheEvent::Kind::Invalidate);
        EXPECT_EQ(held[i].text, "s" + std::to_string(i));
    }
    // 50 sets and 50 clears in the first loop plus 100 operations in the second make 200.
    EXPECT_EQ(m.events_sent(), 2 * kEventCapacity);
}

// Threads setting and deleting through copies of one manager share its
// channel: every event is counted, and each held one is whole.
TEST(ManagerEvents, ConcurrentSendersLeaveWholeEvents) {
    CacheManager m(make_memory_cache());
    constexpr int kThreads = 4, kOps = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread works on its own copy of m, which shares the channel with the others.
        threads.emplace_back([m, t]() mutable {
            for (int i = 0; i < kOps; ++i) {
                // Lengths vary, so that reused slots must shrink and grow.
                std::string key = "t" + std::to_string(t) + ":" + std::string(static_cast<size_t>(i % 40), 'x');
                if (i % 2) (void)m.set_now(key, std::string("v"), std::nullopt);
                else (void)m.del_now(key);
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads times 2000 operations each gives 8000 counted events.
    EXPECT_EQ(m.events_sent(), static_cast<uint64_t>(kThreads * kOps));
    auto held = m.held_events();
    ASSERT_EQ(held.size(), kEventCapacity);
    for (const auto& e : held) {
        ASSERT_EQ(e.kind, CacheEvent::Kind::Invalidate);
        // Each held key must keep the shape t, a digit, a colon and only x characters, so no event
        // mixes bytes from two writers.
        ASSERT_TRUE(e.text.size() >= 3 && e.text[0] == 't' && e.text[2] == ':') << e.text;
        EXPECT_EQ(e.text.find_first_not_of('x', 3), std::string::npos) << e.text;
    }
}

// A Broadcast of capacity c keeps the last c values oldest first, whether written by send or
// send_with; with capacity 0 nothing is held and sent() stays 0.
TEST(ManagerEvents, BroadcastKeepsTheLastValuesInOrder) {
    for (size_t capacity : {0, 1, 3}) {
        for (int sends : {0, 2, 3, 7}) {
            Broadcast<int> b(capacity);
            for (int i = 0; i < sends; ++i) {
                if (i % 2) b.send(i);
                else b.send_with([&](int& slot) { slot = i; });
            }
            std::vector<int> want;
            // Expected values are the last capacity sends, e.g. capacity 3 and 7 sends hold 4, 5
            // and 6.
            for (int i = std::max(0, sends - static_cast<int>(capacity)); i < sends; ++i) want.push_back(i);
            EXPECT_EQ(b.held(), want) << "capacity " << capacity << ", " << sends << " sent";
            EXPECT_EQ(b.sent(), capacity ? static_cast<uint64_t>(sends) : 0u);
        }
    }
}

// No CapturedLog is set up here, yet set and get behave the same and the event is still counted.
TEST(ManagerEvents, NothingChangesWithTheFacadeOff) {
    CacheManager m(make_memory_cache());
    ASSERT_TRUE(m.set_now("k", std::string("v"), std::nullopt).has_value());
    EXPECT_EQ(*m.get_now<std::string>("k"), "v");
    EXPECT_EQ(m.events_sent(), 1u);
}

// Any JSON-serialisable value is stored as compact JSON, and reading the stored 42 as a string
// fails with a Deserialization error.
TEST(ManagerTyped, AnyJsonValue) {
    auto mem = std::make_shared<MemoryCache>();
    CacheManager m(mem);
    ASSERT_TRUE(run(m.set("n", 42, std::nullopt)).has_value());
    ASSERT_TRUE(run(m.set("list", std::vector<int>{1, 2}, std::nullopt)).has_value());
    EXPECT_EQ(*mem->get_now("n"), "42");
    EXPECT_EQ(*mem->get_now("list"), "[1,2]");
    EXPECT_EQ(**run(m.get<int>("n")), 42);
    EXPECT_EQ((**run(m.get<std::vector<int>>("list"))), (std::vector<int>{1, 2}));
    EXPECT_EQ((**run(m.get("list")))[1], 2);  // nlohmann::json by default
    auto wrong = run(m.get<std::string>("n"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().display().starts_with("Deserialization error: "));
}

// A float read as an integer type converts only when it is a whole number in
// the type's range; the cast alone would be undefined past it.
TEST(ManagerTyped, FloatsReadAsIntegers) {
    // 2.0 fits both types; -2.0 and 256.0 fail uint8_t; 2.5 and 1e300 fail both; -2^63 converts
    // exactly to the int64 minimum; 9.223372036854775807e18 rounds past int64; integer 256 and -1
    // are refused for uint8_t rather than wrapped; 2^64 minus 1 fits neither.
    struct Case {
        const char* stored;
        std::optional<int64_t> as_i64;
        std::optional<uint8_t> as_u8;
    } cases[] = {
        {"2.0", 2, 2},
        {"-2.0", -2, std::nullopt},
        {"255.0", 255, 255},
        {"256.0", 256, std::nullopt},
        {"2.5", std::nullopt, std::nullopt},
        {"1e300", std::nullopt, std::nullopt},
        {"-9.223372036854775808e18", std::numeric_limits<int64_t>::min(), std::nullopt},
        {"9.223372036854775807e18", std::nullopt, std::nullopt},  // rounds to 2^63
        {"256", 256, std::nullopt},                                 // an integer past the type wraps no more
        {"-1", -1, std::nullopt},
        {"18446744073709551615", std::nullopt, std::nullopt},
    };
    auto mem = std::make_shared<MemoryCache>();
    CacheManager m(mem);
    for (const auto& c : cases) {
        ASSERT_TRUE(mem->set_now("k", c.stored, std::nullopt).has_value());
        auto i64 = run(m.get<int64_t>("k"));
        auto u8 = run(m.get<uint8_t>("k"));
        ASSERT_EQ(i64.has_value(), c.as_i64.has_value()) << c.stored;
        ASSERT_EQ(u8.has_value(), c.as_u8.has_value()) << c.stored;
        if (c.as_i64) EXPECT_EQ(**i64, *c.as_i64) << c.stored;
        if (c.as_u8) EXPECT_EQ(**u8, *c.as_u8) << c.stored;
    }
}

// The same checks apply to each element of a container, so one bad element fails the whole read.
TEST(ManagerTyped, NumbersInsideContainersAreChecked) {
    auto mem = std::make_shared<MemoryCache>();
    CacheManager m(mem);
    const std::pair<const char*, bool> cases[] = {
        {"[1, 2.0, 255]", true}, {"[1, 2.5]", false}, {"[1e300]", false}, {"[256]", false}, {"[-1]", false},
    };
    for (const auto& [stored, ok] : cases) {
        ASSERT_TRUE(mem->set_now("k", stored, std::nullopt).has_value());
        EXPECT_EQ(run(m.get<std::vector<uint8_t>>("k")).has_value(), ok) << stored;
    }
    // b's 3.5 is not a whole number, so reading the map as vectors of int fails.
    ASSERT_TRUE(mem->set_now("k", R"({"a": [1, 2], "b": [3.5]})", std::nullopt).has_value());
    EXPECT_FALSE(run(m.get<std::map<std::string, std::vector<int>>>("k")).has_value());
}

// --- JSON text helpers ----------------------------------------------------------

TEST(JsonText, EncodesLikeTheJsonWriter) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"abc", "\"abc\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f/", "\"\x7f/\""},
        {"caf\u00e9 \u4e2d \U0001F600", "\"caf\u00e9 \u4e2d \U0001F600\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(*encode_json_string(c.in), c.out);
        EXPECT_EQ(nlohmann::json(c.in).dump(), c.out);  // the library agrees
        EXPECT_EQ(*decode_json_string(c.out), c.in);
    }
}

// The reader's fast path must agree with the JSON library on every document.
TEST(JsonText, DecodesLikeTheJsonReader) {
    const std::string docs[] = {
        R"("")", R"("plain")", R"(  "spaced"  )", "\t\"x\"\r\n", R"("\"\\\/\b\f\n\r\t")",
        R"("\u0041\u00e9\u4E2D\ud83d\ude00")", R"("\u0000")", R"("café")",
        R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\u12")", R"("\u12G4")", R"("\x")",
        R"("\")", R"("a\)", R"("a"b")", R"("a" "b")", "\"tab\there\"", "\"nl\nhere\"", "\"\x7f\"",
        "\"\xc3\x28\"", R"(abc)", R"(42)", R"(null)", R"(["a"])", R"("x",)", R"(')", R"("x)", "",
    };
    for (const auto& doc : docs) {
        std::optional<std::string> want;
        // A library exception leaves want empty, so decode_json_string must fail on that document
        // too.
        try {
            want = nlohmann::json::parse(doc).get<std::string>();
        } catch (const nlohmann::json::exception&) {
        }
        auto got = decode_json_string(doc);
        EXPECT_EQ(got.has_value(), want.has_value()) << doc;
        if (got && want) EXPECT_EQ(*got, *want) << doc;
    }
}

TEST(JsonText, Utf8Validation) {
    struct Case {
        std::string s;
        bool ok;
    } cases[] = {
        {"a\u00e9\u4e2d\U0010FFFF", true}, {"\xc3\x28", false},     {"\xc0\xaf", false},   // overlong
        {"\xe0\x80\xaf", false},           {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
        {"\xf5\x80\x80\x80", false},       {"\xe2\x82", false},     {"\x80", false},
    };
    // The encoder and decoder must accept exactly the strings valid_utf8 accepts.
    for (const auto& c : cases) {
        EXPECT_EQ(zorv::text::valid_utf8(c.s), c.ok);
        EXPECT_EQ(encode_json_string(c.s).has_value(), c.ok);
        EXPECT_EQ(decode_json_string("\"" + c.s + "\"").has_value(), c.ok);
    }
}

}  // namespace
}  // namespace zorv::cache
