/*
 * Keeps each service's endpoint list and answers discovery through a timed cache of healthy
 * endpoints. register_service appends an endpoint in Unknown state and, when health checks are
 * enabled, asks the health checker to start watching it. update_service_health sets one endpoint's
 * status. discover_service tries the cache first; on a miss or an expired entry it filters the
 * Healthy endpoints out of the services map and stores them with a fresh expiry. The two maps sit
 * behind separate async read-write locks, a failed lock comes back as an error result, and all
 * times come from the injected clock.
 */
#include "service_mesh/mesh.hpp"

namespace zorv::service_mesh {
namespace {

// Tags every failure raised here with ErrorKind::ServiceMesh, so callers can tell mesh failures
// from lock failures, which are passed through with their own kind.
Error mesh_error(std::string message) { return Error(ErrorKind::ServiceMesh, std::move(message)); }

}  // namespace

// The components below read fields of config before it is moved into config_, and health_checker_
// gets clock before clock_ takes it. This works because members are initialized in declaration
// order, and the header declares all the components ahead of config_ and clock_.
ServiceMesh::ServiceMesh(ServiceMeshConfig config, std::shared_ptr<const Clock> clock)
    : service_discovery_(std::make_shared<ServiceDiscovery>(config.enable_service_discovery)),
      health_checker_(std::make_shared<HealthChecker>(config.health_check_interval, clock)),
      traffic_manager_(std::make_shared<TrafficManager>(config.enable_traffic_management)),
      circuit_breaker_(std::make_shared<gateway::CircuitBreaker>(config.circuit_breaker)),
      load_balancer_(std::make_shared<gateway::LoadBalancer>(config.load_balancing_strategy)),
      services_(std::make_shared<AsyncRwLock<std::map<std::string, std::vector<ServiceEndpoint>>>>()),
      discovery_cache_(std::make_shared<AsyncRwLock<std::map<std::string, DiscoveryCacheEntry>>>()),
      config_(std::move(config)),
      clock_(std::move(clock)) {}

Async<Result<EndpointList>> ServiceMesh::discover_service(std::string name) {
    // This is checked before any lock is taken, so disabled discovery fails even for registered
    // services.
    if (!config_.enable_service_discovery) co_return fail(mesh_error("Service discovery is disabled"));
    {
        // The inner block drops this read guard before the same cache is locked for writing
        // further down.
        auto cache = co_await discovery_cache_->read("discovery cache for discover");
        if (!cache) co_return fail(cache.error().to_error());
        auto it = (*cache)->find(name);
        // The comparison is strict, so an entry is stale from expires_at on: stored at t=100s it
        // expires at 130s, hits at 129.9s and misses at exactly 130s.
        if (it != (*cache)->end() && clock_->now() < it->second.expires_at) {
            cache_hits_.fetch_add(1, std::memory_order_relaxed);
            // A hit hands out the same shared list that was stored; the counter uses relaxed order
            // because it is only a tally.
            co_return it->second.endpoints;
        }
    }
    auto services = co_await services_->read("services for discover");
    if (!services) co_return fail(services.error().to_error());
    auto it = (*services)->find(name);
    // A missing service is not cached, so every lookup of an unknown name scans the map again.
    if (it == (*services)->end()) co_return fail(mesh_error("Service '" + name + "' not found"));
    auto healthy = std::make_shared<std::vector<ServiceEndpoint>>();
    // Unknown and Unhealthy endpoints are both left out, so a freshly registered endpoint is
    // invisible until update_service_health marks it healthy.
    for (const auto& e : it->second)
        if (e.health_status == HealthStatus::Healthy) healthy->push_back(e);
    // Nothing is cached for a service with no healthy endpoints, so the next call rescans instead
    // of repeating this failure for the TTL.
    if (healthy->empty()) co_return fail(mesh_error("No healthy endpoints for service '" + name + "'"));
    // Example: at now = 100s the entry expires at 130s. The services read guard is still held here
    // and stays held until the function returns, so the cache is written while the services map is
    // read-locked.
    const auto expires_at = clock_->now() + kCacheTtl;
    auto cache = co_await discovery_cache_->write("discovery cache for store");
    if (!cache) co_return fail(cache.error().to_error());
    // The list becomes const once shared. The assignment that follows overwrites any earlier entry
    // for this name, whether expired or not, and the caller and the cache share one list.
    EndpointList list = std::move(healthy);
    (**cache)[name] = DiscoveryCacheEntry{list, expires_at};
    co_return list;
}

Async<Result<>> ServiceMesh::register_service(std::string name, std::string endpoint, uint32_t weight) {
    // The record starts Unknown with no metadata, and its check time is the registration time, not
    // the time of a real check.
    ServiceEndpoint record{name, endpoint, weight, {}, HealthStatus::Unknown, clock_->now()};
    // Records are appended without looking for an existing one, so registering the same endpoint
    // twice leaves two records.
    auto services = co_await services_->write("services for register");
    if (!services) co_return fail(services.error().to_error());
    (**services)[name].push_back(std::move(record));
    // The check is started while the services write guard is still held, after the record is
    // already in the map.
    if (config_.enable_health_check) co_await health_checker_->start_health_check(name, endpoint);
    co_return Result<>{};
}

Async<Result<>> ServiceMesh::update_service_health(std::string name, std::string endpoint, bool is_healthy) {
    auto services = co_await services_->write("services for health update");
    if (!services) co_return fail(services.error().to_error());
    auto it = (*services)->find(name);
    // An unknown service is a silent success, as is an endpoint that matches no record in the
    // loop.
    if (it == (*services)->end()) co_return Result<>{};
    // Only the first record with this endpoint is updated; the break leaves any later duplicates
    // at their old status.
    for (auto& e : it->second) {
        if (e.endpoint != endpoint) continue;
        e.health_status = is_healthy ? HealthStatus::Healthy : HealthStatus::Unhealthy;
        e.last_health_check = clock_->now();
        break;
    }
    co_return Result<>{};
}

}  // namespace zorv::service_mesh
