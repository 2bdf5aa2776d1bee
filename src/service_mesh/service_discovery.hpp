// Records of a service-instance registry kept under "/zov/services". There
// is no etcd client: the holder is built and kept, nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async_rwlock.hpp"

namespace zorv::service_mesh {

// Lifecycle states of an instance, kept in a one-byte enum.
enum class ServiceStatus : uint8_t { Starting, Running, Stopping, Stopped, Unhealthy };

// Connection settings; username and password are each optional on their own.
struct EtcdConfig {
    std::vector<std::string> endpoints;
    std::string key_prefix;
    std::optional<std::string> username, password;
};

// One instance record. registered_at is a plain integer count, not a time_point.
struct ServiceInstance {
    std::string id, name, address;
    std::map<std::string, std::string> metadata;
    uint16_t port = 0;
    ServiceStatus status = ServiceStatus::Starting;
    uint64_t registered_at = 0;
};

// Holds two maps, each behind its own lock; the shared pointers mean that copies of the registry
// share the same maps.
struct ServiceRegistry {
    std::string key_prefix = "/zov/services";
    std::shared_ptr<AsyncRwLock<std::map<std::string, ServiceInstance>>> instances =
        std::make_shared<AsyncRwLock<std::map<std::string, ServiceInstance>>>();
    std::shared_ptr<AsyncRwLock<std::map<std::string, std::vector<ServiceInstance>>>> service_instances =
        std::make_shared<AsyncRwLock<std::map<std::string, std::vector<ServiceInstance>>>>();
};

struct ServiceDiscovery {
    // ServiceMesh passes its enable_service_discovery setting here, and the flag is stored and
    // nothing more.
    explicit ServiceDiscovery(bool enabled) : enabled(enabled) {}

    std::optional<EtcdConfig> etcd_config;
    // Defaults to sixty seconds.
    std::chrono::seconds lease_ttl{60};
    std::shared_ptr<ServiceRegistry> registry = std::make_shared<ServiceRegistry>();
    // Names kept behind their own lock, separate from the registry's locks.
    std::shared_ptr<AsyncRwLock<std::vector<std::string>>> watchers =
        std::make_shared<AsyncRwLock<std::vector<std::string>>>();
    bool enabled;
};

}  // namespace zorv::service_mesh
