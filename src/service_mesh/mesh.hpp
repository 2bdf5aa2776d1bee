// The service mesh: endpoints registered per service, marked healthy or
// unhealthy, and discovered through a 30-second cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/async_rwlock.hpp"
#include "core/error.hpp"
#include "gateway/gateway.hpp"
#include "gateway/limits.hpp"
#include "service_mesh/clock.hpp"
#include "service_mesh/health_check.hpp"
#include "service_mesh/service_discovery.hpp"
#include "service_mesh/traffic_management.hpp"

namespace zorv::service_mesh {

// Settings read once at construction. The enable flags gate discover_service and the start of
// health checks on register, and the rest go to the components' constructors.
struct ServiceMeshConfig {
    std::chrono::nanoseconds health_check_interval = std::chrono::seconds(10);
    bool enable_service_discovery = true;
    bool enable_health_check = true;
    bool enable_traffic_management = true;
    gateway::CircuitBreakerConfig circuit_breaker;
    // Passed unchanged to gateway::LoadBalancer, which interprets the number.
    uint8_t load_balancing_strategy = 0;
    std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
    uint32_t max_retries = 3;
};

// One registration of one endpoint. Only records whose health_status is Healthy are ever returned
// by discovery.
struct ServiceEndpoint {
    std::string service_name;
    std::string endpoint;
    uint32_t weight = 0;
    std::map<std::string, std::string> metadata;
    HealthStatus health_status = HealthStatus::Unknown;
    // Set to the registration time on register, then to the update time by each
    // update_service_health.
    std::chrono::system_clock::time_point last_health_check;
};

using EndpointList = std::shared_ptr<const std::vector<ServiceEndpoint>>;

// The cached answer for one service name. Entries are only ever overwritten, never removed.
struct DiscoveryCacheEntry {
    EndpointList endpoints;
    // This is the first instant at which the entry counts as stale, not the last at which it is
    // still valid.
    std::chrono::system_clock::time_point expires_at;
};

class ServiceMesh {
public:
    // Any Clock can be passed here to control the times used for cache expiry and health stamps.
    explicit ServiceMesh(ServiceMeshConfig config, std::shared_ptr<const Clock> clock = system_clock());

    const ServiceMeshConfig& config() const { return config_; }
    // These accessors return references to the owning pointers, so a caller can copy one to share
    // the component beyond the mesh.
    const std::shared_ptr<HealthChecker>& health_checker() const { return health_checker_; }
    const std::shared_ptr<ServiceDiscovery>& service_discovery() const { return service_discovery_; }
    const std::shared_ptr<TrafficManager>& traffic_manager() const { return traffic_manager_; }
    const std::shared_ptr<gateway::CircuitBreaker>& circuit_breaker() const { return circuit_breaker_; }
    const std::shared_ptr<gateway::LoadBalancer>& load_balancer() const { return load_balancer_; }

    // The service's healthy endpoints; a cache hit shares the remembered list.
    Async<Result<EndpointList>> discover_service(std::string service_name);
    // Both leave the discovery cache alone: an answer stays as it was given
    // until it expires, whatever changed since.
    Async<Result<>> register_service(std::string service_name, std::string endpoint, uint32_t weight);
    Async<Result<>> update_service_health(std::string service_name, std::string endpoint, bool is_healthy);

    // Every stored discovery answer expires this long after it was computed.
    static constexpr std::chrono::seconds kCacheTtl{30};
    // Discoveries answered from the cache.
    uint64_t cache_hits() const { return cache_hits_.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<ServiceDiscovery> service_discovery_;
    std::shared_ptr<HealthChecker> health_checker_;
    std::shared_ptr<TrafficManager> traffic_manager_;
    std::shared_ptr<gateway::CircuitBreaker> circuit_breaker_;
    std::shared_ptr<gateway::LoadBalancer> load_balancer_;
    // Keyed by service name; each vector is in registration order and may hold duplicate
    // endpoints.
    std::shared_ptr<AsyncRwLock<std::map<std::string, std::vector<ServiceEndpoint>>>> services_;
    // Kept separate from services_, so changes there do not touch a cached answer until it
    // expires.
    std::shared_ptr<AsyncRwLock<std::map<std::string, DiscoveryCacheEntry>>> discovery_cache_;
    ServiceMeshConfig config_;
    std::shared_ptr<const Clock> clock_;
    // Atomic so that concurrent discoveries can count hits without taking a lock.
    std::atomic<uint64_t> cache_hits_{0};
};

}  // namespace zorv::service_mesh
