// The in-process backend and the operations the interface builds on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

#include "cache_support.hpp"

namespace zorv::cache {
namespace {

using testing::run;
using testing::ScriptedCache;

// Fixture whose cache reads time from a ManualClock that starts at second 1000, so every expiry in
// these tests depends only on explicit advance() calls. The helpers block on each asynchronous
// call with run() and unwrap its result.
class MemoryCacheTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000);
    std::shared_ptr<MemoryCache> cache = std::make_shared<MemoryCache>(clock);

    // Dereferences the Result, so it assumes the read itself succeeded and returns only the
    // optional value.
    std::optional<std::string> get(const std::string& k) { return *run(cache->get(k)); }
    // ASSERT_TRUE inside a void helper ends only this helper on failure; the calling test carries
    // on with the failure recorded.
    void set(const std::string& k, const std::string& v, Ttl ttl = std::nullopt) {
        ASSERT_TRUE(run(cache->set(k, v, ttl)).has_value());
    }
    // The listing is sorted so that comparisons do not depend on the order in which the backend
    // returns keys.
    std::vector<std::string> keys() {
        auto k = *run(cache->keys());
        std::sort(k.begin(), k.end());
        return k;
    }
};

TEST_F(MemoryCacheTest, ExpiryIsDecidedOnReadAtTheSecondItExpires) {
    set("zero", "v", 0);  // expired at once
    set("five", "v", 5);
    set("none", "v");
    // A time-to-live of 0 sets expires_at to 1000, the current second. An entry counts as expired
    // once now >= expires_at, so this first read already misses.
    EXPECT_EQ(get("zero"), std::nullopt);
    EXPECT_EQ(keys(), (std::vector<std::string>{"five", "none"}));  // the read removed it

    // At second 1004, "five" (expiring at 1005) is still one second short of expiry.
    clock->advance(4);
    EXPECT_EQ(get("five"), "v");
    clock->advance(1);  // now == expires_at
    // keys() does not check expiry itself, so an expired entry stays listed until some operation
    // that checks expiry reaches it.
    EXPECT_EQ(keys(), (std::vector<std::string>{"five", "none"}));  // unread: still listed
    // exists() checks expiry at 1005 and drops the entry, as the next listing shows.
    EXPECT_FALSE(run(cache->exists("five")));
    EXPECT_EQ(keys(), (std::vector<std::string>{"none"}));

    // An entry stored without a time-to-live has no expires_at and survives any advance of the
    // clock.
    clock->advance(1'000'000);
    EXPECT_EQ(get("none"), "v");
}

TEST_F(MemoryCacheTest, SetReplacesTheEntryAndItsExpiry) {
    set("k", "old", 1);
    set("k", "new");
    // The second set cleared the one-second expiry, so at 1010 the entry is still there. The third
    // set then expires at 1010 + 2 = 1012.
    clock->advance(10);
    EXPECT_EQ(get("k"), "new");
    set("k", "again", 2);
    clock->advance(2);
    EXPECT_EQ(get("k"), std::nullopt);
}

TEST_F(MemoryCacheTest, DeleteCountsExpiredEntriesStillPresent) {
    set("k", "v", 1);
    clock->advance(5);
    // del() reports true because the expired entry is still present: at 1005 nothing has read "k"
    // since it expired at 1001. The second call finds nothing.
    EXPECT_TRUE(*run(cache->del("k")));
    EXPECT_FALSE(*run(cache->del("k")));
}

TEST_F(MemoryCacheTest, CleanupRemovesOnlyExpiredEntries) {
    // On an empty cache the sweep removes nothing and reports 0.
    EXPECT_EQ(*run(cache->cleanup_expired()), 0u);
    set("a", "v", 1);
    set("b", "v", 2);
    set("c", "v", 100);
    set("d", "v");
    // At 1000 none of the entries has reached its expiry yet.
    EXPECT_EQ(*run(cache->cleanup_expired()), 0u);
    clock->advance(2);
    // At 1002 "a" (expiring at 1001) and "b" (expiring at 1002, equal counts as expired) go. "c"
    // (expiring at 1100) and "d" (no expiry) stay.
    EXPECT_EQ(*run(cache->cleanup_expired()), 2u);
    EXPECT_EQ(keys(), (std::vector<std::string>{"c", "d"}));
}

TEST_F(MemoryCacheTest, StatisticsCountOnlyGets) {
    set("a", "1");
    set("b", "2");
    get("a");
    get("b");
    get("missing");
    // exists() touches neither counter, so the totals come from the three gets alone: two hits and
    // one miss.
    run(cache->exists("a"));
    run(cache->exists("missing"));
    // clear() empties the entries but keeps the counters, as the checks below show.
    ASSERT_TRUE(run(cache->clear()).has_value());
    EXPECT_TRUE(keys().empty());
    CacheStats s = run(cache->stats());
    EXPECT_EQ(s.hits, 2u);
    EXPECT_EQ(s.misses, 1u);
    // All of these fields are unsigned, so the sum is zero only when each of them is zero. The
    // in-process backend leaves them all unset.
    EXPECT_EQ(s.entries + s.memory_usage_bytes + s.hit_count + s.miss_count + s.eviction_count, 0u);
    EXPECT_EQ(s.avg_hit_rate, 0.0);
}

TEST(CachedValueTest, ExpiryTouchAndOverflow) {
    // make(value, ttl, now) sets expires_at to now + ttl and last_accessed to now. A ttl of 0 at
    // second 50 therefore expires at 50.
    CachedValue zero = CachedValue::make("v", 0, 50);
    EXPECT_TRUE(zero.is_expired(50));
    CachedValue live = CachedValue::make("v", 10, 50);
    // 50 + 10 = 60. The entry is still live at 59 and expired at 60.
    EXPECT_EQ(live.expires_at, 60u);
    EXPECT_EQ(live.last_accessed, 50u);
    EXPECT_FALSE(live.is_expired(59));
    EXPECT_TRUE(live.is_expired(60));
    // Without a time-to-live, even the largest time value does not expire the entry.
    EXPECT_FALSE(CachedValue::make("v", std::nullopt, 50).is_expired(UINT64_MAX));
    // A time-to-live past the range holds at the top instead of wrapping into the past.
    EXPECT_EQ(CachedValue::make("v", UINT64_MAX, 50).expires_at, UINT64_MAX);

    // The default value is empty text with no expiry.
    CachedValue d = CachedValue::make_default();
    EXPECT_EQ(d.value, "");
    EXPECT_EQ(d.expires_at, std::nullopt);
    // touch() stamps last_accessed from the wall clock through now_seconds(). Sampling `before`
    // first makes the >= check hold, and touch() leaves expires_at as it was.
    uint64_t before = now_seconds();
    d.expires_at = 7;
    d.last_accessed = 0;
    d.touch();
    EXPECT_EQ(d.expires_at, 7u);
    EXPECT_GE(*d.last_accessed, before);
}

// Each key keeps the hash it was stored with: lookups, overwrites and
// removals must keep finding every key while the shards' maps grow.
TEST_F(MemoryCacheTest, EveryKeyFoundWhileTheMapsGrow) {
    // Among the keys are the empty key, a 10-byte key with a NUL inside (its length is given so
    // the literal is not cut at the NUL), and a 300-byte key.
    std::vector<std::string> all = {"", std::string("nul\0inside", 10), std::string(300, 'x')};
    for (int i = 0; i < 4000; ++i) all.push_back("user:" + std::to_string(i) + ":profile");
    for (auto& k : all) set(k, "v1:" + k);
    for (auto& k : all) ASSERT_EQ(get(k), "v1:" + k) << k;
    // Every even index is overwritten with a 5-second time-to-live, so those entries expire at
    // 1005.
    for (size_t i = 0; i < all.size(); i += 2) set(all[i], "v2", 5);
    std::vector<std::string> kept;
    for (size_t i = 0; i < all.size(); ++i) {
        // Every third index is deleted, and each deletion must report that it removed something.
        if (i % 3 == 0) ASSERT_TRUE(*run(cache->del(all[i])));
        else kept.push_back(all[i]);
    }
    std::sort(kept.begin(), kept.end());
    // The listing is taken before the clock moves, so the overwritten keys still appear in it.
    EXPECT_EQ(keys(), kept);
    clock->advance(5);  // the overwritten half expires
    for (size_t i = 0; i < all.size(); ++i) {
        std::optional<std::string> want;
        // A key keeps its first value only if it was neither deleted (i % 3 == 0) nor overwritten
        // (even i). For example, i=1 keeps "v1:…", i=2 has expired, i=3 is gone and i=5 keeps its
        // value.
        if (i % 3 != 0 && i % 2 != 0) want = "v1:" + all[i];
        ASSERT_EQ(get(all[i]), want) << all[i];
        // exists_now must agree with get for every key, deleted and expired ones included.
        ASSERT_EQ(cache->exists_now(all[i]), want.has_value()) << all[i];
    }
}

// The wall clock's second, read through the coarse clock away from a second
// boundary: on either side of one it must agree with the precise clock.
TEST(CacheClock, NowSecondsIsTheWallClockSecondAcrossABoundary) {
    // Reads CLOCK_REALTIME at full resolution so that each now_seconds() call can be bracketed by
    // two precise readings.
    auto precise = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts;
    };
    // The starting second lets the loop tell when the next boundary has been crossed.
    const time_t start = precise().tv_sec;
    uint64_t samples = 0;
    // Until 50 ms past the next boundary: the readings just after it are the ones at risk.
    for (;;) {
        timespec before = precise();
        uint64_t now = now_seconds();
        timespec after = precise();
        // The coarse second must lie between the seconds read just before and just after it.
        // Otherwise it would be ahead of the wall clock or behind it.
        ASSERT_GE(now, static_cast<uint64_t>(before.tv_sec));
        ASSERT_LE(now, static_cast<uint64_t>(after.tv_sec));
        ++samples;
        // The loop spins for at most about 1.05 seconds: the rest of the starting second plus 50
        // ms.
        if (before.tv_sec > start && before.tv_nsec > 50'000'000) break;
    }
    EXPECT_GT(samples, 0u);
}

// --- the interface's own operations -----------------------------------------

TEST_F(MemoryCacheTest, MultiKeyOperations) {
    // Stores both pairs without expiry.
    ASSERT_TRUE(run(cache->set_multi({{"a", "1"}, {"c", "3"}}, std::nullopt)).has_value());
    // Results come back in the order the keys were asked for, with nullopt for a key that is
    // absent.
    EXPECT_EQ(*run(cache->get_multi({"a", "b", "c"})),
              (std::vector<std::optional<std::string>>{"1", std::nullopt, "3"}));
    // The answers follow the request order, not the order of storage.
    EXPECT_EQ(*run(cache->exists_multi({"c", "b", "a"})), (std::vector<bool>{true, false, true}));
    // The count covers actual removals only. The first "a" removes the key, the repeated "a" and
    // the absent "b" find nothing, so the count is 1.
    EXPECT_EQ(*run(cache->delete_multi({"a", "a", "b"})), 1u);
    EXPECT_EQ(keys(), (std::vector<std::string>{"c"}));

    // One time-to-live for the whole call.
    ASSERT_TRUE(run(cache->set_multi({{"x", "1"}, {"y", "2"}}, 3)).has_value());
    // Both keys were stored at 1000 with ttl 3 and so expire at 1003. "c" has no expiry.
    clock->advance(3);
    EXPECT_EQ(*run(cache->exists_multi({"x", "y", "c"})), (std::vector<bool>{false, false, true}));
    // get_multi hit "a" and "c" and missed "b". exists_multi touched no counter.
    EXPECT_EQ(run(cache->stats()).misses, 1u);  // the "b" of get_multi
}

TEST(CacheInterfaceTest, EmptyListsNeverReachTheBackend) {
    // ScriptedCache counts every call it receives, so a count of 0 shows that empty lists are
    // answered without reaching any per-key operation.
    auto backend = std::make_shared<ScriptedCache>();
    EXPECT_TRUE(run(backend->get_multi({}))->empty());
    EXPECT_TRUE(run(backend->set_multi({}, 5)).has_value());
    EXPECT_EQ(*run(backend->delete_multi({})), 0u);
    EXPECT_TRUE(run(backend->exists_multi({}))->empty());
    EXPECT_EQ(backend->calls, 0);
}

TEST(CacheInterfaceTest, MultiKeyOperationsStopAtTheFirstFailure) {
    auto b = std::make_shared<ScriptedCache>();
    // Any operation on the key "bad" fails with Error::redis("refused bad").
    b->fail_key = "bad";
    // Seeding goes through the inner cache directly, so it is not counted.
    ASSERT_TRUE(b->inner->set_now("a", "1", std::nullopt).has_value());
    ASSERT_TRUE(b->inner->set_now("c", "3", std::nullopt).has_value());

    // Reset so that only get_multi's calls are counted.
    b->calls = 0;
    auto g = run(b->get_multi({"a", "bad", "c"}));
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().display(), "Redis error: refused bad");
    // Two calls, "a" then "bad": the failure stops the loop before "c" is attempted.
    EXPECT_EQ(b->calls, 2);

    auto s = run(b->set_multi({{"x", "1"}, {"bad", "2"}, {"y", "3"}}, std::nullopt));
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(b->inner->exists_now("x"));   // stored before the failure stays
    EXPECT_FALSE(b->inner->exists_now("y"));  // never attempted

    auto d = run(b->delete_multi({"a", "bad", "c"}));
    ASSERT_FALSE(d.has_value());
    // "a" was removed before the failure stopped the loop, and "c" was never reached.
    EXPECT_FALSE(b->inner->exists_now("a"));
    EXPECT_TRUE(b->inner->exists_now("c"));
}

// One pattern together with the keys it should remove, listed in the order they appear in `all`.
struct PatternCase {
    const char* pattern;
    std::vector<std::string> removed;
};

// Lets gtest name each instance by its pattern in test names and failure output.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << '"' << c.pattern << '"'; }

class DeleteByPattern : public ::testing::TestWithParam<PatternCase> {};

// The pattern is a regular expression searched anywhere in the key, not a whole-key match:
// unanchored "user:" also removes "olduser:1". The keys actually removed are derived from which
// keys no longer exist, and their count must equal the count returned.
TEST_P(DeleteByPattern, SearchesAnywhereInTheKey) {
    const std::vector<std::string> all = {"user:1", "olduser:1", "User:2", "user.1", "userX1", "a+b",
                                          "a(b)", "[x]", "price$5", "x*y", "back\\slash", "caf\u00e9"};
    // Built without a clock, because nothing in this test expires.
    auto cache = std::make_shared<MemoryCache>();
    for (auto& k : all) ASSERT_TRUE(cache->set_now(k, "v", std::nullopt).has_value());
    auto n = run(cache->delete_by_pattern(GetParam().pattern));
    ASSERT_TRUE(n.has_value()) << n.error().display();
    std::vector<std::string> removed;
    for (auto& k : all)
        if (!cache->exists_now(k)) removed.push_back(k);
    EXPECT_EQ(*n, removed.size());
    EXPECT_EQ(removed, GetParam().removed) << "pattern " << GetParam().pattern;
}

// In these cases "(?i)" makes matching case-insensitive, and an unescaped "." matches any
// character, so "user.1" also removes "user:1", "olduser:1" and "userX1". "a+b" means one or more
// a's followed by b, which no key contains.
INSTANTIATE_TEST_SUITE_P(
    Patterns, DeleteByPattern,
    ::testing::Values(PatternCase{"user:", {"user:1", "olduser:1"}},
                      PatternCase{"^user:", {"user:1"}},
                      PatternCase{":1$", {"user:1", "olduser:1"}},
                      PatternCase{"(?i)^user:", {"user:1", "User:2"}},
                      PatternCase{"user.1", {"user:1", "olduser:1", "user.1", "userX1"}},
                      PatternCase{"user\\.1", {"user.1"}},
                      PatternCase{"a+b", {}},
                      PatternCase{"a\\+b", {"a+b"}},
                      PatternCase{"\\(b\\)", {"a(b)"}},
                      PatternCase{"\\[x\\]", {"[x]"}},
                      PatternCase{"[x]", {"[x]", "x*y"}},  // a class, not brackets
                      PatternCase{"\\$5", {"price$5"}},
                      PatternCase{"x\\*y", {"x*y"}},
                      PatternCase{"\\\\", {"back\\slash"}},
                      PatternCase{"f\u00e9$", {"caf\u00e9"}},
                      PatternCase{"nomatch", {}}));

TEST(CacheInterfaceTest, DeleteByPatternErrors) {
    auto cache = std::make_shared<MemoryCache>();
    // The stored key contains the same text as the invalid pattern, so a match made by plain
    // substring would have removed it.
    ASSERT_TRUE(cache->set_now("user:(1", "v", std::nullopt).has_value());
    auto bad = run(cache->delete_by_pattern("user:("));
    ASSERT_FALSE(bad.has_value());
    // An expression that does not compile is reported as ErrorKind::Other and deletes nothing.
    EXPECT_EQ(bad.error().kind(), ErrorKind::Other);
    EXPECT_TRUE(bad.error().display().starts_with("Invalid pattern: ")) << bad.error().display();
    EXPECT_TRUE(cache->exists_now("user:(1"));

    // By this point only "user:(1" is stored, so the count is 1.
    EXPECT_EQ(*run(cache->delete_by_pattern("")), 1u);  // the empty pattern selects every key

    auto b = std::make_shared<ScriptedCache>();
    // The listing itself fails. The invalid "(" below is never compiled, because the listing comes
    // before the pattern.
    b->fail_keys = true;
    auto listed = run(b->delete_by_pattern("("));  // the listing fails before the pattern is read
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().display(), "Redis error: keys refused");
}

// --- concurrency -------------------------------------------------------------

// A value stored between a read's expiry check and its removal of the expired
// entry must survive: the check and the removal are one step.
TEST(MemoryCacheConcurrency, ExpiredRemovalNeverTakesANewerValue) {
    // The clock never advances, so an entry set with ttl 0 stays expired for the whole round.
    auto clock = std::make_shared<ManualClock>(1000);
    auto cache = std::make_shared<MemoryCache>(clock);
    for (int round = 0; round < 2000; ++round) {
        // 2000 rounds cycle over seven keys, so each key is reused many times.
        const std::string key = "k" + std::to_string(round % 7);
        ASSERT_TRUE(cache->set_now(key, "old", 0).has_value());  // expired at once
        // Both threads spin on this flag so that they start as close together as possible and
        // overlap.
        std::atomic<bool> go{false};
        std::thread reader([&] {
            while (!go.load()) {}
            for (int i = 0; i < 3; ++i) {
                (void)cache->get_now(key);
                (void)cache->exists_now(key);
                (void)cache->cleanup_expired_now();
            }
        });
        std::thread writer([&] {
            while (!go.load()) {}
            ASSERT_TRUE(cache->set_now(key, "new", std::nullopt).has_value());
        });
        go = true;
        reader.join();
        writer.join();
        // Whatever order the threads ran in, the writer's unexpiring "new" must be the value left
        // behind.
        ASSERT_EQ(*cache->get_now(key), "new") << "round " << round;
    }
}

// A value taken by reference stays whole however its entry ends.
TEST(MemoryCacheSharing, ATakenValueOutlivesItsEntry) {
    struct Case {
        const char* name;
        // Ends the entry "k" in one particular way. It receives the cache handle by reference so
        // that one case can destroy the cache.
        void (*end)(std::shared_ptr<MemoryCache>&, ManualClock&);
    };
    const Case cases[] = {
        {"overwritten", [](auto& c, auto&) { ASSERT_TRUE(c->set_now("k", std::string(50, 'y'), 9).has_value()); }},
        {"deleted", [](auto& c, auto&) { ASSERT_TRUE(*c->del_now("k")); }},
        {"cleared", [](auto& c, auto&) { ASSERT_TRUE(c->clear_now().has_value()); }},
        {"expired, removed by a read", [](auto& c, auto& clock) {
             // The entry was stored at 1000 with ttl 10, so at 1010 it has expired and the read
             // removes it.
             clock.advance(10);
             EXPECT_EQ(*c->get_shared_now("k"), nullptr);
         }},
        {"expired, cleaned up", [](auto& c, auto& clock) {
             clock.advance(10);
             // Exactly one entry, "k", has expired for the sweep to remove.
             EXPECT_EQ(*c->cleanup_expired_now(), 1u);
         }},
        {"the cache destroyed", [](auto& c, auto&) { c.reset(); }},
    };
    const std::string value(40, 'x');  // on the heap, unlike a short string's bytes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>(1000);
        auto cache = std::make_shared<MemoryCache>(clock);
        ASSERT_TRUE(cache->set_now("k", value, 10).has_value());
        // The taken value is held apart from the entry: it must still compare equal after the
        // entry is gone, and even after the cache is gone.
        SharedText taken = *cache->get_shared_now("k");
        ASSERT_NE(taken, nullptr);
        c.end(cache, *clock);
        EXPECT_EQ(*taken, value);
        // Once the cache is destroyed there is nothing left to read. Otherwise "k" is either gone
        // or holds the 50 'y' bytes.
        if (cache) EXPECT_NE(*cache->get_now("k"), value);
    }
}

// Readers racing writers of one key see only whole values, each one written.
// Every value is one byte repeated, its length given by that byte.
TEST(MemoryCacheConcurrency, ValuesReadWhileReplacedOrDeletedStayWhole) {
    auto cache = std::make_shared<MemoryCache>();
    // Maps i to a letter and a length derived from it. For example, i=2 gives 'c' with 64 + 997 ×
    // 2 = 2058 bytes.
    auto value_of = [](int i) {
        const char c = static_cast<char>('a' + i % 26);
        return std::string(64 + 997 * static_cast<size_t>(c - 'a'), c);
    };
    // A value counts as whole only if its length matches its first byte and every byte equals that
    // first byte, so a mix of two values fails the check.
    auto whole = [](std::string_view v) {
        return !v.empty() && v.size() == 64 + 997 * static_cast<size_t>(v[0] - 'a') &&
               v.find_first_not_of(v[0]) == std::string_view::npos;
    };
    constexpr int kRounds = 10'000;
    std::atomic<int> broken{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                if (i % 5 == 4) (void)cache->del_now("k");
                else (void)cache->set_now("k", value_of(i + w), std::nullopt);
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // A null result means the key was deleted at that moment, and it is skipped.
                SharedText v = *cache->get_shared_now("k");
                if (v && !whole(*v)) ++broken;
                // Checks the copying read as well as the shared one.
                auto copy = *cache->get_now("k");
                if (copy && !whole(*copy)) ++broken;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(broken.load(), 0);
}

TEST(MemoryCacheConcurrency, ManyThreadsEndConsistent) {
    auto cache = std::make_shared<MemoryCache>();
    constexpr int kThreads = 8, kKeys = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes its own keys and the shared keys in 20 rounds, with the last
            // round numbered 19.
            for (int round = 0; round < 20; ++round) {
                for (int i = 0; i < kKeys; ++i) {
                    std::string own = "t" + std::to_string(t) + ":" + std::to_string(i);
                    std::string shared = "shared:" + std::to_string(i);
                    (void)cache->set_now(own, std::to_string(round), std::nullopt);
                    (void)cache->set_now(shared, own, std::nullopt);
                    (void)cache->get_now(shared);
                    if (i % 3 == 0) (void)cache->del_now(own);
                    (void)run(cache->exists(shared));
                }
                // Listing every fifth round runs concurrently with the other threads' writes and
                // deletions.
                if (round % 5 == 0) (void)cache->keys_now();
            }
        });
    }
    for (auto& th : threads) th.join();

    // Each thread deleted its keys i % 3 == 0; the rest hold the last round.
    constexpr uint64_t kKept = kKeys - (kKeys + 2) / 3;
    // 8 × 333 own keys plus the 500 shared keys make 3164.
    EXPECT_EQ(cache->keys_now()->size(), kThreads * kKept + kKeys);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kKeys; ++i) {
            auto v = *cache->get_now("t" + std::to_string(t) + ":" + std::to_string(i));
            if (i % 3 == 0) EXPECT_EQ(v, std::nullopt);
            else EXPECT_EQ(v, "19");
        }
    CacheStats s = cache->stats_now();
    // Each thread's get of a shared key always hits: 8 × 20 × 500 = 80000. The verification reads
    // above add 8 × 333 hits for the surviving own keys. exists() touches no counter.
    EXPECT_EQ(s.hits, uint64_t{kThreads} * 20 * kKeys + kThreads * kKept);  // shared keys are never deleted
    // The only misses are the verification reads of deleted keys: 8 × 167 = 1336.
    EXPECT_EQ(s.misses, uint64_t{kThreads} * (kKeys - kKept));
}

}  // namespace
}  // namespace zorv::cache
