// The plug-in discovery engine: category providers, plug-ins and a mock
// fallback made from a summary of the machine, with run statistics.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async.hpp"
#include "core/async_rwlock.hpp"
#include "core/error.hpp"
#include "device/device.hpp"

namespace zorv::device::discovery {

// The categories providers declare and are asked for. Unlike DeviceType, it has USB and no Sensor,
// Actuator or Custom.
enum class DeviceCategory : uint8_t { CPU, GPU, Memory, Storage, Network, USB };

// USB is the only category off by default. With mock fallback on, a run that finds nothing still
// returns mock devices.
struct DiscoveryConfig {
    bool enable_cpu_discovery = true;
    bool enable_memory_discovery = true;
    bool enable_storage_discovery = true;
    bool enable_network_discovery = true;
    bool enable_gpu_discovery = true;
    bool enable_usb_discovery = false;
    bool enable_plugin_discovery = true;
    bool enable_mock_fallback = true;
};

// Passed to every provider and plug-in, and it sizes the mocks. Left at zero, it gives "Mock CPU
// (0 cores)" and a memory mock of 0.00 GB.
struct DiscoveryContext {
    uint64_t cpu_count = 0;
    uint64_t total_memory_bytes = 0;
};

// Written by discover_category, which sets the last duration and adds found devices, and by
// update_stats, once per discover_all run.
struct DiscoveryStats {
    uint64_t last_duration_ms = 0;
    uint64_t total_runs = 0;
    uint64_t successful_runs = 0;
    uint64_t total_devices_found = 0;
    // Mean of last_duration_ms over successful_runs, updated incrementally.
    double average_duration_ms = 0;
    uint64_t last_categories_succeeded = 0;
    // 0 or 1: whether any plug-in contributed a device in the last run.
    uint64_t last_plugin_contributions = 0;
};

// discover is called only for a category listed by supported_categories, and only when
// is_available returns true for the context. An error string is logged and the provider's devices
// are dropped.
class DiscoveryProvider {
public:
    virtual ~DiscoveryProvider() = default;
    virtual std::string name() const = 0;
    virtual std::vector<DeviceCategory> supported_categories() const = 0;
    virtual Async<std::expected<std::vector<Device>, std::string>> discover(const DiscoveryContext& ctx) = 0;
    virtual int priority() const { return 0; }
    virtual bool is_available(const DiscoveryContext& ctx) const = 0;
};

class PluginError {
public:
    // The order of these kinds indexes the prefix table in display(), so adding or reordering
    // kinds must change both together.
    enum Kind {
        LoadFailed, InitializationFailed, DiscoveryFailed, NotFound, AlreadyRegistered, UnsupportedPlatform,
        PermissionDenied, LibraryLoadFailed, SymbolResolutionFailed, LibraryUnloadFailed, VersionMismatch, Unknown,
    };
    PluginError(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}
    Kind kind() const { return kind_; }
    std::string display() const;

private:
    Kind kind_;
    std::string text_;
};

class DiscoveryPlugin {
public:
    virtual ~DiscoveryPlugin() = default;
    virtual std::string name() const = 0;
    virtual std::expected<void, PluginError> initialize(const DiscoveryContext&) { return {}; }
    // The devices returned are appended to the run's result in enabled-name order. An error is
    // logged and skipped.
    virtual Async<std::expected<std::vector<Device>, PluginError>> discover(const DiscoveryContext& ctx) = 0;
};

// Failed is also what status lookups return for an unknown name or a lock failure.
enum class PluginStatus : uint8_t { Loaded, Ready, Discovering, Failed };

struct PluginWrapper {
    std::shared_ptr<AsyncRwLock<std::shared_ptr<DiscoveryPlugin>>> instance;
    std::shared_ptr<AsyncRwLock<PluginStatus>> status;
    // Stored only; nothing shown here reads it.
    std::string description;

    explicit PluginWrapper(std::shared_ptr<DiscoveryPlugin> plugin, std::string description = {});
    Async<std::expected<std::vector<Device>, PluginError>> discover(const DiscoveryContext& ctx) const;
};

class PluginRegistry {
public:
    PluginRegistry();
    // Registration and enabling are set-up steps, done before any discovery.
    std::expected<void, PluginError> register_plugin(const std::string& name, std::shared_ptr<DiscoveryPlugin> p);
    void enable(const std::string& name);
    Async<std::vector<Device>> discover_all(const DiscoveryContext& ctx) const;
    PluginStatus status_of(const std::string& name) const;

private:
    // Plug-ins are keyed by registered name. Enabling is a separate set of names, so a plug-in can
    // be registered but never run, or enabled before it is registered.
    std::shared_ptr<AsyncRwLock<std::map<std::string, PluginWrapper>>> plugins_;
    std::shared_ptr<AsyncRwLock<std::set<std::string>>> enabled_;
};

class ProviderRegistry {
public:
    ProviderRegistry();
    void add(std::shared_ptr<DiscoveryProvider> p);
    Async<std::vector<Device>> discover_devices(DeviceCategory category, const DiscoveryContext& ctx) const;

private:
    std::shared_ptr<AsyncRwLock<std::vector<std::shared_ptr<DiscoveryProvider>>>> list_;
};

class DeviceDiscovery {
public:
    DeviceDiscovery(DiscoveryConfig config, DiscoveryContext context);

    ProviderRegistry& providers() { return *providers_; }
    // Set-up of the plug-in registry, outside any discovery run.
    std::expected<void, PluginError> register_plugin(const std::string& name, std::shared_ptr<DiscoveryPlugin> p);
    void enable_plugin(const std::string& name);
    PluginStatus plugin_status(const std::string& name) const;

    Async<Result<std::vector<Device>>> discover_all();
    Async<Result<std::vector<Device>>> discover_category(DeviceCategory category);
    Async<std::vector<Device>> discover_with_plugins();
    Async<void> update_stats(std::chrono::nanoseconds duration, uint64_t device_count,
                             uint64_t categories_succeeded, uint64_t plugin_contributions);

    DiscoveryStats stats() const;
    size_t known_device_count() const;

private:
    // Config and context are const after construction; only the registries, stats and known map
    // change.
    std::shared_ptr<const DiscoveryConfig> config_;
    std::shared_ptr<const DiscoveryContext> context_;
    std::shared_ptr<ProviderRegistry> providers_;
    std::shared_ptr<AsyncRwLock<PluginRegistry>> plugins_;
    std::shared_ptr<AsyncRwLock<DiscoveryStats>> stats_;
    // Devices from every discover_all run, keyed by Device::id, kept across runs.
    std::shared_ptr<AsyncRwLock<std::unordered_map<std::string, Device>>> known_;
};

}  // namespace zorv::device::discovery
