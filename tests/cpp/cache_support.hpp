// Helpers shared by the cache tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/backends/memory.hpp"
#include "cache/backends/redis.hpp"
#include "core/async.hpp"
#include "core/facade.hpp"
#include "fork_support.hpp"
#include "redis_server.hpp"

namespace zorv::cache::testing {

// A backend over a real in-process cache that can be told to fail, to report
// chosen statistics, and that counts the calls it gets. It offers no plain
// calls, so managers over it take the asynchronous road.
class ScriptedCache final : public Cache {
public:
    std::shared_ptr<MemoryCache> inner = std::make_shared<MemoryCache>();
    std::optional<Error> fail_with;              // every fallible operation fails
    std::optional<std::string> fail_key;         // only operations on this key fail
    bool fail_keys = false;                      // keys() fails
    std::optional<CacheStats> scripted_stats;
    int calls = 0;

    Async<Result<std::optional<std::string>>> get(std::string key) override {
        ++calls;
        if (auto e = failure(key)) co_return fail(*e);
        co_return inner->get_now(key);
    }
    Async<Result<>> set(std::string key, std::string value, Ttl ttl) override {
        ++calls;
        if (auto e = failure(key)) co_return fail(*e);
        co_return inner->set_now(key, std::move(value), ttl);
    }
    Async<Result<bool>> del(std::string key) override {
        ++calls;
        if (auto e = failure(key)) co_return fail(*e);
        co_return inner->del_now(key);
    }
    Async<Result<>> clear() override {
        ++calls;
        if (fail_with) co_return fail(*fail_with);
        co_return inner->clear_now();
    }
    Async<CacheStats> stats() override {
        ++calls;
        co_return scripted_stats ? *scripted_stats : inner->stats_now();
    }
    Async<Result<uint64_t>> cleanup_expired() override {
        ++calls;
        if (fail_with) co_return fail(*fail_with);
        co_return inner->cleanup_expired_now();
    }
    Async<bool> exists(std::string key) override {
        ++calls;
        co_return inner->exists_now(key);
    }
    Async<Result<std::vector<std::string>>> keys() override {
        ++calls;
        if (fail_keys) co_return fail(Error::redis("keys refused"));
        co_return inner->keys_now();
    }

private:
    std::optional<Error> failure(const std::string& key) const {
        if (fail_with) return fail_with;
        if (fail_key && *fail_key == key) return Error::redis("refused " + key);
        return std::nullopt;
    }
};

// Captures what reaches the logging facade while it lives.
class CapturedLog {
public:
    struct Record {
        facade::Level level;
        std::string target, message;
    };

    CapturedLog() {
        facade::set_sink(
            [this](facade::Level l, std::string_view t, std::string_view m) {
                std::lock_guard lock(mutex_);
                records_.push_back({l, std::string(t), std::string(m)});
            },
            facade::Level::Debug);
    }
    ~CapturedLog() { facade::set_sink({}, facade::Level::Off); }

    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& r : records()) out.push_back(r.message);
        return out;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

template <class T>
T run(Async<T> op) {
    return run_blocking(std::move(op));
}

// `count` keys of its own under `tag`, each written through a Redis-backed
// `cache` and read back, and as many written beside it over `raw` and read
// through it (a two-tier cache reads those from Redis). What went wrong, or
// nothing when every call gave the right answer.
inline std::string round_trips(Cache& cache, test::RawRedis& raw, const std::string& tag, int count) {
    auto shown = [](const Result<std::optional<std::string>>& r) {
        return !r ? "error " + r.error().display() : *r ? "'" + **r + "'" : std::string("nothing");
    };
    for (int i = 0; i < count; ++i) {
        const std::string key = tag + ":" + std::to_string(i), beside = tag + ":beside:" + std::to_string(i);
        if (auto r = run(cache.set(key, "value of " + key, std::nullopt)); !r)
            return "set " + key + ": " + r.error().display();
        raw.cmd({"SET", std::string(RedisCache::kKeyPrefix) + beside, "value of " + beside});
        for (const std::string& k : {beside, key})
            if (auto r = run(cache.get(k)); !r || !*r || **r != "value of " + k) return "get " + k + ": " + shown(r);
    }
    return {};
}

// Pre-forked workers: the process that opened `cache` forks three workers and
// goes on using it beside them, each process doing round_trips with keys of
// its own. A connection shared across the fork hands one process's replies
// to another. What went wrong, in the parent or a worker.
inline std::string round_trips_beside_forked_workers(Cache& cache, test::RawRedis& raw, const std::string& url) {
    constexpr int kEach = 200;
    test::ForkedWorkers workers(3, [&](int i) {
        test::RawRedis own(url);
        return round_trips(cache, own, "worker" + std::to_string(i), kEach);
    });
    workers.start();
    std::string parent = round_trips(cache, raw, "parent", kEach);
    return (parent.empty() ? "" : "parent: " + parent + "\n") + test::troubles(workers.finish());
}

}  // namespace zorv::cache::testing
