// Temporary stand-in for the in-process backend so that the hybrid backend can
// be built and tested here; dropped at merge.
#include <mutex>
#include <unordered_map>

#include "cache/backends/memory.hpp"

namespace zorv::cache {
namespace {

// One mutex guards the map and the hit and miss counts, and each operation holds it for its whole
// body.
class StubMemoryCache final : public Cache {
public:
    Async<Result<std::optional<std::string>>> get(std::string key) override {
        std::lock_guard g(m_);
        auto it = map_.find(key);
        // An expired entry is erased as it is found, so this miss both counts and removes it.
        if (it == map_.end() || it->second.is_expired()) {
            if (it != map_.end()) map_.erase(it);
            ++stats_.misses;
            co_return std::nullopt;
        }
        ++stats_.hits;
        co_return it->second.value;
    }
    Async<Result<>> set(std::string key, std::string value, Ttl ttl) override {
        std::lock_guard g(m_);
        // insert_or_assign replaces any entry under the key, so a repeated set resets both value
        // and expiry.
        map_.insert_or_assign(std::move(key), CachedValue::make(std::move(value), ttl));
        co_return Result<>{};
    }
    Async<Result<bool>> del(std::string key) override {
        std::lock_guard g(m_);
        // True for any removed entry, including an expired one that no read or sweep has removed
        // yet.
        co_return map_.erase(key) > 0;
    }
    Async<Result<>> clear() override {
        std::lock_guard g(m_);
        map_.clear();
        co_return Result<>{};
    }
    Async<CacheStats> stats() override {
        std::lock_guard g(m_);
        // Only get changes these counts; exists and cleanup_expired leave them as they are.
        co_return stats_;
    }
    Async<Result<uint64_t>> cleanup_expired() override {
        std::lock_guard g(m_);
        uint64_t n = std::erase_if(map_, [](auto& kv) { return kv.second.is_expired(); });
        co_return n;
    }
    Async<bool> exists(std::string key) override {
        std::lock_guard g(m_);
        auto it = map_.find(key);
        if (it == map_.end()) co_return false;
        if (it->second.is_expired()) {
            map_.erase(it);
            co_return false;
        }
        co_return true;
    }
    Async<Result<std::vector<std::string>>> keys() override {
        std::lock_guard g(m_);
        std::vector<std::string> out;
        // Expired entries that nothing has removed yet are listed too.
        for (auto& kv : map_) out.push_back(kv.first);
        co_return out;
    }

private:
    std::mutex m_;
    std::unordered_map<std::string, CachedValue> map_;
    CacheStats stats_;
};

}  // namespace

// Each call gives a new, empty cache with its own lock and map.
CacheHandle make_memory_cache() { return std::make_shared<StubMemoryCache>(); }

}  // namespace zorv::cache
