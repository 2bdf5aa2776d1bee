#include "cache/backends/memory.hpp"

namespace zorv::cache {

namespace {

// The counters' writers are serialised by the shard's lock, so a plain
// load-and-store suffices; readers only need an untorn value.
inline void bump(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

MemoryCache::MemoryCache(std::shared_ptr<const ManualClock> clock)
    : clock_(std::move(clock)), shards_(std::make_unique<std::array<Shard, kShards>>()) {}

// get_now, set_now and exists_now are flattened: our unity batches are large
// enough that GCC stops inlining even std::string's moves, and here such
// calls cost as much as the work.
[[gnu::flatten]] Result<std::optional<std::string>> MemoryCache::get_now(std::string_view key) {
    const Keyed k = keyed(key);
    Shard& s = shard_for(k);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end()) {
        bump(s.misses);
        return std::nullopt;
    }
    if (expired(it->second)) {
        s.map.erase(it);
        bump(s.misses);
        return std::nullopt;
    }
    bump(s.hits);
    return it->second.value;
}

// A new entry: kept out of set_now's flattened body, as the map's growth is large.
[[gnu::noinline]] void MemoryCache::insert(Map& map, const Keyed& k, std::string value, Ttl ttl, uint64_t t) {
    map.emplace(StoredKey{std::string(k.text), k.hash}, CachedValue::make(std::move(value), ttl, t));
}

[[gnu::flatten]] Result<> MemoryCache::set_now(std::string_view key, std::string value, Ttl ttl) {
    const uint64_t t = now();
    const Keyed k = keyed(key);
    Shard& s = shard_for(k);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end()) {
        insert(s.map, k, std::move(value), ttl, t);
        return {};
    }
    // In place: the entry's fields as CachedValue::make sets them.
    CachedValue& e = it->second;
    e.value = std::move(value);
    e.expires_at = ttl ? std::optional<uint64_t>(expiry_after(t, *ttl)) : std::nullopt;
    e.last_accessed = t;
    return {};
}

Result<bool> MemoryCache::del_now(std::string_view key) {
    const Keyed k = keyed(key);
    Shard& s = shard_for(k);
    std::lock_guard lock(s.mutex);
    return s.map.erase(k) > 0;
}

Result<> MemoryCache::clear_now() {
    for (Shard& s : *shards_) {
        std::lock_guard lock(s.mutex);
        s.map.clear();
    }
    return {};
}

CacheStats MemoryCache::stats_now() {
    CacheStats out;
    for (const Shard& s : *shards_) {
        out.hits += s.hits.load(std::memory_order_relaxed);
        out.misses += s.misses.load(std::memory_order_relaxed);
    }
    return out;
}

Result<uint64_t> MemoryCache::cleanup_expired_now() {
    uint64_t removed = 0;
    for (Shard& s : *shards_) {
        std::lock_guard lock(s.mutex);
        uint64_t t = now();
        removed += boost::unordered::erase_if(s.map, [t](const auto& kv) { return kv.second.is_expired(t); });
    }
    return removed;
}

[[gnu::flatten]] bool MemoryCache::exists_now(std::string_view key) {
    const Keyed k = keyed(key);
    Shard& s = shard_for(k);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end()) return false;
    if (expired(it->second)) {
        s.map.erase(it);
        return false;
    }
    return true;
}

Result<std::vector<std::string>> MemoryCache::keys_now() {
    std::vector<std::string> out;
    for (Shard& s : *shards_) {
        std::lock_guard lock(s.mutex);
        out.reserve(out.size() + s.map.size());
        for (const auto& kv : s.map) out.push_back(kv.first.text);
    }
    return out;
}

// The asynchronous operations complete at once: nothing here waits.
Async<Result<std::optional<std::string>>> MemoryCache::get(std::string key) { co_return get_now(key); }
Async<Result<>> MemoryCache::set(std::string key, std::string value, Ttl ttl) {
    co_return set_now(key, std::move(value), ttl);
}
Async<Result<bool>> MemoryCache::del(std::string key) { co_return del_now(key); }
Async<Result<>> MemoryCache::clear() { co_return clear_now(); }
Async<CacheStats> MemoryCache::stats() { co_return stats_now(); }
Async<Result<uint64_t>> MemoryCache::cleanup_expired() { co_return cleanup_expired_now(); }
Async<bool> MemoryCache::exists(std::string key) { co_return exists_now(key); }
Async<Result<std::vector<std::string>>> MemoryCache::keys() { co_return keys_now(); }

CacheHandle make_memory_cache() { return std::make_shared<MemoryCache>(); }

}  // namespace zorv::cache
