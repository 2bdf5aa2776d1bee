// The cache interface shared by every backend, its entry and statistics records.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"

namespace zorv::cache {

// Wall-clock seconds since the Unix epoch (0 before it).
//
// The coarse clock (what time() reads) costs a quarter of the precise one but
// shows the time of the last tick: just after a second boundary it still
// shows the previous second, and an entry stored then would expire almost at
// once. Its lag is a few ticks at most (the kernel updates it itself after a
// few missed ones), so a coarse reading well before the next boundary already
// names the right second; only one in a second's last kCoarseGuardNs asks the
// precise clock.
inline constexpr long kCoarseGuardNs = 100'000'000;

inline uint64_t now_seconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0 || ts.tv_nsec >= 1'000'000'000 - kCoarseGuardNs)
        clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec > 0 ? static_cast<uint64_t>(ts.tv_sec) : 0;
}

// now + ttl, held at the top of the range instead of wrapping.
constexpr uint64_t expiry_after(uint64_t now, uint64_t ttl) {
    return ttl > UINT64_MAX - now ? UINT64_MAX : now + ttl;
}

struct CachedValue {
    std::string value;
    std::optional<uint64_t> expires_at;
    std::optional<uint64_t> last_accessed;

    static CachedValue make(std::string value, std::optional<uint64_t> ttl_seconds);
    static CachedValue make(std::string value, std::optional<uint64_t> ttl_seconds, uint64_t now);
    static CachedValue make_default();
    bool is_expired() const { return is_expired(now_seconds()); }
    bool is_expired(uint64_t now) const { return expires_at && now >= *expires_at; }
    void touch() { last_accessed = now_seconds(); }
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

// A stored value that its reader shares with the store: it stays whole while
// the entry is overwritten or removed, and reading it needs no copy.
using SharedText = std::shared_ptr<const std::string>;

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

// A backend whose operations never wait may also offer them as plain calls
// with the same results, so that a caller outside any async runtime need not
// build one just to run work that completes at once. Found by dynamic_cast.
class ImmediateCache {
public:
    virtual ~ImmediateCache() = default;

    virtual Result<std::optional<std::string>> get_now(std::string_view key) = 0;
    // The same entry without a copy of its value; null when there is none.
    virtual Result<SharedText> get_shared_now(std::string_view key) = 0;
    virtual Result<> set_now(std::string_view key, std::string value, Ttl ttl) = 0;
    virtual Result<bool> del_now(std::string_view key) = 0;
    virtual Result<> clear_now() = 0;
    virtual CacheStats stats_now() = 0;
    virtual Result<uint64_t> cleanup_expired_now() = 0;
    virtual bool exists_now(std::string_view key) = 0;
    virtual Result<std::vector<std::string>> keys_now() = 0;
};

}  // namespace zorv::cache
