/*
 * Builds CachedValue records and the Cache batch operations on top of each backend's single-key
 * virtual calls. The batch calls await one key at a time in input order. The first failure returns
 * only its error, and the effects already made on earlier keys stay. delete_by_pattern lists every
 * key first and only then compiles the pattern, so a listing error is reported before a
 * bad-pattern error.
 */
#include "cache/cache.hpp"

#include <re2/re2.h>

namespace zorv::cache {

CachedValue CachedValue::make(std::string value, std::optional<uint64_t> ttl_seconds, uint64_t now) {
    CachedValue v;
    v.value = std::move(value);
    // With no ttl, expires_at stays empty and is_expired reports false for that entry.
    if (ttl_seconds) v.expires_at = expiry_after(now, *ttl_seconds);
    v.last_accessed = now;
    return v;
}

CachedValue CachedValue::make(std::string value, std::optional<uint64_t> ttl_seconds) {
    return make(std::move(value), ttl_seconds, now_seconds());
}

CachedValue CachedValue::make_default() { return make(std::string(), std::nullopt); }

Async<Result<std::vector<std::optional<std::string>>>> Cache::get_multi(std::vector<std::string> keys) {
    std::vector<std::optional<std::string>> out;
    out.reserve(keys.size());
    for (auto& key : keys) {
        // The key is moved because the vector is this coroutine's own by-value copy.
        auto r = co_await get(std::move(key));
        if (!r) co_return fail(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    co_return out;
}

Async<Result<>> Cache::set_multi(std::vector<std::pair<std::string, std::string>> pairs, Ttl ttl) {
    for (auto& [key, value] : pairs) {
        auto r = co_await set(std::move(key), std::move(value), ttl);
        if (!r) co_return r;
    }
    co_return Result<>{};
}

Async<Result<uint64_t>> Cache::delete_multi(std::vector<std::string> keys) {
    uint64_t removed = 0;
    for (auto& key : keys) {
        auto r = co_await del(std::move(key));
        if (!r) co_return fail(std::move(r.error()));
        // A del that finds no key yields false and adds nothing, so the count holds only keys
        // actually removed.
        removed += *r ? 1 : 0;
    }
    co_return removed;
}

Async<Result<std::vector<bool>>> Cache::exists_multi(std::vector<std::string> keys) {
    std::vector<bool> out;
    out.reserve(keys.size());
    // exists returns a plain bool, so this loop has no error path.
    for (auto& key : keys) out.push_back(co_await exists(std::move(key)));
    co_return out;
}

Async<Result<uint64_t>> Cache::delete_by_pattern(std::string pattern) {
    auto listed = co_await keys();
    if (!listed) co_return fail(std::move(listed.error()));
    RE2 re(pattern, RE2::Quiet);  // Quiet: report through the result, not stderr
    if (!re.ok()) co_return fail(Error::other("Invalid pattern: " + re.error()));
    uint64_t removed = 0;
    for (auto& key : *listed) {
        // The pattern "user" matches "zorv_user_1"; wrap it in ^ and $ to require the whole key to
        // match.
        if (!RE2::PartialMatch(key, re)) continue;  // unanchored search
        auto r = co_await del(std::move(key));
        if (!r) co_return fail(std::move(r.error()));
        removed += *r ? 1 : 0;
    }
    co_return removed;
}

}  // namespace zorv::cache
