/*
 * Builds the cache backend that a configuration names, falling back to an in-process memory cache
 * whenever a Redis or hybrid backend cannot be opened, and reports the configured type as the
 * module's status.
 */
#include "cache/module.hpp"

#include "cache/backends/hybrid.hpp"
#include "cache/backends/memory.hpp"
#include "core/facade.hpp"
#include "core/interrupt.hpp"

namespace zorv::cache {
namespace {

constexpr std::string_view kTarget = "zorv::cache";

}  // namespace

Async<CacheHandle> build_backend(CacheConfig config, RedisOptions options) {
    // Each failing case breaks out of the switch rather than returning, so all of them share the
    // memory fallback at the end.
    switch (config.backend_type) {
        case BackendType::Memory:
            break;
        case BackendType::Redis: {
            // options moves into the attempt; the fallback does not need it.
            auto redis = co_await RedisCache::open(config.redis_url, std::move(options));
            if (redis) co_return std::move(*redis);
            // An interrupted caller still gets the memory cache, but without the warning.
            if (interrupt::pending()) break;  // no fallback to speak of: the caller gave up
            facade::warn(kTarget, "Failed to create Redis cache ({}): {}. Falling back to memory backend",
                         config.redis_url, redis.error().display());
            break;
        }
        case BackendType::Hybrid: {
            auto hybrid = co_await HybridCache::open(config.redis_url, std::move(options));
            if (hybrid) co_return std::move(*hybrid);
            if (interrupt::pending()) break;
            facade::warn(kTarget,
                         "Failed to create hybrid cache backend (Redis URL: {}): {}. Falling back to memory backend",
                         config.redis_url, hybrid.error().display());
            break;
        }
    }
    co_return make_memory_cache();
}

std::string CacheModule::status() const {
    return "Cache manager initialized with backend: " + std::string(backend_type_name(config_.backend_type));
}

}  // namespace zorv::cache
