/*
 * Builds a gateway from a default GatewayConfig. The router and middleware chain are always made;
 * the limiter, breaker and balancer only when their enable_ flags are set.
 */
#include "gateway/gateway.hpp"

namespace zorv::gateway {

Gateway::Gateway() {
    GatewayConfig config;
    router_ = std::make_shared<Router>();
    middleware_chain_ = std::make_shared<MiddlewareChain>();
    if (config.enable_rate_limiting)
        rate_limiter_ = std::make_shared<RateLimiter>(RateLimiter{RateLimitConfig{10, 20, 60}});
    if (config.enable_circuit_breaker)
        circuit_breaker_ = std::make_shared<CircuitBreaker>(CircuitBreakerConfig{5, 3, 60, 30});
    if (config.enable_load_balancing) load_balancer_ = std::make_shared<LoadBalancer>(0);
    // Moved last, after every flag has been read.
    config_ = std::make_shared<AsyncRwLock<GatewayConfig>>(std::move(config));
}

}  // namespace zorv::gateway
