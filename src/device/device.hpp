// The device record, its kind and status, capabilities, health metrics and the
// discovery settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::device {

enum class DeviceType : uint8_t { CPU, GPU, Memory, Storage, Network, Sensor, Actuator, Custom };
inline constexpr int kDeviceTypeCount = 8;

enum class DeviceStatus : uint8_t { Unknown, Available, Busy, Error, Offline, Maintenance, Degraded, Allocated };
inline constexpr int kDeviceStatusCount = 8;

std::string_view type_name(DeviceType t);      // "CPU"
std::string_view status_name(DeviceStatus s);  // "Available"

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
inline TimePoint now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

struct Capabilities {
    std::optional<uint64_t> compute_units;
    std::optional<double> memory_gb;
    std::optional<double> storage_gb;
    std::optional<double> bandwidth_gbps;
    std::map<std::string, std::string> custom;

    Capabilities with_compute_units(uint64_t v) const { auto c = *this; c.compute_units = v; return c; }
    Capabilities with_memory_gb(double v) const { auto c = *this; c.memory_gb = v; return c; }
    Capabilities with_storage_gb(double v) const { auto c = *this; c.storage_gb = v; return c; }
    Capabilities with_bandwidth_gbps(double v) const { auto c = *this; c.bandwidth_gbps = v; return c; }
    Capabilities with_custom_capability(std::string key, std::string value) const {
        auto c = *this;
        c.custom[std::move(key)] = std::move(value);
        return c;
    }

    // Every value `requirements` sets is offered here and not smaller; every
    // custom requirement is held with exactly the same text.
    bool meets_requirements(const Capabilities& requirements) const;

    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct HealthMetrics {
    double cpu_usage_percent = 0;
    double memory_usage_percent = 0;
    double temperature_celsius = 0;
    uint64_t throughput = 0;
    double network_latency_ms = 0;
    uint64_t disk_iops = 0;
    double battery_level_percent = 0;
    double response_time_ms = 0;
    uint64_t uptime_seconds = 0;
    uint32_t error_count = 0;

    friend bool operator==(const HealthMetrics&, const HealthMetrics&) = default;
};

// Discovery settings; the same record serves both Python configuration classes.
struct ControlConfig {
    bool enable_cpu_discovery = true;
    bool enable_gpu_discovery = true;
    bool enable_memory_discovery = true;
    bool enable_storage_discovery = true;
    bool enable_network_discovery = true;
    uint64_t discovery_timeout_secs = 30;
    uint64_t max_devices_per_type = 100;

    std::string debug() const;  // "ZORVDeviceControlConfig { enable_cpu_discovery: true, ... }"
};

struct NetworkDeviceInfo {
    std::string id;
    std::string device_type;
    std::string source;
    std::optional<std::string> address;
    std::optional<uint16_t> port;
    std::optional<std::string> protocol;
    std::optional<std::string> description;
};

// Fixed score per status: Unknown 0, Available 100, Busy 80, Error 10,
// Offline 20, Maintenance 60, Degraded 40, Allocated 80.
uint8_t static_health_score(DeviceStatus s);

class Device {
public:
    Device(std::string name, DeviceType type);

    Capabilities capabilities;
    std::string id;
    std::string name;
    DeviceType device_type;
    DeviceStatus status = DeviceStatus::Unknown;
    std::vector<std::string> tags;
    std::map<std::string, std::string> metadata;
    std::optional<std::string> location;
    std::optional<std::string> group;
    std::optional<std::string> allocation_id;
    HealthMetrics health_metrics;
    TimePoint last_seen;
    // Identity of the hardware behind the record ("storage:/sys/block/sda"),
    // stable across probes; empty for records that no probe made.
    std::string hardware_key;

    Device with_capabilities(Capabilities c) const& { Device d = *this; d.capabilities = std::move(c); return d; }

    void set_status(DeviceStatus s) { status = s; update_last_seen(); }
    void add_tag(std::string tag);
    bool has_tag(std::string_view tag) const;
    bool remove_tag(std::string_view tag);
    void add_metadata(std::string key, std::string value) { metadata[std::move(key)] = std::move(value); }

    bool allocate(std::string allocation);
    void release();
    bool is_allocated() const { return allocation_id.has_value(); }
    bool is_available() const { return status == DeviceStatus::Available && !allocation_id; }

    void update_health_metrics(const HealthMetrics& m) { health_metrics = m; update_last_seen(); }
    void update_throughput(uint64_t t) { health_metrics.throughput = t; update_last_seen(); }
    void increment_error_count() { ++health_metrics.error_count; update_last_seen(); }
    void update_last_seen() { last_seen = now(); }

    uint8_t health_score() const { return static_health_score(status); }
    uint8_t dynamic_health_score(const HealthMetrics& m) const;
    bool is_responsive(int64_t timeout_secs, TimePoint at = now()) const;
    bool is_healthy(const HealthMetrics& m, int64_t timeout_secs, TimePoint at = now()) const;

    // The key under which discovery recognises this hardware again.
    std::string stable_key() const;
};

// Best-fit weight of a candidate: 10000 plus compute units, memory x10,
// storage x5 and bandwidth x20, each term and the sum saturating at 2^32 - 1.
uint32_t suitability_score(const Capabilities& c);

}  // namespace zorv::device
