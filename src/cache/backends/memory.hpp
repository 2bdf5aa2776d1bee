// The in-process cache backend: per-entry expiry decided on read.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "cache/cache.hpp"

namespace zorv::cache {

// A time source that moves only when told to, for tests of expiry.
class ManualClock {
public:
    explicit ManualClock(uint64_t start = 1'000'000) : now_(start) {}
    uint64_t now() const { return now_.load(std::memory_order_relaxed); }
    void set(uint64_t t) { now_.store(t, std::memory_order_relaxed); }
    void advance(uint64_t seconds) { now_.fetch_add(seconds, std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> now_;
};

// Entries live in a fixed set of shards, each a flat hash map behind its own
// mutex, so that concurrent callers rarely meet. Expiry is checked and an
// expired entry removed under one hold of the shard's lock: a value stored
// meanwhile can never be removed in its place.
class MemoryCache final : public Cache, public ImmediateCache {
public:
    // `clock` replaces the wall clock (tests); null means the wall clock.
    explicit MemoryCache(std::shared_ptr<const ManualClock> clock = nullptr);

    Async<Result<std::optional<std::string>>> get(std::string key) override;
    Async<Result<>> set(std::string key, std::string value, Ttl ttl) override;
    Async<Result<bool>> del(std::string key) override;
    Async<Result<>> clear() override;
    Async<CacheStats> stats() override;
    Async<Result<uint64_t>> cleanup_expired() override;
    Async<bool> exists(std::string key) override;
    Async<Result<std::vector<std::string>>> keys() override;

    Result<std::optional<std::string>> get_now(std::string_view key) override;
    Result<SharedText> get_shared_now(std::string_view key) override;
    Result<> set_now(std::string_view key, std::string value, Ttl ttl) override;
    Result<bool> del_now(std::string_view key) override;
    Result<> clear_now() override;
    CacheStats stats_now() override;
    Result<uint64_t> cleanup_expired_now() override;
    bool exists_now(std::string_view key) override;
    Result<std::vector<std::string>> keys_now() override;

private:
    // A key is hashed once per call: the hash picks the shard and is handed
    // to the map with the key, and each stored key keeps its own, so that
    // neither a probe nor the map's growth hashes a key again.
    struct Keyed {
        std::string_view text;
        size_t hash;
    };
    struct StoredKey {
        std::string text;
        size_t hash;
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(const Keyed& k) const noexcept { return k.hash; }
        size_t operator()(const StoredKey& k) const noexcept { return k.hash; }
    };
    struct Eq {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
        }
    };
    // The value stays in the entry until a reader takes it by reference
    // (get_shared_now moves it into a shared text); a set stores its text in
    // the entry again and lets go of the shared one, never writing into it.
    // So only the first such read after a set allocates for the sharing.
    struct Entry {
        std::string text;   // the value while `shared` is null
        SharedText shared;  // the value once a reader has taken it
        std::optional<uint64_t> expires_at;

        const std::string& value() const { return shared ? *shared : text; }
        bool expired_at(uint64_t t) const { return expires_at && t >= *expires_at; }
    };
    using Map = boost::unordered_flat_map<StoredKey, Entry, Hash, Eq>;

    struct alignas(64) Shard {
        std::mutex mutex;
        Map map;
        // Written only while `mutex` is held; atomic so that stats() reads
        // them without taking any lock.
        std::atomic<uint64_t> hits{0};
        std::atomic<uint64_t> misses{0};
    };
    static constexpr size_t kShards = 32;

    static void insert(Map& map, const Keyed& k, std::string value, std::optional<uint64_t> expires_at);
    // The live entry under `k`, in the shard whose lock the caller holds; an
    // expired one is removed. Counts the hit or the miss.
    Entry* find_live(Shard& s, const Keyed& k);
    static Keyed keyed(std::string_view key) { return {key, std::hash<std::string_view>{}(key)}; }
    Shard& shard_for(const Keyed& key) {
        // Fold the high bits in: the flat maps mix the whole hash on their own.
        return (*shards_)[(key.hash ^ (key.hash >> 32)) % kShards];
    }
    // Whether `v` has expired; the clock is read only for an entry that can.
    bool expired(const Entry& v) const { return v.expires_at && v.expired_at(now()); }
    uint64_t now() const { return clock_ ? clock_->now() : now_seconds(); }

    std::shared_ptr<const ManualClock> clock_;
    std::unique_ptr<std::array<Shard, kShards>> shards_;
};

// A new empty cache on the wall clock.
CacheHandle make_memory_cache();

}  // namespace zorv::cache
