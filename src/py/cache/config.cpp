// ZORVCacheConfig, ZORVCacheBackendType and ZORVCachePolicy.
#include <Python.h>
#include <datetime.h>

#include "cache/config.hpp"
#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using cache::BackendType;
using cache::CacheConfig;
using cache::CachePolicy;
using cache::Duration;

// Built with make_enum from three named variants; type_ZORVCacheConfig calls this first so that
// its backend_type getter can wrap a BackendType.
ZORV_PY_CLASS(type_ZORVCacheBackendType, {
    return make_enum<BackendType>("ZORVCacheBackendType",
                                  "Which cache backend to build: Memory (in process), Redis, or Hybrid "
                                  "(in process in front of Redis). Compare values through int().",
                                  {{"Memory", BackendType::Memory},
                                   {"Redis", BackendType::Redis},
                                   {"Hybrid", BackendType::Hybrid}});
})

ZORV_PY_CLASS(type_ZORVCacheConfig, {
    type_ZORVCacheBackendType();  // backend_type hands out its instances
    Class<CacheConfig> cls("ZORVCacheConfig", "Settings from which the cache module builds its backend.");
    cls.init<[] { return CacheConfig{}; }>("()");
    cls.def_static<[] { return CacheConfig{}; }>("default_config", "()", "A new record with the defaults.");
    cls.field<&CacheConfig::enabled>("enabled", "Whether caching is meant to be on (stored, not acted on).");
    cls.field<&CacheConfig::default_ttl_secs>("default_ttl_secs", "Default time-to-live in seconds (stored, not applied).");
    cls.field<&CacheConfig::max_memory_mb>("max_memory_mb", "Memory budget in megabytes (stored, not enforced).");
    cls.field<&CacheConfig::cleanup_interval_secs>("cleanup_interval_secs",
                                                   "Seconds between clean-ups (stored, not acted on).");
    // A new object on each read, holding the stored variant.
    cls.prop<[](const CacheConfig& c) -> Made<BackendType> { return {wrap<BackendType>(c.backend_type)}; },
             [](CacheConfig& c, BackendType t) { c.backend_type = t; }>("backend_type",
                                                                         "The backend to build.");
    cls.field<&CacheConfig::redis_url>("redis_url", "URL of the Redis server.");
    cls.field<&CacheConfig::redis_pool_size>("redis_pool_size", "Redis connection pool size (stored, not acted on).");
    return cls.make();
})

namespace {

// datetime.timedelta, for the stubs.
struct Timedelta {};

}  // namespace

// Specialised outside the anonymous namespace: an explicit specialisation of Annotation has to sit
// in zorv::py, which the unnamed namespace does not enclose.
template <>
struct Annotation<Timedelta> {
    static std::string text() { return "timedelta"; }
};

namespace {

// Splits the stored seconds into timedelta days and leftover seconds and turns nanoseconds into
// microseconds, dropping anything below a microsecond: secs 90061 with nanos 1500 gives days 1,
// seconds 3661, microseconds 1.
Made<std::optional<Timedelta>> ttl_get(const CachePolicy& p) {
    if (!p.ttl) return {Py_NewRef(Py_None)};
    uint64_t days = p.ttl->secs / 86400;
    // Checked before the int cast, which would otherwise cut the value; 999999999 days is the
    // largest a timedelta holds.
    if (days > 999'999'999) raise(PyExc_OverflowError, "ttl is too large for a timedelta");
    PyObject* r = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(p.ttl->secs % 86400),
                                  static_cast<int>(p.ttl->nanos / 1000));
    if (!r) raise_already_set();
    return {r};
}

// None clears the ttl. A timedelta becomes whole seconds plus nanoseconds: days 2, seconds 5,
// microseconds 7 gives secs 172805 and nanos 7000.
void ttl_set(CachePolicy& p, HandleOf<std::optional<Timedelta>> v) {
    if (v.is_none()) {
        p.ttl.reset();
        return;
    }
    if (!PyDelta_Check(v.ptr())) wrong_type("property 'ttl'", "datetime.timedelta or None", v.ptr());
    // timedelta(seconds=-1) is stored as days -1, seconds 86399, so testing days alone catches
    // every negative value.
    int days = PyDateTime_DELTA_GET_DAYS(v.ptr());  // normalised: only days can be negative
    if (days < 0) raise(PyExc_ValueError, "ttl must not be a negative timedelta");
    p.ttl = Duration{static_cast<uint64_t>(days) * 86400 +
                         static_cast<uint64_t>(PyDateTime_DELTA_GET_SECONDS(v.ptr())),
                     static_cast<uint32_t>(PyDateTime_DELTA_GET_MICROSECONDS(v.ptr())) * 1000u};
}

}  // namespace

// PyDateTime_IMPORT fills PyDateTimeAPI, which the PyDelta macros in ttl_get and ttl_set read; it
// is left null with an error set when the import fails.
ZORV_PY_CLASS(type_ZORVCachePolicy, {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) raise_already_set();
    Class<CachePolicy> cls("ZORVCachePolicy", "A per-entry cache policy record.");
    cls.init<[] { return CachePolicy{}; }>("()");
    cls.def_static<[] { return CachePolicy{}; }>("default_policy", "()", "A new record with the defaults.");
    cls.prop<&ttl_get, &ttl_set>("ttl", "Time-to-live as a datetime.timedelta, or None (a record only).");
    cls.field<&CachePolicy::refresh_on_access>("refresh_on_access", "Whether a read is meant to renew the entry (a record only).");
    cls.field<&CachePolicy::max_size>("max_size", "Largest entry size in bytes, or None (a record only).");
    return cls.make();
})

}  // namespace zorv::py
