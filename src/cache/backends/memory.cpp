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

inline MemoryCache::Entry* MemoryCache::find_live(Shard& s, const Keyed& k) {
    auto it = s.map.find(k);
    if (it == s.map.end()) {
        bump(s.misses);
        return nullptr;
    }
    if (expired(it->second)) {
        s.map.erase(it);
        bump(s.misses);
        return nullptr;
    }
    bump(s.hits);
    return &it->second;
}

// get_now, get_shared_now, set_now and exists_now are flattened: our unity
// batches are large enough that GCC stops inlining even std::string's moves,
// and here such calls cost as much as the work.
//
// A copy made under the lock: no reference to count.
[[gnu::flatten]] Result<std::optional<std::string>> MemoryCache::get_now(std::string_view key) {
    const Keyed k = keyed(key);
    Shard& s = shard_for(k);
    std::lock_guard lock(s.mutex);
    if (const Entry* e = find_live(s, k)) return std::optional<std::string>(e->value());
    return std::nullopt;
}

[[gnu::flatten]] Result<SharedText> MemoryCache::get_shared_now(std::string_view key) {
    const Keyed k = keyed(key);
    Shard& s = shard_for(k);
    std::lock_guard lock(s.mutex);
    Entry* e = find_live(s, k);
    if (!e) return nullptr;
    if (!e->shared) e->shared = std::make_shared<const std::string>(std::move(e->text));
    return e->shared;
}

// A new entry: kept out of set_now's flattened body, as the map's growth is large.
[[gnu::noinline]] void MemoryCache::insert(Map& map, const Keyed& k, std::string value,
                                           std::optional<uint64_t> expires_at) {
    map.emplace(StoredKey{std::string(k.text), k.hash}, Entry{std::move(value), nullptr, expires_at});
}

[[gnu::flatten]] Result<> MemoryCache::set_now(std::string_view key, std::string value, Ttl ttl) {
    const Keyed k = keyed(key);
    const std::optional<uint64_t> expires_at = ttl ? std::optional(expiry_after(now(), *ttl)) : std::nullopt;
    Shard& s = shard_for(k);
    // The replaced value is let go of after the lock: `value` takes an
    // unshared one (a parameter outlives the lock), `released` a shared one.
    SharedText released;
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end()) {
        insert(s.map, k, std::move(value), expires_at);
        return {};
    }
    Entry& e = it->second;
    e.text.swap(value);
    released = std::move(e.shared);
    e.expires_at = expires_at;
    return {};
}

Result<bool> MemoryCache::del_now(std::string_view key) {
    const Keyed k = keyed(key);
    Shard& s = shard_for(k);
    Entry removed;  // let go of after the lock
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end()) return false;
    removed = std::move(it->second);
    s.map.erase(it);
    return true;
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
        removed += boost::unordered::erase_if(s.map, [t](const auto& kv) { return kv.second.expired_at(t); });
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
