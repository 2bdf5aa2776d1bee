// Temporary stand-in for the cache configuration records, used only while
// cache/config.hpp is not in this tree; dropped at merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorv::cache {

enum class CacheBackendType : int { Memory = 0, Redis = 1, Hybrid = 2 };

struct CacheConfig {
    bool enabled = true;
    uint64_t default_ttl_secs = 3600;
    uint64_t max_memory_mb = 512;
    uint64_t cleanup_interval_secs = 300;
    CacheBackendType backend_type = CacheBackendType::Memory;
    std::string redis_url = "redis://127.0.0.1:6379";
    size_t redis_pool_size = 10;
};

}  // namespace zorv::cache
