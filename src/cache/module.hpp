// The cache module: builds the backend that a cache configuration names.
#pragma once

#include <string>

#include "cache/config.hpp"

#include "cache/backends/redis.hpp"
#include "cache/cache.hpp"
#include "cache/manager.hpp"

namespace zorv::cache {

// The backend for `config.backend_type` over `config.redis_url`. A Redis or
// hybrid backend that cannot be made is replaced by a new in-process one,
// after a warning to the facade (target "zorv::cache"), unless the caller was
// interrupted (interrupt::pending); this never fails.
Async<CacheHandle> build_backend(CacheConfig config, RedisOptions options = {});

// The configuration and the backend built from it (build_backend).
class CacheModule {
public:
    CacheModule(CacheConfig config, CacheHandle backend)
        : config_(std::move(config)), manager_(std::make_shared<CacheManager>(std::move(backend))) {}

    const CacheConfig& config() const { return config_; }
    // Only the stored configuration changes: the backend stays as built.
    void set_config(CacheConfig config) { config_ = std::move(config); }

    // Names the configured backend type, not necessarily the one in use.
    std::string status() const;

private:
    CacheConfig config_;
    // Made once over the built backend; the module offers no way to it.
    std::shared_ptr<CacheManager> manager_;
};

}  // namespace zorv::cache
