// Settings records for setting up a cache. Built from Python only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::cache {

enum class BackendType : uint8_t { Memory = 0, Redis = 1, Hybrid = 2 };

// "Memory", "Redis", "Hybrid"
constexpr std::string_view backend_type_name(BackendType t) {
    constexpr std::string_view names[] = {"Memory", "Redis", "Hybrid"};
    return names[static_cast<int>(t)];
}

// Only backend_type and redis_url are acted on (by the cache module); the
// other fields are carried for the programs that set them.
struct CacheConfig {
    bool enabled = true;
    uint64_t default_ttl_secs = 3600;
    uint64_t max_memory_mb = 512;
    uint64_t cleanup_interval_secs = 300;
    BackendType backend_type = BackendType::Memory;
    std::string redis_url = "redis://127.0.0.1:6379";
    uint64_t redis_pool_size = 10;
};

// Whole seconds and nanoseconds.
struct Duration {
    uint64_t secs = 0;
    uint32_t nanos = 0;
};

// A per-entry policy record; nothing in zorv reads it.
struct CachePolicy {
    std::optional<Duration> ttl = Duration{3600, 0};
    bool refresh_on_access = false;
    std::optional<uint64_t> max_size;
};

}  // namespace zorv::cache
