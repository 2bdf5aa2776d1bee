// The cache interface shared by every backend, its entry and statistics records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"

namespace zorv::cache {

// Wall-clock seconds since the Unix epoch (0 before it).
uint64_t now_seconds();

struct CachedValue {
    std::string value;
    std::optional<uint64_t> expires_at;
    std::optional<uint64_t> last_accessed;

    static CachedValue make(std::string value, std::optional<uint64_t> ttl_seconds);
    static CachedValue make_default();
    bool is_expired() const;
    void touch();
};

struct CacheStats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t entries = 0;
    uint64_t memory_usage_bytes = 0;
    double avg_hit_rate = 0.0;
    uint64_t hit_count = 0;
    uint64_t miss_count = 0;
    uint64_t eviction_count = 0;
};

using Ttl = std::optional<uint64_t>;  // seconds; absent: never expires

// Every operation may be called concurrently through one shared handle.
// Arguments are taken by value: an operation may suspend.
class Cache {
public:
    virtual ~Cache() = default;

    virtual Async<Result<std::optional<std::string>>> get(std::string key) = 0;
    virtual Async<Result<>> set(std::string key, std::string value, Ttl ttl) = 0;
    virtual Async<Result<bool>> del(std::string key) = 0;
    virtual Async<Result<>> clear() = 0;
    virtual Async<CacheStats> stats() = 0;
    virtual Async<Result<uint64_t>> cleanup_expired() = 0;
    virtual Async<bool> exists(std::string key) = 0;
    virtual Async<Result<std::vector<std::string>>> keys() = 0;

    // Built only on the eight operations above.
    Async<Result<std::vector<std::optional<std::string>>>> get_multi(std::vector<std::string> keys);
    Async<Result<>> set_multi(std::vector<std::pair<std::string, std::string>> pairs, Ttl ttl);
    Async<Result<uint64_t>> delete_multi(std::vector<std::string> keys);
    Async<Result<std::vector<bool>>> exists_multi(std::vector<std::string> keys);
    Async<Result<uint64_t>> delete_by_pattern(std::string pattern);
};

using CacheHandle = std::shared_ptr<Cache>;

}  // namespace zorv::cache
