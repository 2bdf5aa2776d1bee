// Temporary stand-in for the interface's own operations so that the Redis
// and hybrid backends can be built and tested here; dropped at merge.
#include <chrono>

#include <re2/re2.h>

#include "cache/cache.hpp"

namespace zorv::cache {

uint64_t now_seconds() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A time before the epoch would give a negative count, so it is held at 0 instead of becoming
    // a huge unsigned value.
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

CachedValue CachedValue::make(std::string value, std::optional<uint64_t> ttl) {
    uint64_t now = now_seconds();
    // last_accessed and the expiry share one reading, e.g. ttl 60 at now 1000 gives expires_at
    // 1060.
    return {std::move(value), ttl ? std::optional<uint64_t>(now + *ttl) : std::nullopt, now};
}
CachedValue CachedValue::make_default() { return {{}, std::nullopt, now_seconds()}; }
// The boundary counts as expired: at now 1060, an entry with expires_at 1060 is gone.
bool CachedValue::is_expired() const { return expires_at && now_seconds() >= *expires_at; }
void CachedValue::touch() { last_accessed = now_seconds(); }

Async<Result<std::vector<std::optional<std::string>>>> Cache::get_multi(std::vector<std::string> keys) {
    std::vector<std::optional<std::string>> out;
    for (auto& k : keys) {
        // k is passed as an lvalue, so get receives a copy and keys stays intact.
        auto r = co_await get(k);
        if (!r) co_return fail(r.error());
        out.push_back(std::move(*r));
    }
    co_return out;
}

Async<Result<>> Cache::set_multi(std::vector<std::pair<std::string, std::string>> pairs, Ttl ttl) {
    for (auto& [k, v] : pairs) {
        auto r = co_await set(k, v, ttl);
        // The first failed set is returned as is, and pairs written before it stay written.
        if (!r) co_return r;
    }
    co_return Result<>{};
}

Async<Result<uint64_t>> Cache::delete_multi(std::vector<std::string> keys) {
    uint64_t n = 0;
    for (auto& k : keys) {
        auto r = co_await del(k);
        if (!r) co_return fail(r.error());
        n += *r ? 1 : 0;
    }
    co_return n;
}

Async<Result<std::vector<bool>>> Cache::exists_multi(std::vector<std::string> keys) {
    std::vector<bool> out;
    for (auto& k : keys) {
        // exists returns no error, so the result is always a success holding one bool per key.
        bool e = co_await exists(k);
        out.push_back(e);
    }
    co_return out;
}

Async<Result<uint64_t>> Cache::delete_by_pattern(std::string pattern) {
    auto ks = co_await keys();
    if (!ks) co_return fail(ks.error());
    RE2 re(pattern, RE2::Quiet);
    // The pattern is compiled only after listing, so a listing failure is reported even when the
    // pattern is also invalid.
    if (!re.ok()) co_return fail(Error::other("Invalid pattern: " + re.error()));
    uint64_t n = 0;
    for (auto& k : *ks) {
        // PartialMatch searches anywhere in the key; anchors in the pattern are needed for a
        // whole-key match.
        if (!RE2::PartialMatch(k, re)) continue;
        auto r = co_await del(k);
        if (!r) co_return fail(r.error());
        n += *r ? 1 : 0;
    }
    co_return n;
}

}  // namespace zorv::cache
