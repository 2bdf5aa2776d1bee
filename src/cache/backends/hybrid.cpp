#include "cache/backends/hybrid.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_set>

#include "cache/backends/memory.hpp"

namespace zorv::cache {
namespace {

uint64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// An in-process entry is the Redis deadline in epoch milliseconds (0: none),
// 8 bytes, followed by the value. The tier's own whole-second expiry only
// tidies up; the deadline decides what may be served.
constexpr size_t kHeader = sizeof(uint64_t);

std::string encode(uint64_t deadline_ms, std::string_view value) {
    std::string out(kHeader + value.size(), '\0');
    std::memcpy(out.data(), &deadline_ms, kHeader);
    std::memcpy(out.data() + kHeader, value.data(), value.size());
    return out;
}

// The value of a live entry, or nothing when the entry is past its deadline.
std::optional<std::string> decode(std::string entry, uint64_t now) {
    if (entry.size() < kHeader) return std::nullopt;
    uint64_t deadline = 0;
    std::memcpy(&deadline, entry.data(), kHeader);
    if (deadline != 0 && now >= deadline) return std::nullopt;
    entry.erase(0, kHeader);
    return entry;
}

// Whole seconds the in-process tier may keep an entry so that it lapses no
// later than `deadline_ms`; 0 means not at all.
uint64_t memory_ttl(uint64_t deadline_ms) {
    uint64_t last = deadline_ms / 1000, now = now_seconds();
    return last > now ? last - now : 0;
}

uint64_t deadline_after(uint64_t start_ms, uint64_t ttl_ms) {
    return ttl_ms > std::numeric_limits<uint64_t>::max() - start_ms ? std::numeric_limits<uint64_t>::max()
                                                                   : start_ms + ttl_ms;
}

// A write in progress on one stripe (and the clear stripe). `overlapped()`
// tells whether another writer ran at any moment of this one, in which case
// the order in which the two reached the tiers is unknown.
class WriteWindow {
public:
    WriteWindow(HybridCache::Stripe& own, HybridCache::Stripe& all)
        : own_(own), all_(all), all_generation_(all.generation.load()) {
        generation_ = own.generation.fetch_add(1) + 1;
        busy_ = own.writers.fetch_add(1) > 0 || (&own != &all && all.writers.load() > 0);
    }
    ~WriteWindow() { own_.writers.fetch_sub(1); }
    WriteWindow(const WriteWindow&) = delete;
    WriteWindow& operator=(const WriteWindow&) = delete;

    bool overlapped() const {
        return busy_ || own_.generation.load() != generation_ ||
               (&own_ != &all_ && all_.generation.load() != all_generation_);
    }

private:
    HybridCache::Stripe& own_;
    HybridCache::Stripe& all_;
    uint64_t all_generation_;
    uint64_t generation_;
    bool busy_;
};

}  // namespace

HybridCache::HybridCache(CacheHandle memory, std::shared_ptr<RedisCache> redis)
    : memory_(std::move(memory)), redis_(std::move(redis)) {}

Async<Result<std::shared_ptr<HybridCache>>> HybridCache::open(std::string url, RedisOptions options) {
    CacheHandle memory = make_memory_cache();
    auto redis = co_await RedisCache::open(std::move(url), std::move(options));
    if (!redis) co_return fail(redis.error());
    co_return std::make_shared<HybridCache>(std::move(memory), std::move(*redis));
}

HybridCache::Stripe& HybridCache::stripe_of(std::string_view key) {
    return stripes_[std::hash<std::string_view>{}(key) % stripes_.size()];
}

Async<Result<std::optional<std::string>>> HybridCache::get(std::string key) {
    auto held = co_await memory_->get(key);
    if (held && *held) {
        if (auto value = decode(std::move(**held), now_ms())) co_return value;
    }

    // Read through. A copy is made only when no write of this key (or clear)
    // ran meanwhile; one that started after the copy was taken drops it.
    Stripe& own = stripe_of(key);
    uint64_t generation = own.generation.load(), all_generation = all_.generation.load();
    bool quiet = own.writers.load() == 0 && all_.writers.load() == 0;
    auto unchanged = [&] { return own.generation.load() == generation && all_.generation.load() == all_generation; };

    uint64_t sent = now_ms();
    auto timed = co_await redis_->get_timed(key);
    if (!timed) co_return std::nullopt;

    uint64_t ttl_ms = std::min(timed->ttl_ms.value_or(kCopyTtlSeconds * 1000), kCopyTtlSeconds * 1000);
    uint64_t deadline = deadline_after(sent, ttl_ms);
    uint64_t seconds = memory_ttl(deadline);
    if (quiet && seconds > 0 && unchanged()) {
        (void)co_await memory_->set(key, encode(deadline, timed->value), seconds);
        if (!unchanged()) (void)co_await memory_->del(key);
    }
    co_return std::move(timed->value);
}

Async<Result<>> HybridCache::set(std::string key, std::string value, Ttl ttl) {
    WriteWindow window(stripe_of(key), all_);
    uint64_t sent = now_ms();
    auto stored = co_await redis_->set(key, value, ttl);
    if (!stored) {
        // Redis may or may not hold the new value; hold nothing here.
        (void)co_await memory_->del(key);
        co_return stored;
    }

    Result<> copied;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t deadline = ttl ? deadline_after(sent, *ttl > kMax / 1000 ? kMax : *ttl * 1000) : 0;
    if (!ttl) {
        copied = co_await memory_->set(key, encode(0, value), std::nullopt);
    } else if (uint64_t seconds = memory_ttl(deadline); seconds > 0) {
        copied = co_await memory_->set(key, encode(deadline, value), seconds);
    } else {
        auto removed = co_await memory_->del(key);
        if (!removed) copied = fail(removed.error());
    }
    if (window.overlapped()) (void)co_await memory_->del(key);
    co_return copied;
}

Async<Result<bool>> HybridCache::del(std::string key) {
    WriteWindow window(stripe_of(key), all_);
    auto in_redis = co_await redis_->del(key);
    auto in_memory = co_await memory_->del(key);
    if (!in_redis) co_return in_redis;
    if (!in_memory) co_return in_memory;
    co_return *in_redis || *in_memory;
}

Async<Result<>> HybridCache::clear() {
    WriteWindow window(all_, all_);
    auto in_redis = co_await redis_->clear();
    auto in_memory = co_await memory_->clear();
    if (!in_redis) co_return in_redis;
    co_return in_memory;
}

Async<CacheStats> HybridCache::stats() {
    CacheStats m = co_await memory_->stats();
    CacheStats r = co_await redis_->stats();
    CacheStats s;
    s.hits = m.hits + r.hits;
    s.misses = m.misses + r.misses;
    s.entries = m.entries + r.entries;
    s.memory_usage_bytes = m.memory_usage_bytes + r.memory_usage_bytes;
    s.hit_count = m.hit_count + r.hit_count;
    s.miss_count = m.miss_count + r.miss_count;
    s.eviction_count = m.eviction_count + r.eviction_count;
    uint64_t lookups = s.hits + s.misses;
    s.avg_hit_rate = lookups ? static_cast<double>(s.hits) / static_cast<double>(lookups) : 0.0;
    co_return s;
}

Async<Result<uint64_t>> HybridCache::cleanup_expired() {
    auto m = co_await memory_->cleanup_expired();
    if (!m) co_return m;
    auto r = co_await redis_->cleanup_expired();
    if (!r) co_return r;
    co_return *m + *r;
}

// The in-process tier's whole-second expiry lapses before the Redis deadline
// (memory_ttl), so a held key is a live one.
Async<bool> HybridCache::exists(std::string key) {
    // Awaited into locals: GCC mishandles co_await inside a condition.
    bool held = co_await memory_->exists(key);
    if (held) co_return true;
    bool stored = co_await redis_->exists(key);
    co_return stored;
}

Async<Result<std::vector<std::string>>> HybridCache::keys() {
    auto m = co_await memory_->keys();
    if (!m) co_return m;
    auto r = co_await redis_->keys();
    if (!r) co_return r;
    std::vector<std::string> out = std::move(*m);
    out.reserve(out.size() + r->size());  // no reallocation below: the views stay valid
    std::unordered_set<std::string_view> seen(out.begin(), out.end());
    for (std::string& k : *r) {
        if (seen.contains(k)) continue;
        out.push_back(std::move(k));
        seen.insert(out.back());
    }
    co_return out;
}

}  // namespace zorv::cache
