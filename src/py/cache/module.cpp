// ZORVCacheModule: builds the configured cache backend.

#include "cache/module.hpp"
#include "py/classes.hpp"
#include "py/result.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

using cache::CacheConfig;
using cache::CacheModule;

// The record is copied while the lock is still held, because other threads can change the wrapped
// record once Unlocked releases the lock. The backend is built from that copy, and the same copy
// is the config the module keeps.
CacheModule construct(const CacheConfig& config) {
    CacheConfig copy = config;
    cache::CacheHandle backend;
    {
        // Connecting (and the back-off between attempts) touches no Python object.
        Unlocked unlocked;
        backend = run_for_call(cache::build_backend(copy));
    }
    // Both the config copy and the built backend are moved into the module, so it holds the very
    // settings the backend was built from.
    return CacheModule(std::move(copy), std::move(backend));
}

}  // namespace

ZORV_PY_CLASS(type_ZORVCacheModule,
    return Class<CacheModule>("ZORVCacheModule",
                              "Builds the cache backend that a ZORVCacheConfig names (in process, Redis or "
                              "hybrid), falling back to the in-process backend when Redis cannot be reached.")
        .init<&construct>("(config)")
        .prop<[](const CacheModule& m) { return m.config(); },
              [](CacheModule& m, const CacheConfig& c) { m.set_config(c); }>(
            "config", "The stored cache configuration (a copy).")
        .def<[](const CacheModule& m) { return m.status(); }>(
            "get_cache_manager_status", "($self)", "Text naming the configured backend type.")
        .make();)

}  // namespace zorv::py
