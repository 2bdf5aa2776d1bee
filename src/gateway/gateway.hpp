// The gateway, assembled from its settings. It opens no listener.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/async_rwlock.hpp"
#include "gateway/limits.hpp"
#include "gateway/routing.hpp"

namespace zorv::gateway {

// Read only when a Gateway is constructed. Of these fields, only the three enable_ flags for rate
// limiting, circuit breaking and load balancing change what gets built.
struct GatewayConfig {
    std::string listen_address = "0.0.0.0";
    uint16_t listen_port = 8080;
    uint64_t max_connections = 10000;
    uint64_t request_timeout_seconds = 30;
    bool enable_rate_limiting = true;
    bool enable_circuit_breaker = true;
    bool enable_load_balancing = true;
    bool enable_cors = true;
    bool enable_compression = true;
    std::vector<std::string> cors_origins{"*"};
    std::vector<std::string> cors_methods{"GET", "POST", "PUT", "DELETE", "OPTIONS"};
    std::vector<std::string> cors_headers{"Content-Type", "Authorization", "X-Requested-With"};
    std::string log_level = "info";
};

// Held as shared pointers, so one middleware object may sit in several chains.
struct MiddlewareChain {
    std::vector<std::shared_ptr<Middleware>> middlewares;
};

struct BackendServer {
    std::string id, address, health_path;
    uint32_t weight = 1;
    uint32_t max_connections = 0;
};

struct BackendState {
    uint64_t active_connections = 0;
    uint64_t total_requests = 0;
    bool healthy = true;
};

// Holds the backends and the per-key backend states, each behind its own lock; the counter and the
// strategy are plain fields.
class LoadBalancer {
public:
    // The strategy value is stored and returned unchanged; nothing here interprets it.
    explicit LoadBalancer(uint8_t strategy) : strategy_(strategy) {}
    uint8_t strategy() const { return strategy_; }

private:
    AsyncRwLock<std::vector<BackendServer>> backends_;
    AsyncRwLock<std::map<std::string, std::shared_ptr<BackendState>>> backend_states_;
    uint64_t counter_ = 0;
    uint8_t strategy_;
};

class Gateway {
public:
    Gateway();

    // The rate limiter, circuit breaker and load balancer are null when their enable_ flag was
    // false at construction; the router is never null.
    const std::shared_ptr<Router>& router() const { return router_; }
    const std::shared_ptr<RateLimiter>& rate_limiter() const { return rate_limiter_; }
    const std::shared_ptr<CircuitBreaker>& circuit_breaker() const { return circuit_breaker_; }
    const std::shared_ptr<LoadBalancer>& load_balancer() const { return load_balancer_; }

private:
    // Kept behind a shared read-write lock; no accessor exposes it.
    std::shared_ptr<AsyncRwLock<GatewayConfig>> config_;
    std::shared_ptr<Router> router_;
    std::shared_ptr<MiddlewareChain> middleware_chain_;
    std::shared_ptr<RateLimiter> rate_limiter_;
    std::shared_ptr<CircuitBreaker> circuit_breaker_;
    std::shared_ptr<LoadBalancer> load_balancer_;
};

}  // namespace zorv::gateway
