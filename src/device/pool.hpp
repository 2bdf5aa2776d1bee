// Resource pool records: settings, statistics and holders. Data only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "device/device.hpp"

namespace zorv::device::pool {

// Defaults describe a CPU pool named "default_pool" that allows at most 10 allocations at once.
struct ResourcePoolConfig {
    std::string name = "default_pool";
    DeviceType device_type = DeviceType::CPU;
    uint64_t max_concurrent_allocations = 10;
    uint64_t allocation_timeout_secs = 60;
    uint64_t health_check_interval_secs = 30;
};

// Counters for a connection pool; present in pool statistics only when one exists.
struct ConnectionPoolStatistics {
    uint64_t total_connections = 0;
    uint64_t active_connections = 0;
    uint64_t idle_connections = 0;
    uint64_t unhealthy_connections = 0;
    uint64_t available_slots = 0;
    uint64_t total_successful_operations = 0;
    uint64_t total_failed_operations = 0;
    double average_response_time_ms = 0;
    uint64_t health_check_interval_secs = 0;
    uint64_t last_health_check_secs = 0;
};

using StatusDistribution = std::map<DeviceStatus, uint64_t>;

// One snapshot of a pool: device counts, summed capacities, and averages of the devices' health
// metrics.
struct ResourcePoolStatistics {
    uint64_t total_devices = 0;
    uint64_t available_devices = 0;
    uint64_t allocated_devices = 0;
    // A ratio held as a double; nothing shown here computes it.
    double utilization_rate = 0;
    uint64_t total_compute_units = 0;
    double total_memory_gb = 0;
    double total_storage_gb = 0;
    double total_bandwidth_gbps = 0;
    double average_health_score = 0;
    DeviceType device_type = DeviceType::CPU;
    // Empty when the pool has no connection pool to report.
    std::optional<ConnectionPoolStatistics> connection_pool_stats;
    StatusDistribution status_distribution;
    double average_response_time_ms = 0;
    double average_network_latency_ms = 0;
    double average_disk_iops = 0;
    double average_battery_level_percent = 0;
    double average_cpu_usage_percent = 0;
    double average_memory_usage_percent = 0;
    double average_temperature_celsius = 0;
    uint32_t total_error_count = 0;
    double average_throughput = 0;
    double average_uptime_seconds = 0;
};

// One pool allocation: who holds which device of the pool, and until when.
struct PoolAllocation {
    // The key this record is stored under in ResourcePool::allocations.
    std::string allocation_id;
    // Names an entry in the owning pool's devices map.
    std::string device_id;
    std::string request_id;
    std::string holder;
    uint64_t allocated_at_secs = 0;
    uint64_t expires_at_secs = 0;
};

// Devices are shared through shared_ptr, so a copy of the pool refers to the same Device objects.
// The allocations map is also behind a shared_ptr, so all copies of a pool share one allocation
// table.
struct ResourcePool {
    std::string name;
    std::unordered_map<std::string, std::shared_ptr<Device>> devices;
    // Created with the pool, so it is non-null unless reassigned.
    std::shared_ptr<std::unordered_map<std::string, PoolAllocation>> allocations =
        std::make_shared<std::unordered_map<std::string, PoolAllocation>>();
    ResourcePoolConfig config;
    uint64_t created_at_secs = 0;
};

struct ResourcePoolManager {
    // Pools are shared through shared_ptr and keyed by string.
    std::unordered_map<std::string, std::shared_ptr<ResourcePool>> pools;
};

}  // namespace zorv::device::pool
