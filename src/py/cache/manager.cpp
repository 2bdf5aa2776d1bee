// ZORVCacheManager: the cache manager over an in-process backend of its own.


#include "cache/backends/memory.hpp"
#include "cache/manager.hpp"
#include "py/classes.hpp"
#include "py/result.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using cache::CacheManager;
using cache::CacheStats;

namespace {

constexpr std::string_view kPrefix = "Cache error: ";

// A backend that never waits is driven on the calling thread directly.
std::optional<std::string> get(CacheManager& m, const std::string& key) {
    if (m.immediate()) return unwrap(m.get_now<std::string>(key), kPrefix);
    return unwrap(run_for_call(m.get<std::string>(key)), kPrefix);
}

void set(CacheManager& m, const std::string& key, const std::string& value, Nullable<uint64_t> ttl_seconds) {
    if (m.immediate()) return unwrap(m.set_now(key, value, ttl_seconds), kPrefix);
    unwrap(run_for_call(m.set(key, value, ttl_seconds)), kPrefix);
}

bool del(CacheManager& m, const std::string& key) {
    if (m.immediate()) return unwrap(m.del_now(key), kPrefix);
    return unwrap(run_for_call(m.del(key)), kPrefix);
}

bool exists(CacheManager& m, const std::string& key) {
    if (m.immediate()) return m.exists_now(key);
    return run_for_call(m.exists(key));
}

void clear(CacheManager& m) {
    if (m.immediate()) return unwrap(m.clear_now(), kPrefix);
    unwrap(run_for_call(m.clear()), kPrefix);
}

CacheStats stats(CacheManager& m) {
    if (m.immediate()) return m.stats_now();
    return run_for_call(m.stats());
}

uint64_t cleanup_expired(CacheManager& m) {
    if (m.immediate()) return unwrap(m.cleanup_expired_now(), kPrefix);
    return unwrap(run_for_call(m.cleanup_expired()), kPrefix);
}

}  // namespace

ZORV_PY_CLASS(type_ZORVCacheManager, {
    type_ZORVCacheStats();  // stats() hands out its instances
    Class<CacheManager> cls("ZORVCacheManager",
                            "A cache of text values over an in-process backend of its own. Values are "
                            "kept as JSON text; set() and delete() publish invalidation events.");
    cls.init<[] { return CacheManager(std::make_shared<cache::MemoryCache>()); }>("()");
    cls.def<&get>("get", "($self, key)", "The stored text, or None when there is no live entry.");
    cls.def<&set>("set", "($self, key, value, ttl_seconds)",
                  "Stores the text under key; ttl_seconds is a number of seconds or None for no expiry.");
    cls.def<&del>("delete", "($self, key)", "Removes the entry; True when there was one.");
    cls.def<&exists>("exists", "($self, key)", "True when key holds a live entry.");
    cls.def<&clear>("clear", "($self)", "Removes every entry.");
    cls.def<&stats>("stats", "($self)", "A copy of the backend's statistics.");
    cls.def<&cleanup_expired>("cleanup_expired", "($self)",
                              "Removes the expired entries and returns how many were removed.");
    return cls.make();
})

}  // namespace zorv::py
