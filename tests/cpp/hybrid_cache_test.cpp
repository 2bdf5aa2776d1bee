// The two-tier backend: an in-process tier in front of a live redis-server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cache/backends/hybrid.hpp"
#include "cache/backends/memory.hpp"
#include "cache_support.hpp"
#include "redis_server.hpp"

namespace zorv::cache {
namespace {

using namespace std::chrono_literals;
using test::RawRedis;

template <class T>
T run(Async<T> op) { return run_blocking(std::move(op)); }

RedisOptions no_waiting() {
    RedisOptions o;
    o.sleep = [](std::chrono::milliseconds) {};
    return o;
}

std::shared_ptr<HybridCache> hybrid_over(CacheHandle memory, const std::string& url) {
    auto redis = run(RedisCache::open(url, no_waiting()));
    if (!redis) throw std::runtime_error(redis.error().display());
    return std::make_shared<HybridCache>(std::move(memory), std::move(*redis));
}

class HybridCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        raw.cmd({"FLUSHDB"});
        cache = hybrid_over(memory, test::test_redis_url());
    }
    void TearDown() override { raw.cmd({"FLUSHDB"}); }
    RawRedis raw{test::test_redis_url()};
    CacheHandle memory = make_memory_cache();  // the in-process tier, to look at it
    std::shared_ptr<HybridCache> cache;
};

TEST_F(HybridCacheTest, WriteThroughThenReadFromProcess) {
    ASSERT_TRUE(run(cache->set("k", R"({"v":1})", std::nullopt)));
    EXPECT_EQ(raw.cmd({"GET", "zorv:cache:k"}).str, R"({"v":1})");
    EXPECT_TRUE(run(memory->exists("k")));

    EXPECT_EQ(run(cache->get("k")).value(), R"({"v":1})");
    EXPECT_TRUE(run(cache->exists("k")));
    CacheStats s = run(cache->stats());
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.hit_count + s.miss_count, 0u);  // Redis was not asked
}

TEST_F(HybridCacheTest, ReadThroughCopiesIntoTheProcess) {
    raw.cmd({"SET", "zorv:cache:r", "from-redis"});
    EXPECT_EQ(run(cache->get("r")).value(), "from-redis");
    EXPECT_TRUE(run(memory->exists("r")));
    EXPECT_EQ(run(cache->get("r")).value(), "from-redis");

    CacheStats s = run(cache->stats());
    EXPECT_EQ(s.hit_count, 1u);  // one Redis read, the second came from the process
    EXPECT_EQ(s.hits, 2u);
    EXPECT_EQ(s.misses, 1u);     // the first in-process lookup

    // A key in neither tier: a miss in each, and nothing copied.
    EXPECT_FALSE(run(cache->get("none")).value());
    EXPECT_FALSE(run(memory->exists("none")));
    s = run(cache->stats());
    EXPECT_EQ(s.misses, 3u);
    // The rate is taken over all lookups of both tiers: 2 hits in 5.
    EXPECT_DOUBLE_EQ(s.avg_hit_rate, 2.0 / 5.0);
}

TEST_F(HybridCacheTest, ACopyNeverOutlivesItsRedisExpiry) {
    raw.cmd({"SET", "zorv:cache:e", "soon", "PX", "1300"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(cache->get("e")).value(), "soon");
    EXPECT_EQ(run(cache->get("e")).value(), "soon");
    std::this_thread::sleep_until(start + 1400ms);
    EXPECT_FALSE(run(cache->exists("e")));
    EXPECT_FALSE(run(cache->get("e")).value());

    // The same for a value written through the hybrid with a time-to-live.
    ASSERT_TRUE(run(cache->set("w", "brief", 1)));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(cache->get("w")).value(), "brief");
    std::this_thread::sleep_until(start + 1050ms);
    EXPECT_FALSE(run(cache->exists("w")));
    EXPECT_FALSE(run(cache->get("w")).value());
}

TEST_F(HybridCacheTest, ZeroTtlRemovesFromBothTiers) {
    ASSERT_TRUE(run(cache->set("z", "v", std::nullopt)));
    ASSERT_TRUE(run(cache->set("z", "v", 0)));
    EXPECT_FALSE(run(memory->exists("z")));
    EXPECT_EQ(raw.cmd({"EXISTS", "zorv:cache:z"}).integer, 0);
    EXPECT_FALSE(run(cache->get("z")).value());
}

TEST_F(HybridCacheTest, DeleteClearAndKeys) {
    ASSERT_TRUE(run(cache->set("a", "1", std::nullopt)));
    ASSERT_TRUE(run(cache->set("b", "2", 100)));
    raw.cmd({"SET", "zorv:cache:c", "3"});  // only in Redis
    raw.cmd({"SET", "foreign", "4"});

    auto keys = run(cache->keys()).value();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));

    EXPECT_TRUE(run(cache->del("a")).value());
    EXPECT_FALSE(run(memory->exists("a")));
    EXPECT_FALSE(run(cache->del("a")).value());
    EXPECT_TRUE(run(cache->del("c")).value());

    ASSERT_TRUE(run(cache->clear()));
    EXPECT_TRUE(run(cache->keys()).value().empty());
    EXPECT_FALSE(run(cache->get("b")).value());
    EXPECT_EQ(raw.cmd({"GET", "foreign"}).str, "4");
    EXPECT_EQ(run(cache->delete_by_pattern("")).value(), 0u);
}

TEST_F(HybridCacheTest, MultiKeyOperationsReadThrough) {
    raw.cmd({"SET", "zorv:cache:x", "1"});
    ASSERT_TRUE(run(cache->set_multi({{"y", "2"}}, std::nullopt)));
    auto got = run(cache->get_multi({"x", "y", "w"})).value();
    EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"1", "2", std::nullopt}));
    EXPECT_TRUE(run(memory->exists("x")));
    EXPECT_EQ(run(cache->delete_multi({"x", "y", "w"})).value(), 2u);
}

// Writers, read-throughs and in-process evictions on one key at once: when
// they are done, the process must serve what Redis holds, never an older
// value copied late.
TEST_F(HybridCacheTest, NoStaleCopyAfterConcurrentWritesAndReads) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        std::atomic<int> writing{2};
        for (const char* writer : {"a", "b"})
            threads.emplace_back([&, writer] {
                for (int i = 1; i <= 150; ++i)
                    ASSERT_TRUE(run(cache->set("hot", writer + std::to_string(i), std::nullopt)));
                if (--writing == 0) done = true;
            });
        threads.emplace_back([&] {  // stands for in-process expiry
            while (!done) run(memory->del("hot"));
        });
        for (int r = 0; r < 4; ++r)
            threads.emplace_back([&] {
                while (!done) run(cache->get("hot"));
            });
        for (auto& t : threads) t.join();
        std::string stored = raw.cmd({"GET", "zorv:cache:hot"}).str;
        EXPECT_TRUE(stored == "a150" || stored == "b150") << stored;
        EXPECT_EQ(run(cache->get("hot")).value(), stored) << "round " << round;
    }
}

TEST(HybridOpen, UnreachableServer) {
    auto c = run(HybridCache::open("redis://127.0.0.1:" + std::to_string(test::free_port()), no_waiting()));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().display().starts_with("Redis connection error: ")) << c.error().display();
}

// A failed Redis write leaves nothing that only this process would see.
TEST(HybridOutage, FailedWriteLeavesNoInProcessValue) {
    test::RedisProcess server;
    CacheHandle memory = make_memory_cache();
    auto cache = hybrid_over(memory, server.url());
    ASSERT_TRUE(run(cache->set("k", "old", std::nullopt)));
    server.stop();

    auto set = run(cache->set("k", "new", std::nullopt));
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().display().starts_with("Redis set error: "));
    EXPECT_FALSE(run(memory->exists("k")));
    EXPECT_FALSE(run(cache->get("k")).value());  // and get never fails
    EXPECT_FALSE(run(cache->exists("k")));
    EXPECT_FALSE(run(cache->del("k")));
    EXPECT_FALSE(run(cache->clear()));
    EXPECT_EQ(run(cache->stats()).entries, 0u);
}

// Keys written beside the cache are read through its Redis tier in every
// process.
TEST_F(HybridCacheTest, ForkedWorkersAndTheirParentEachGetTheirOwnReplies) {
    ASSERT_TRUE(run(cache->set("opened", "before the fork", std::nullopt)));  // a pooled connection to inherit
    EXPECT_EQ(testing::round_trips_beside_forked_workers(*cache, raw, test::test_redis_url()), "");
}

}  // namespace
}  // namespace zorv::cache
