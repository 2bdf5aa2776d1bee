// Building the configured cache backend, with its fallback.
#include <gtest/gtest.h>

#include <mutex>

#include "cache/backends/hybrid.hpp"
#include "cache/module.hpp"
#include "core/facade.hpp"
#include "redis_server.hpp"

namespace zorv::cache {
namespace {

template <class T>
T run(Async<T> op) { return run_blocking(std::move(op)); }

// Captures the facade's records for one test.
class CacheModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Collects every record at Debug level and above. The mutex guards the list in case the
        // sink is called from more than one thread.
        facade::set_sink(
            [this](facade::Level level, std::string_view target, std::string_view message) {
                std::lock_guard g(mutex);
                records.push_back({level, std::string(target), std::string(message)});
            },
            facade::Level::Debug);
        // Replaces the retry wait with a counter, so connection retries cost no time and their
        // number can be checked.
        options.sleep = [this](std::chrono::milliseconds) { ++waits; };
    }
    // Removes the sink so that later logging does not write into a fixture that has been
    // destroyed.
    void TearDown() override { facade::set_sink({}, facade::Level::Off); }

    CacheHandle build(BackendType type, std::string url) {
        // Only the backend type and URL are set; every other setting keeps its default.
        CacheConfig config;
        config.backend_type = type;
        config.redis_url = std::move(url);
        return run(build_backend(config, options));
    }

    struct Record {
        facade::Level level;
        std::string target, message;
    };
    std::mutex mutex;
    std::vector<Record> records;
    RedisOptions options;
    int waits = 0;
};

TEST_F(CacheModuleTest, BuildsTheConfiguredBackend) {
    const std::string& url = test::test_redis_url();
    // The memory backend is built even when a Redis URL is present, and it is neither of the
    // Redis-based types.
    CacheHandle memory = build(BackendType::Memory, url);
    EXPECT_FALSE(dynamic_cast<RedisCache*>(memory.get()));
    EXPECT_FALSE(dynamic_cast<HybridCache*>(memory.get()));
    EXPECT_TRUE(dynamic_cast<RedisCache*>(build(BackendType::Redis, url).get()));
    EXPECT_TRUE(dynamic_cast<HybridCache*>(build(BackendType::Hybrid, url).get()));
    // A build that succeeds logs nothing.
    EXPECT_TRUE(records.empty());
}

TEST_F(CacheModuleTest, FallsBackToMemoryWithAWarning) {
    // A port from free_port() with nothing listening on it, so the connection is refused.
    std::string dead = "redis://127.0.0.1:" + std::to_string(test::free_port());
    struct Case {
        BackendType type;
        std::string url;
        std::string message;
        bool retried;
    };
    // An unparsable URL fails without any retry. A refused connection is retried, with six waits
    // in between, before the fallback.
    const Case cases[] = {
        {BackendType::Redis, "not a url",
         "Failed to create Redis cache (not a url): Redis client error: ", false},
        {BackendType::Redis, dead, "Failed to create Redis cache (" + dead + "): Redis connection error: ",
         true},
        {BackendType::Hybrid, dead,
         "Failed to create hybrid cache backend (Redis URL: " + dead + "): Redis connection error: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        records.clear();
        waits = 0;
        // The fallback still returns a cache, though of neither Redis-based type.
        CacheHandle cache = build(c.type, c.url);
        ASSERT_TRUE(cache);
        EXPECT_FALSE(dynamic_cast<RedisCache*>(cache.get()));
        EXPECT_FALSE(dynamic_cast<HybridCache*>(cache.get()));
        ASSERT_TRUE(run(cache->set("k", "v", std::nullopt)));  // a working cache
        EXPECT_EQ(run(cache->get("k")).value(), "v");

        // Each fallback logs exactly one warning, under the target "zorv::cache".
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, facade::Level::Warn);
        EXPECT_EQ(records[0].target, "zorv::cache");
        EXPECT_TRUE(records[0].message.starts_with(c.message)) << records[0].message;
        EXPECT_TRUE(records[0].message.ends_with(". Falling back to memory backend")) << records[0].message;
        EXPECT_EQ(waits, c.retried ? 6 : 0);
    }
}

TEST_F(CacheModuleTest, StatusNamesTheConfiguredType) {
    CacheConfig config;
    config.backend_type = BackendType::Redis;
    config.redis_url = "not a url";
    // The URL cannot be parsed, so the module runs over the memory fallback.
    CacheModule module(config, run(build_backend(config, options)));
    // The status names the configured type, not the backend that was actually built. set_config
    // changes the name alone.
    EXPECT_EQ(module.status(), "Cache manager initialized with backend: Redis");  // even after the fallback
    config.backend_type = BackendType::Hybrid;
    module.set_config(config);
    EXPECT_EQ(module.status(), "Cache manager initialized with backend: Hybrid");
    config.backend_type = BackendType::Memory;
    module.set_config(config);
    EXPECT_EQ(module.status(), "Cache manager initialized with backend: Memory");
}

}  // namespace
}  // namespace zorv::cache
