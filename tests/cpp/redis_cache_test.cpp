// The Redis backend against a live redis-server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "cache/backends/redis.hpp"
#include "cache_support.hpp"
#include "core/random.hpp"
#include "fork_support.hpp"
#include "redis_server.hpp"

namespace zorv::cache {
namespace {

using namespace std::chrono_literals;
using test::RawRedis;

template <class T>
T run(Async<T> op) { return run_blocking(std::move(op)); }

// Back-off waits are recorded, not slept (reconnection records them from
// its own thread).
struct Waits {
    std::mutex mu;
    std::vector<std::chrono::milliseconds> seen;
    RedisOptions options() {
        RedisOptions o;
        o.sleep = [this](std::chrono::milliseconds ms) {
            std::lock_guard g(mu);
            seen.push_back(ms);
        };
        return o;
    }
    size_t count() {
        std::lock_guard g(mu);
        return seen.size();
    }
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

double seconds_of(auto&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::shared_ptr<RedisCache> open_or_die(const std::string& url, RedisOptions options = {}) {
    auto c = run(RedisCache::open(url, std::move(options)));
    if (!c) throw std::runtime_error(c.error().display());
    return *c;
}

class RedisCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        raw.cmd({"FLUSHDB"});
        cache = open_or_die(test::test_redis_url());
    }
    void TearDown() override { raw.cmd({"FLUSHDB"}); }
    RawRedis raw{test::test_redis_url()};
    std::shared_ptr<RedisCache> cache;
};

TEST(RedisUrl, ParsesWhatTheClientSupports) {
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
        const char* socket;
        const char* user;
        const char* password;
        int64_t db;
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6380", "127.0.0.1", 6380, "", "", "", 0},
        {"redis://localhost", "localhost", 6379, "", "", "", 0},
        {"REDIS://cache.local/", "cache.local", 6379, "", "", "", 0},
        {"redis://:s3cret@h:1234/3", "h", 1234, "", "", "s3cret", 3},
        {"redis://alice:p%40ss@h/0", "h", 6379, "", "alice", "p@ss", 0},
        {"redis://[::1]:7000", "::1", 7000, "", "", "", 0},
        {"unix:///run/redis.sock?db=2", "", 6379, "/run/redis.sock", "", "", 2},
        {"redis+unix:///tmp/r.sock", "", 6379, "/tmp/r.sock", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto ep = parse_redis_url(c.url);
        ASSERT_TRUE(ep) << ep.error();
        EXPECT_EQ(ep->host, c.host);
        EXPECT_EQ(ep->port, c.port);
        EXPECT_EQ(ep->socket_path, c.socket);
        EXPECT_EQ(ep->username, c.user);
        EXPECT_EQ(ep->password, c.password);
        EXPECT_EQ(ep->db, c.db);
    }
    for (const char* bad : {"not a url", "", "http://h:6379", "rediss://h", "redis://h/x", "redis://h/-1",
                            "redis://h:99999", "redis://h:0", "redis://", "unix://"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_redis_url(bad));
    }
}

TEST(RedisOpen, RefusedUrlFailsAtOnceWithoutConnecting) {
    Waits waits;
    for (const char* url : {"not a url", "rediss://127.0.0.1:6379", "redis://127.0.0.1/x"}) {
        auto c = run(RedisCache::open(url, waits.options()));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().kind(), ErrorKind::Other);
        EXPECT_TRUE(c.error().display().starts_with("Redis client error: ")) << c.error().display();
    }
    EXPECT_TRUE(waits.seen.empty());
}

TEST(RedisOpen, UnreachableServerFailsAfterSixScaledBackOffs) {
    // The waits are 100 ms * 2^n * r for n = 1..6, r drawn from the thread's
    // generator: reseed it to know each r.
    seed_thread_rng(42);
    std::vector<std::chrono::milliseconds> expected;
    for (int n = 1; n <= 6; ++n)
        expected.emplace_back(static_cast<int64_t>(100.0 * std::pow(2.0, n) * random_unit()));
    seed_thread_rng(42);

    Waits waits;
    auto c = run(RedisCache::open("redis://127.0.0.1:" + std::to_string(test::free_port()), waits.options()));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().display().starts_with("Redis connection error: ")) << c.error().display();
    EXPECT_EQ(waits.seen, expected);
}

TEST(RedisOpen, WrongPasswordIsNotRetried) {
    std::string url = test::test_redis_url();
    url.insert(std::string("redis://").size(), ":wrong@");
    Waits waits;
    auto c = run(RedisCache::open(url, waits.options()));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().display().starts_with("Redis connection error: ")) << c.error().display();
    EXPECT_TRUE(waits.seen.empty());
}

TEST_F(RedisCacheTest, SetGetRoundTripsUnderThePrefix) {
    const std::string values[] = {R"({"a":[1,2,{"b":null}]})", R"("quoted")", "", "héllo ✓ 日本"};
    for (const std::string& v : values) {
        ASSERT_TRUE(run(cache->set("k", v, std::nullopt)));
        EXPECT_EQ(run(cache->get("k")).value(), v);
    }
    EXPECT_EQ(raw.cmd({"GET", "zorv:cache:k"}).str, values[3]);
    EXPECT_TRUE(raw.cmd({"GET", "k"}).nil());
    EXPECT_EQ(raw.cmd({"PTTL", "zorv:cache:k"}).integer, -1);
}

TEST_F(RedisCacheTest, TimeToLive) {
    ASSERT_TRUE(run(cache->set("t", "v", 100)));
    auto ttl = raw.cmd({"TTL", "zorv:cache:t"}).integer;
    EXPECT_GT(ttl, 90);
    EXPECT_LE(ttl, 100);

    // A plain set removes the expiry.
    ASSERT_TRUE(run(cache->set("t", "w", std::nullopt)));
    EXPECT_EQ(raw.cmd({"TTL", "zorv:cache:t"}).integer, -1);

    // A ttl of 0 is already expired: the key goes away and the call succeeds.
    ASSERT_TRUE(run(cache->set("t", "x", 0)));
    EXPECT_FALSE(run(cache->get("t")).value());
    EXPECT_EQ(raw.cmd({"EXISTS", "zorv:cache:t"}).integer, 0);

    // The server enforces the expiry.
    ASSERT_TRUE(run(cache->set("short", "v", 1)));
    EXPECT_TRUE(run(cache->exists("short")));
    std::this_thread::sleep_for(1100ms);
    EXPECT_FALSE(run(cache->exists("short")));
    EXPECT_FALSE(run(cache->get("short")).value());
}

TEST_F(RedisCacheTest, DeleteAndExists) {
    ASSERT_TRUE(run(cache->set("d", "v", std::nullopt)));
    EXPECT_TRUE(run(cache->exists("d")));
    EXPECT_TRUE(run(cache->del("d")).value());
    EXPECT_FALSE(run(cache->del("d")).value());
    EXPECT_FALSE(run(cache->exists("d")));
    // Only keys under the prefix are the cache's.
    raw.cmd({"SET", "d", "foreign"});
    EXPECT_FALSE(run(cache->exists("d")));
    EXPECT_FALSE(run(cache->del("d")).value());
    EXPECT_EQ(raw.cmd({"GET", "d"}).str, "foreign");
}

TEST_F(RedisCacheTest, UnreadableValuesAreMisses) {
    raw.cmd({"SET", "zorv:cache:bin", std::string("\xff\xfe", 2)});
    raw.cmd({"RPUSH", "zorv:cache:list", "x"});
    EXPECT_FALSE(run(cache->get("bin")).value());
    EXPECT_FALSE(run(cache->get("list")).value());
    EXPECT_EQ(run(cache->stats()).misses, 2u);
}

TEST_F(RedisCacheTest, KeysAndClearSeeExactlyTheCacheKeys) {
    raw.cmd({"SET", "foreign", "1"});
    raw.cmd({"SET", "zorv:cachefoo", "1"});
    EXPECT_TRUE(run(cache->keys()).value().empty());
    ASSERT_TRUE(run(cache->clear()));  // nothing to delete

    // Enough keys for SCAN to take several rounds.
    std::set<std::string> want;
    for (int i = 0; i < 2500; ++i) want.insert("key:" + std::to_string(i));
    want.insert("zorv:cache:nested");
    for (const auto& k : want) ASSERT_TRUE(run(cache->set(k, "v", std::nullopt)));

    auto keys = run(cache->keys()).value();
    EXPECT_EQ(keys.size(), want.size());
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want);
    EXPECT_EQ(run(cache->stats()).entries, want.size());

    ASSERT_TRUE(run(cache->clear()));
    EXPECT_TRUE(run(cache->keys()).value().empty());
    EXPECT_EQ(raw.cmd({"DBSIZE"}).integer, 2);  // the two foreign keys survive
}

TEST_F(RedisCacheTest, MultiKeyOperationsAndPatternDeletion) {
    ASSERT_TRUE(run(cache->set_multi({{"user:1", "a"}, {"user:2", "b"}, {"olduser:1", "c"}}, 100)));
    EXPECT_GT(raw.cmd({"TTL", "zorv:cache:olduser:1"}).integer, 0);

    auto got = run(cache->get_multi({"user:1", "missing", "olduser:1"})).value();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "a");
    EXPECT_FALSE(got[1]);
    EXPECT_EQ(got[2], "c");

    EXPECT_EQ(run(cache->exists_multi({"user:2", "nope"})).value(), (std::vector<bool>{true, false}));
    EXPECT_EQ(run(cache->delete_multi({"user:2", "user:2", "nope"})).value(), 1u);

    ASSERT_TRUE(run(cache->set("user:3", "d", std::nullopt)));
    // The pattern works on the keys as the caller named them, prefix stripped.
    EXPECT_EQ(run(cache->delete_by_pattern("^user:")).value(), 2u);
    EXPECT_EQ(run(cache->keys()).value(), std::vector<std::string>{"olduser:1"});
    EXPECT_EQ(run(cache->delete_by_pattern("user:")).value(), 1u);
    auto bad = run(cache->delete_by_pattern("(unclosed"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("Invalid pattern: "));
}

TEST_F(RedisCacheTest, Statistics) {
    raw.cmd({"SET", "foreign", "1"});
    CacheStats s = run(cache->stats());
    EXPECT_EQ(s.hits, 0u);
    EXPECT_EQ(s.misses, 0u);
    EXPECT_EQ(s.entries, 0u);  // the foreign key is not an entry
    EXPECT_EQ(s.avg_hit_rate, 0.0);

    ASSERT_TRUE(run(cache->set("a", "1", std::nullopt)));
    run(cache->get("a"));
    for (int i = 0; i < 3; ++i) run(cache->get("missing"));
    run(cache->exists("a"));  // not a lookup
    ASSERT_TRUE(run(cache->clear()));  // counters survive

    s = run(cache->stats());
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.hit_count, 1u);
    EXPECT_EQ(s.misses, 3u);
    EXPECT_EQ(s.miss_count, 3u);
    EXPECT_DOUBLE_EQ(s.avg_hit_rate, 0.25);
    EXPECT_EQ(s.entries, 0u);
    EXPECT_EQ(s.memory_usage_bytes, 0u);
    EXPECT_EQ(s.eviction_count, 0u);
    EXPECT_EQ(run(cache->cleanup_expired()).value(), 0u);
}

TEST_F(RedisCacheTest, ConcurrentCallersShareTheBackend) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string k = std::to_string(t) + ":" + std::to_string(i);
                ASSERT_TRUE(run(cache->set(k, k, std::nullopt)));
                ASSERT_EQ(run(cache->get(k)).value(), k);
            }
        });
    }
    for (auto& th : threads) th.join();
    CacheStats s = run(cache->stats());
    EXPECT_EQ(s.hits, 1600u);
    EXPECT_EQ(s.entries, 1600u);
}

// A server that goes away and comes back on the same port.
TEST(RedisOutage, FailuresAreReportedAndTheBackendRecovers) {
    test::RedisProcess server;
    Waits waits;
    RedisOptions options = waits.options();
    options.reply_poll = 20us;  // the polling read; the other tests use the blocking default
    auto cache = open_or_die(server.url(), options);
    ASSERT_TRUE(run(cache->set("k", "v", std::nullopt)));
    server.stop();

    EXPECT_FALSE(run(cache->get("k")).value());  // a miss, never an error
    EXPECT_FALSE(run(cache->exists("k")));
    auto set = run(cache->set("k", "w", std::nullopt));
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().display().starts_with("Redis set error: ")) << set.error().display();
    auto del = run(cache->del("k"));
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().display().starts_with("Redis delete error: "));
    auto keys = run(cache->keys());
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().display().starts_with("Redis keys error: "));
    auto clear = run(cache->clear());
    ASSERT_FALSE(clear);
    EXPECT_TRUE(clear.error().display().starts_with("Redis keys error: "));
    CacheStats s = run(cache->stats());
    EXPECT_EQ(s.entries, 0u);
    EXPECT_EQ(s.misses, 1u);
    EXPECT_EQ(run(cache->cleanup_expired()).value(), 0u);
    // Reconnection went through the back-off.
    EXPECT_TRUE(eventually([&] { return waits.count() > 0; }));

    server.start();
    // Right after the restart a caller may still meet the tail of a
    // reconnection sequence; the first success must come quickly.
    EXPECT_TRUE(eventually([&] { return bool(run(cache->set("k", "again", std::nullopt))); }, 2s));
    EXPECT_EQ(run(cache->get("k")).value(), "again");
}

// With real waits: while the server is away every caller fails at once, one
// back-off sequence serves them all, and the backend comes back by itself.
TEST(RedisOutage, CallersFailAtOnceAndShareOneReconnection) {
    test::RedisProcess server;
    RedisOptions options;
    options.backoff_factor = 20ms;  // waits up to 40, 80, .. 1280 ms
    std::atomic<int> waits{0};
    options.sleep = [&](std::chrono::milliseconds ms) {
        waits.fetch_add(1);
        std::this_thread::sleep_for(ms);
    };
    auto cache = open_or_die(server.url(), options);
    ASSERT_TRUE(run(cache->set("k", "v", std::nullopt)));
    server.stop();

    // Commands in a row and from several threads at once.
    double slowest = 0;
    for (int i = 0; i < 20; ++i) {
        double s = seconds_of([&] {
            auto r = run(cache->set("k", "w", std::nullopt));
            EXPECT_FALSE(r);
            if (!r) EXPECT_TRUE(r.error().display().starts_with("Redis set error: ")) << r.error().display();
        });
        slowest = std::max(slowest, s);
        std::this_thread::sleep_for(10ms);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) failed += !run(cache->get("k")).value();
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 160);
    EXPECT_LT(slowest, 0.1);  // never a caller's own back-off (40 ms and more)
    // 180 failed calls over about 200 ms: the waits of one sequence (two if
    // short draws ended the first early), not six per caller.
    EXPECT_LE(waits.load(), 12);

    server.start();  // empty: no persistence
    // The background retries find it without any caller's help.
    ASSERT_TRUE(eventually([&] { return bool(run(cache->set("k", "back", std::nullopt))); }, 5s));
    EXPECT_EQ(run(cache->get("k")).value(), "back");
}

TEST(RedisOutage, APausedServerTimesOut) {
    test::RedisProcess server;
    RedisOptions options;
    options.command_timeout = 300ms;
    options.connect_timeout = 300ms;
    auto cache = open_or_die(server.url(), options);
    ASSERT_TRUE(run(cache->set("k", "v", std::nullopt)));
    server.pause();

    struct Case {
        const char* op;
        std::function<std::optional<std::string>()> error;  // empty: no error to show
    };
    const Case cases[] = {
        {"set", [&]() -> std::optional<std::string> {
             auto r = run(cache->set("k", "w", std::nullopt));
             return r ? std::nullopt : std::optional(r.error().display());
         }},
        {"delete", [&]() -> std::optional<std::string> {
             auto r = run(cache->del("k"));
             return r ? std::nullopt : std::optional(r.error().display());
         }},
        {"keys", [&]() -> std::optional<std::string> {
             auto r = run(cache->keys());
             return r ? std::nullopt : std::optional(r.error().display());
         }},
    };
    const std::pair<const char*, const char*> expected[] = {
        {"set", "Redis set error: timed out"}, {"delete", "Redis delete error: timed out"},
        {"keys", "Redis keys error: timed out"}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].op);
        std::optional<std::string> error;
        double s = seconds_of([&] { error = cases[i].error(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, expected[i].second);
        EXPECT_LT(s, 2.0);  // one time-out, not a back-off sequence
    }
    EXPECT_FALSE(run(cache->get("k")).value());  // a miss

    // The commands that timed out may still run once it wakes up.
    server.resume();
    EXPECT_TRUE(eventually([&] { return bool(run(cache->set("k", "back", std::nullopt))); }, 5s));
    EXPECT_EQ(run(cache->get("k")).value(), "back");
}

TEST_F(RedisCacheTest, ForkedWorkersAndTheirParentEachGetTheirOwnReplies) {
    ASSERT_TRUE(run(cache->set("opened", "before the fork", std::nullopt)));  // a pooled connection to inherit
    EXPECT_EQ(testing::round_trips_beside_forked_workers(*cache, raw, test::test_redis_url()), "");
}

// A child forked while the parent's reconnecting thread waits out a back-off:
// that thread does not exist in the child, and will never end the
// reconnection there. The child connects for itself, and lets the cache go
// without waiting for that thread. The parent's reconnection goes on.
TEST(RedisFork, AChildForkedDuringAReconnectionConnectsAndLetsGoOnItsOwn) {
    test::RedisProcess server;
    struct {
        std::mutex mu;
        std::condition_variable cv;
        bool waiting = false, released = false;
    } gate;
    RedisOptions options;
    options.sleep = [&](std::chrono::milliseconds) {
        std::unique_lock lk(gate.mu);
        gate.waiting = true;
        gate.cv.notify_all();
        gate.cv.wait_for(lk, 30s, [&] { return gate.released; });
    };
    auto cache = open_or_die(server.url(), options);
    ASSERT_TRUE(run(cache->set("k", "v", std::nullopt)));
    server.stop();
    EXPECT_FALSE(run(cache->get("k")).value());  // the failure starts the reconnection
    {
        std::unique_lock lk(gate.mu);
        ASSERT_TRUE(gate.cv.wait_for(lk, 10s, [&] { return gate.waiting; })) << "no back-off began";
    }
    server.start();

    test::ForkedWorkers child(1, [&](int) {
        std::string trouble;
        if (auto r = run(cache->set("k", "child", std::nullopt)); !r) trouble = "set: " + r.error().display();
        else if (auto got = run(cache->get("k")); !got || *got != "child") trouble = "get: not what was set";
        cache.reset();
        return trouble;
    }, 10s);
    auto ends = child.finish();
    {
        std::lock_guard lk(gate.mu);
        gate.released = true;
    }
    gate.cv.notify_all();
    EXPECT_EQ(test::troubles(ends), "");
    EXPECT_TRUE(eventually([&] { return bool(run(cache->set("k", "parent", std::nullopt))); }));
    EXPECT_EQ(run(cache->get("k")).value(), "parent");
}

}  // namespace
}  // namespace zorv::cache
