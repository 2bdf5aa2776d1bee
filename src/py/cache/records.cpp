// ZORVCacheStats and ZORVCachedValue.
#include "cache/cache.hpp"
#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using cache::CachedValue;
using cache::CacheStats;

// The constructor and default_stats both build CacheStats{}, so they give the same record. Each
// field is exposed one for one, with only the conversion its own type has.
ZORV_PY_CLASS(type_ZORVCacheStats, {
    Class<CacheStats> cls("ZORVCacheStats",
                          "Statistics of one cache backend. Fields a backend does not fill read 0.");
    cls.init<[] { return CacheStats{}; }>("()");
    cls.def_static<[] { return CacheStats{}; }>("default_stats", "()", "A new record with every field 0.");
    cls.field<&CacheStats::hits>("hits");
    cls.field<&CacheStats::misses>("misses");
    cls.field<&CacheStats::entries>("entries");
    cls.field<&CacheStats::memory_usage_bytes>("memory_usage_bytes");
    cls.field<&CacheStats::avg_hit_rate>("avg_hit_rate");
    cls.field<&CacheStats::hit_count>("hit_count");
    cls.field<&CacheStats::miss_count>("miss_count");
    cls.field<&CacheStats::eviction_count>("eviction_count");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVCachedValue, {
    Class<CachedValue> cls("ZORVCachedValue",
                           "One cached entry: its text, its expiry time and the time it was stored "
                           "or last touched, in whole seconds since the Unix epoch.");
    cls.init<[](std::string value, Nullable<uint64_t> ttl_seconds) {
        // The text signature has to name exactly the two parameters the lambda takes, since
        // make_params refuses a mismatch. What None means for ttl_seconds is left to
        // CachedValue::make, which gets it unchanged.
        return CachedValue::make(std::move(value), ttl_seconds);
    }>("(value, ttl_seconds)");
    cls.def_static<[] { return CachedValue::make_default(); }>(
        "default", "()", "A new entry with an empty value that never expires.");
    cls.field<&CachedValue::value>("value", "The cached text.");
    cls.field<&CachedValue::expires_at>("expires_at", "Expiry time in seconds since the epoch, or None.");
    cls.field<&CachedValue::last_accessed>("last_accessed",
                                           "Time of creation or of the last touch(), or None.");
    cls.def<[](CachedValue& v) { v.touch(); }>("touch", "($self)",
                                                "Sets last_accessed to now; the expiry time stays.");
    cls.def<[](const CachedValue& v) { return v.is_expired(); }>(
        "is_expired", "($self)", "True once the current time has reached expires_at.");
    return cls.make();
})

}  // namespace zorv::py
