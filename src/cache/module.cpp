#include "cache/module.hpp"

#include "cache/backends/hybrid.hpp"
#include "cache/backends/memory.hpp"
#include "core/facade.hpp"

namespace zorv::cache {
namespace {

constexpr std::string_view kTarget = "zorv::cache";

std::string_view type_name(CacheBackendType type) {
    switch (type) {
        case CacheBackendType::Memory: return "Memory";
        case CacheBackendType::Redis: return "Redis";
        case CacheBackendType::Hybrid: return "Hybrid";
    }
    return "Memory";
}

}  // namespace

Async<CacheHandle> build_backend(CacheConfig config, RedisOptions options) {
    switch (config.backend_type) {
        case CacheBackendType::Memory:
            break;
        case CacheBackendType::Redis: {
            auto redis = co_await RedisCache::open(config.redis_url, std::move(options));
            if (redis) co_return std::move(*redis);
            facade::warn(kTarget, "Failed to create Redis cache ({}): {}. Falling back to memory backend",
                         config.redis_url, redis.error().display());
            break;
        }
        case CacheBackendType::Hybrid: {
            auto hybrid = co_await HybridCache::open(config.redis_url, std::move(options));
            if (hybrid) co_return std::move(*hybrid);
            facade::warn(kTarget,
                         "Failed to create hybrid cache backend (Redis URL: {}): {}. Falling back to memory backend",
                         config.redis_url, hybrid.error().display());
            break;
        }
    }
    co_return make_memory_cache();
}

std::string CacheModule::status() const {
    return "Cache manager initialized with backend: " + std::string(type_name(config_.backend_type));
}

}  // namespace zorv::cache
