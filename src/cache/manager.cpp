/*
 * Implements CacheManager's non-template operations: each logs a begin record, awaits or calls the
 * backend, then runs the result through an end step. That step logs the outcome and, for delete
 * and clear, publishes an event on the shared channel. The asynchronous forms go through backend_
 * and the _now forms through immediate_, sharing the same steps so records and events match. Two
 * fmt formatters let the log calls print a TTL and an Error.
 */
#include "cache/manager.hpp"

#include "core/facade.hpp"

namespace zorv::cache {

namespace {

constexpr std::string_view kTarget = kManagerTarget;

// A time-to-live as the log shows it: Some(3600) or None.
struct TtlText {
    Ttl ttl;
};

}  // namespace
}  // namespace zorv::cache

// Inherits string_view's formatter only for its parse step; format writes the text directly.
template <>
struct fmt::formatter<zorv::cache::TtlText> : fmt::formatter<std::string_view> {
    auto format(const zorv::cache::TtlText& t, format_context& ctx) const {
        if (!t.ttl) return fmt::format_to(ctx.out(), "None");
        return fmt::format_to(ctx.out(), "Some({})", *t.ttl);
    }
};

// Lets an Error go straight into a log argument, printed as its display() text.
template <>
struct fmt::formatter<zorv::Error> : fmt::formatter<std::string_view> {
    auto format(const zorv::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};

namespace zorv::cache {

// immediate_ is null when the backend is not an ImmediateCache; every _now method dereferences it,
// so those are meant only where immediate() is true.
CacheManager::CacheManager(CacheHandle backend)
    : backend_(std::move(backend)),
      immediate_(dynamic_cast<ImmediateCache*>(backend_.get())),
      channel_(std::make_shared<Broadcast<CacheEvent>>(kEventCapacity)) {}

void CacheManager::publish_event(CacheEvent event) {
    // Tested first so that describe() is not built when Info records are off.
    if (facade::enabled(facade::Level::Info))
        facade::info(kTarget, "[ZORV.Cache] Publishing cache event: {}", event.describe());
    channel_->send(std::move(event));
}

void CacheManager::publish_invalidate(std::string_view key) {
    if (facade::enabled(facade::Level::Info))
        facade::info(kTarget, "[ZORV.Cache] Publishing cache event: Invalidate(key: {})", key);
    channel_->send_with([&](CacheEvent& slot) {
        slot.text.assign(key);  // first: a failed copy leaves the slot as it was
        slot.kind = CacheEvent::Kind::Invalidate;
    });
}

void CacheManager::log_get_begin(std::string_view key) {
    facade::debug(kTarget, "[ZORV.Cache] Getting cache key: {}", key);
}

void CacheManager::log_get_end(std::string_view key, bool hit) {
    if (!hit) facade::debug(kTarget, "[ZORV.Cache] Cache miss for key: {}", key);
    else facade::debug(kTarget, "[ZORV.Cache] Cache hit for key: {}", key);
}

void CacheManager::log_set_begin(std::string_view key, Ttl ttl) {
    facade::debug(kTarget, "[ZORV.Cache] Setting cache key: {} with TTL: {}", key, TtlText{ttl});
}

void CacheManager::log_set_end(std::string_view key, const Result<>& r) {
    if (r) facade::debug(kTarget, "[ZORV.Cache] Successfully set cache key: {}", key);
    else facade::error(kTarget, "[ZORV.Cache] Failed to set cache key {}: {}", key, r.error());
}

void CacheManager::del_begin(std::string_view key) {
    facade::debug(kTarget, "[ZORV.Cache] Deleting cache key: {}", key);
}

Result<bool> CacheManager::del_end(std::string_view key, Result<bool> r) {
    if (!r) facade::error(kTarget, "[ZORV.Cache] Failed to delete cache key {}: {}", key, r.error());
    else if (*r) facade::debug(kTarget, "[ZORV.Cache] Successfully deleted cache key: {}", key);
    else facade::debug(kTarget, "[ZORV.Cache] Cache key not found for deletion: {}", key);
    // Invalidate is published whatever the outcome: after a failure, after a deletion, or for a
    // key that was not there.
    publish_invalidate(key);
    return r;
}

void CacheManager::clear_begin() { facade::info(kTarget, "[ZORV.Cache] Clearing all cache entries"); }

Result<> CacheManager::clear_end(Result<> r) {
    if (r) facade::info(kTarget, "[ZORV.Cache] Successfully cleared all cache entries");
    else facade::error(kTarget, "[ZORV.Cache] Failed to clear cache: {}", r.error());
    // As with delete, the clear event goes out even when the backend reported a failure.
    publish_event(CacheEvent::clear());
    return r;
}

CacheStats CacheManager::stats_end(CacheStats s) {
    facade::info(kTarget, "[ZORV.Cache] Cache Statistics: hits={}, misses={}, entries={}, hit_rate={:.2f}%", s.hits,
                 s.misses, s.entries, s.avg_hit_rate * 100.0);
    // hits + misses saturates instead of wrapping: e.g. hits = UINT64_MAX with misses = 1 gives
    // UINT64_MAX, not 0.
    uint64_t total = s.hits > UINT64_MAX - s.misses ? UINT64_MAX : s.hits + s.misses;
    // The warning needs more than 100 operations and a rate below half: 40 hits with 80 misses
    // give 120 operations at 33.33%, so it is logged.
    if (total > 100) {
        double rate = static_cast<double>(s.hits) / static_cast<double>(total);
        if (rate < 0.5)
            facade::warn(kTarget, "[ZORV.Cache] Warning: Low cache hit rate ({:.2f}%) with {} total operations",
                         rate * 100.0, total);
    }
    return s;
}

Result<uint64_t> CacheManager::cleanup_end(Result<uint64_t> r) {
    // A cleanup that removed nothing, or that failed, leaves no record here.
    if (r && *r > 0) facade::info(kTarget, "[ZORV.Cache] Cleanup completed: {} expired entries removed", *r);
    return r;
}

Async<Result<bool>> CacheManager::del(std::string key) {
    // key is owned by the coroutine frame, so it outlives the suspension and is still there for
    // del_end.
    del_begin(key);
    auto r = co_await backend_->del(key);
    co_return del_end(key, std::move(r));
}

// exists has no begin or end step: nothing is logged or published.
Async<bool> CacheManager::exists(std::string key) { co_return co_await backend_->exists(std::move(key)); }

Async<Result<>> CacheManager::clear() {
    clear_begin();
    auto r = co_await backend_->clear();
    co_return clear_end(std::move(r));
}

Async<CacheStats> CacheManager::stats() { co_return stats_end(co_await backend_->stats()); }

Async<Result<uint64_t>> CacheManager::cleanup_expired() {
    co_return cleanup_end(co_await backend_->cleanup_expired());
}

Result<bool> CacheManager::del_now(std::string_view key) {
    del_begin(key);
    return del_end(key, immediate_->del_now(key));
}

bool CacheManager::exists_now(std::string_view key) { return immediate_->exists_now(key); }

Result<> CacheManager::clear_now() {
    clear_begin();
    return clear_end(immediate_->clear_now());
}

CacheStats CacheManager::stats_now() { return stats_end(immediate_->stats_now()); }

Result<uint64_t> CacheManager::cleanup_expired_now() { return cleanup_end(immediate_->cleanup_expired_now()); }

}  // namespace zorv::cache
