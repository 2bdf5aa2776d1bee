// The device registry: every device behind its own async read-write lock, an
// index of ids by kind, the allocations, and the operations on them.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/async_rwlock.hpp"
#include "core/error.hpp"
#include "device/device.hpp"
#include "device/probe.hpp"
#include "device/slot.hpp"

namespace zorv::device {

namespace discovery {
class DeviceDiscovery;
}

using DeviceHandle = std::shared_ptr<DeviceSlot>;

struct DiscoveryResult {
    std::vector<Device> discovered_devices;
    std::vector<Device> updated_devices;
    std::vector<std::string> removed_devices;
    uint64_t total_devices = 0;

    std::string str() const;
};

struct ControllerOptions {
    ProbeEnv probe;
    // Simulated devices join the registry only when this is set.
    bool simulate_devices = false;
    std::chrono::milliseconds retry_wait{500};
};

class Controller {
public:
    static constexpr int kDiscoveryAttempts = 3;
    static constexpr double kMockProbability = 0.05;
    static constexpr auto kStaleAfter = std::chrono::seconds(300);

    Controller();
    explicit Controller(ControllerOptions options);
    Controller(Controller&&) noexcept;
    Controller& operator=(Controller&&) noexcept;
    ~Controller();

    const ControllerOptions& options() const;
    void set_discovery(std::shared_ptr<discovery::DeviceDiscovery> engine);

    // Synchronous reads and the mass release; they never wait for a device
    // lock and skip a device whose lock is taken.
    size_t device_count() const;
    std::vector<Device> get_all_devices() const;
    std::vector<Device> get_devices_by_type(DeviceType type) const;
    void release_all_devices();
    std::vector<std::string> allocation_ids() const;
    static std::string start_health_checks_reply(uint64_t interval_secs);
    static Device create_mock_device_for_discovery();

    Async<Result<>> add_device(Device device, std::string location);
    Async<Result<>> allocate_device(std::string device_id, std::string allocation_id);
    Async<Result<>> release_device_by_allocation(std::string allocation_id);
    Async<Result<std::optional<Device>>> find_suitable_device(DeviceType type, Capabilities requirements);
    Async<Result<HealthMetrics>> get_device_health(std::string device_id);
    Async<Result<std::vector<std::pair<std::string, HealthMetrics>>>> get_all_device_health();
    Async<Result<std::vector<std::pair<std::string, uint8_t>>>> perform_health_checks();

    // The GPU tool runs in `tool_env`; none: the process environment at the
    // run, sound only where no other thread can change it.
    using ToolEnv = std::shared_ptr<const Environment>;
    Async<Result<DiscoveryResult>> discover_devices(ToolEnv tool_env = {});
    Async<Result<DiscoveryResult>> perform_device_discovery(ToolEnv tool_env = {});
    Async<Result<std::vector<Device>>> discover_hardware_devices(ToolEnv tool_env = {});
    Async<Result<>> discover_system_devices(ControlConfig config, ToolEnv tool_env = {});
    Async<void> remove_device(std::string device_id);

    // The search that waits for every device lock in turn.
    Async<Result<std::optional<Device>>> find_suitable_device_locked(DeviceType type, Capabilities requirements);

    // Direct access for tests: the lock of one registered device.
    DeviceHandle handle(const std::string& device_id) const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Status a discovery refresh gives a device from its latest readings.
DeviceStatus refreshed_status(DeviceType type, const HealthMetrics& m);
// Status a health check gives a device from its score, or none to keep it.
std::optional<DeviceStatus> status_for_score(uint8_t score);

}  // namespace zorv::device
