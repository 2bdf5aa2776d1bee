/*
 * Implements the operations on single devices and their capabilities. Fixed tables give status and
 * type names and a base score for each status. The dynamic health score starts from that base and
 * subtracts penalties for each reading, and the suitability score sums capped capability terms.
 * Tag editing, allocate/release and responsiveness checks act on one Device, and stable_key gives
 * the identity used to match hardware across probes.
 */
#include "device/device.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/uuid.hpp"

namespace zorv::device {

namespace {
constexpr std::string_view kTypeNames[] = {"CPU", "GPU", "Memory", "Storage", "Network", "Sensor", "Actuator", "Custom"};
constexpr std::string_view kStatusNames[] = {"Unknown", "Available", "Busy", "Error",
                                             "Offline", "Maintenance", "Degraded", "Allocated"};
// Follows the order of kStatusNames: Available scores 100, Busy 80, Error 10, and Allocated 80.
constexpr uint8_t kStaticScores[] = {0, 100, 80, 10, 20, 60, 40, 80};
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Requirement test for one optional float: fails only when the offer is
// absent or the requirement is strictly greater (NaN never is).
bool float_ok(const std::optional<double>& have, const std::optional<double>& want) {
    // For example, wanting 8 with 16 offered passes, while wanting 32 with 16 offered fails.
    if (!want) return true;
    if (!have) return false;
    return !(*want > *have);
}

// A non-negative product cut to 32 bits; NaN and negatives count nothing.
uint64_t product_term(double v) {
    // For example, 12.7 gives 12, and 5e9 is capped at 4294967295.
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(kU32Max)) return kU32Max;
    return static_cast<uint64_t>(v);
}
}  // namespace

// The % 8 keeps any value inside the table; 9, for example, maps to index 1, "GPU".
std::string_view type_name(DeviceType t) { return kTypeNames[static_cast<size_t>(t) % 8]; }
std::string_view status_name(DeviceStatus s) { return kStatusNames[static_cast<size_t>(s) % 8]; }

// Only the fields set in the requirement are checked. Every required custom entry must be present
// with an equal value, and extra offered fields are ignored.
bool Capabilities::meets_requirements(const Capabilities& r) const {
    if (r.compute_units && (!compute_units || *compute_units < *r.compute_units)) return false;
    if (!float_ok(memory_gb, r.memory_gb) || !float_ok(storage_gb, r.storage_gb) ||
        !float_ok(bandwidth_gbps, r.bandwidth_gbps))
        return false;
    for (const auto& [k, v] : r.custom) {
        auto it = custom.find(k);
        if (it == custom.end() || it->second != v) return false;
    }
    return true;
}

std::string ControlConfig::debug() const {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("ZORVDeviceControlConfig { enable_cpu_discovery: ") + b(enable_cpu_discovery) +
           ", enable_gpu_discovery: " + b(enable_gpu_discovery) +
           ", enable_memory_discovery: " + b(enable_memory_discovery) +
           ", enable_storage_discovery: " + b(enable_storage_discovery) +
           ", enable_network_discovery: " + b(enable_network_discovery) +
           ", discovery_timeout_secs: " + std::to_string(discovery_timeout_secs) +
           ", max_devices_per_type: " + std::to_string(max_devices_per_type) + " }";
}

uint8_t static_health_score(DeviceStatus s) { return kStaticScores[static_cast<size_t>(s) % 8]; }

// Every construction draws a fresh id, so two devices with the same name and type still differ;
// stable_key is what links them.
Device::Device(std::string n, DeviceType type)
    : id(uuid_v4()), name(std::move(n)), device_type(type), last_seen(now()) {}

void Device::add_tag(std::string tag) {
    if (!has_tag(tag)) tags.push_back(std::move(tag));
}

bool Device::has_tag(std::string_view tag) const { return std::find(tags.begin(), tags.end(), tag) != tags.end(); }

bool Device::remove_tag(std::string_view tag) {
    auto before = tags.size();
    // Removes every equal tag and reports whether any were removed.
    std::erase(tags, tag);
    return tags.size() < before;
}

bool Device::allocate(std::string allocation) {
    if (status != DeviceStatus::Available || allocation_id) return false;
    allocation_id = std::move(allocation);
    status = DeviceStatus::Busy;
    return true;
}

void Device::release() {
    allocation_id.reset();
    // Only Busy returns to Available; a status such as Degraded is left as it is.
    if (status == DeviceStatus::Busy) status = DeviceStatus::Available;
}

// For example, an Available CPU at 50% CPU (−10), 40% memory (−6), 85°C (−10), one error (−5),
// full battery and a 30 ms response scores 100 − 31 = 69. Fractions are truncated.
uint8_t Device::dynamic_health_score(const HealthMetrics& m) const {
    double s = static_health_score(status);
    s -= m.cpu_usage_percent / 100.0 * 20.0;
    s -= m.memory_usage_percent / 100.0 * 15.0;
    if (m.temperature_celsius > 80) s -= (m.temperature_celsius - 80) * 2.0;
    s -= static_cast<double>(m.error_count) * 5.0;
    if (device_type == DeviceType::Storage && m.disk_iops < 100)
        s -= static_cast<double>(100 - m.disk_iops) * 0.3;
    if (device_type == DeviceType::Network && m.network_latency_ms > 100) s -= (m.network_latency_ms - 100) * 0.5;
    if (m.battery_level_percent < 20) s -= (20 - m.battery_level_percent) * 2.0;
    if (m.response_time_ms > 50) s -= m.response_time_ms - 50;
    // NaN and non-positive totals both give 0.
    if (std::isnan(s) || s <= 0) return 0;
    if (s >= 100) return 100;
    return static_cast<uint8_t>(s);
}

bool Device::is_responsive(int64_t timeout_secs, TimePoint at) const {
    // Elapsed time is truncated to whole seconds, so 29.9 s against a timeout of 30 counts as
    // responsive. A last_seen in the future also counts as responsive.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(at - last_seen).count();
    return elapsed < timeout_secs;
}

bool Device::is_healthy(const HealthMetrics& m, int64_t timeout_secs, TimePoint at) const {
    if (!is_responsive(timeout_secs, at)) return false;
    // The health score must be at least 51.
    if (dynamic_health_score(m) < 51) return false;
    return status != DeviceStatus::Error && status != DeviceStatus::Offline;
}

std::string Device::stable_key() const {
    if (!hardware_key.empty()) return hardware_key;
    // Without a hardware key, the key is type and name, for example "CPU:CPU-9-cores".
    return std::string(type_name(device_type)) + ":" + name;
}

// Starts from 10000. For example, 200 compute units, 16 GB of memory (+160) and 1.5 Gbps of
// bandwidth (+30) give 10390. Each term and the total are capped at the 32-bit maximum.
uint32_t suitability_score(const Capabilities& c) {
    uint64_t s = 10000;
    if (c.compute_units) s += std::min<uint64_t>(*c.compute_units, kU32Max);
    if (c.memory_gb) s += product_term(*c.memory_gb * 10);
    if (c.storage_gb) s += product_term(*c.storage_gb * 5);
    if (c.bandwidth_gbps) s += product_term(*c.bandwidth_gbps * 20);
    return static_cast<uint32_t>(std::min(s, kU32Max));
}

}  // namespace zorv::device
