// The two-tier cache backend: an in-process tier in front of Redis. Redis is
// the source of truth; the in-process tier only ever holds what Redis held
// and never serves a value past its Redis expiry.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "cache/backends/redis.hpp"
#include "cache/cache.hpp"

namespace zorv::cache {

class HybridCache final : public Cache {
public:
    // Longest time a value read from Redis is kept in process.
    static constexpr uint64_t kCopyTtlSeconds = 3600;

    // A new in-process tier and a Redis tier for the URL; fails as
    // RedisCache::open does.
    static Async<Result<std::shared_ptr<HybridCache>>> open(std::string url, RedisOptions options = {});

    // `memory` must be empty and used by no one else.
    HybridCache(CacheHandle memory, std::shared_ptr<RedisCache> redis);

    Async<Result<std::optional<std::string>>> get(std::string key) override;
    Async<Result<>> set(std::string key, std::string value, Ttl ttl) override;
    Async<Result<bool>> del(std::string key) override;
    Async<Result<>> clear() override;
    Async<CacheStats> stats() override;
    Async<Result<uint64_t>> cleanup_expired() override;
    Async<bool> exists(std::string key) override;
    Async<Result<std::vector<std::string>>> keys() override;

    // Writers of one key (or of all keys, for clear) announce themselves
    // here so that an overlapping write or read-through can tell that its
    // in-process copy may be stale and drop it.
    struct Stripe {
        std::atomic<uint64_t> generation{0};
        std::atomic<uint64_t> writers{0};
    };

private:
    Stripe& stripe_of(std::string_view key);

    CacheHandle memory_;
    std::shared_ptr<RedisCache> redis_;
    std::array<Stripe, 64> stripes_;
    Stripe all_;
};

}  // namespace zorv::cache
