// Gateway, router, routes, rate-limit and circuit-breaker classes.
#include "gateway/gateway.hpp"
#include "gateway/limits.hpp"
#include "gateway/routing.hpp"

#include "py/classes.hpp"
#include "py/result.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using namespace zorv::gateway;

namespace {

// ZORVGateway objects hold this handle; the Gateway sits behind a shared_ptr, so every copy of a
// handle refers to one Gateway instead of duplicating it.
struct GatewayHandle {
    std::shared_ptr<Gateway> gateway;
};

// Same arrangement for the router: every copy of a RouterHandle refers to one Router, so routes
// added through any copy are counted and cleared together.
struct RouterHandle {
    std::shared_ptr<Router> router;
};

// Common body of the fixed-method adders: builds a Route from the method literal and the path, and
// raises through unwrap when add_route returns an error.
void add(RouterHandle& r, const char* method, std::string path) {
    unwrap(r.router->add_route(Route{method, std::move(path)}));
}

}  // namespace

// Each construction calls make_shared, so two ZORVGateway objects never share a Gateway; the
// Gateway comes from its default constructor with no arguments from Python.
ZORV_PY_CLASS(type_ZORVGateway, {
    Class<GatewayHandle> cls("ZORVGateway",
                             "An API gateway assembled from the default settings: a router, a middleware chain, a "
                             "rate limiter, a circuit breaker and a load balancer. It opens no listener.");
    cls.init<[]() { return GatewayHandle{std::make_shared<Gateway>()}; }>("()");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVGatewayConfig, {
    Class<GatewayConfig> cls("ZORVGatewayConfig", "Gateway settings: listen address and port, limits and switches.");
    cls.init<[]() { return GatewayConfig{}; }>("()");
    cls.def_static<[](std::string listen_address, uint16_t listen_port) {
        // Starts from a default GatewayConfig and overrides only the address and port; every other
        // setting keeps its default value.
        GatewayConfig c;
        c.listen_address = std::move(listen_address);
        // The port arrives already converted to uint16_t, the width the Python argument is
        // converted to here.
        c.listen_port = listen_port;
        return c;
    }>("py_new_with_address", "(listen_address, listen_port)");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVRouter, {
    Class<RouterHandle> cls("ZORVRouter", "The gateway's routes: added, counted and cleared.");
    cls.init<[]() { return RouterHandle{std::make_shared<Router>()}; }>("()");
    cls.def<[](RouterHandle& r, std::string path) { add(r, "GET", std::move(path)); }>(
        "add_get_route", "($self, path)", "Adds a GET route to the router from Python");
    cls.def<[](RouterHandle& r, std::string path) { add(r, "PUT", std::move(path)); }>(
        "add_put_route", "($self, path)", "Adds a PUT route to the router from Python");
    cls.def<[](RouterHandle& r, std::string path) { add(r, "POST", std::move(path)); }>(
        "add_post_route", "($self, path)", "Adds a POST route to the router from Python");
    cls.def<[](RouterHandle& r, std::string path) { add(r, "PATCH", std::move(path)); }>(
        "add_patch_route", "($self, path)", "Adds a PATCH route to the router from Python");
    cls.def<[](RouterHandle& r, std::string path) { add(r, "DELETE", std::move(path)); }>(
        "add_delete_route", "($self, path)", "Adds a DELETE route to the router from Python");
    cls.def<[](RouterHandle& r, std::string path) { add(r, "OPTIONS", std::move(path)); }>(
        "add_options_route", "($self, path)", "Adds a OPTIONS route to the router from Python");
    cls.def<[](RouterHandle& r, std::string method, std::string path) {
        // The method text goes through as given, so any method name that add_route accepts is
        // allowed; errors are raised through unwrap just as for the fixed-method adders.
        unwrap(r.router->add_route(Route{std::move(method), std::move(path)}));
    }>("add_custom_route", "($self, method, path)", "Adds a custom route to the router from Python");
    cls.def<[](RouterHandle& r) { return static_cast<uint64_t>(unwrap(r.router->route_count())); }>(
        "get_route_count", "($self)", "Gets the number of routes registered in the router");
    cls.def<[](RouterHandle& r) { unwrap(r.router->clear_all_routes()); }>("clear_all_routes", "($self)",
                                                                           "Clears all routes from the router");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVRoute, {
    Class<Route> cls("ZORVRoute", "One route: a method and a path pattern, served by the default handler.");
    cls.init<[](std::string method, std::string path) { return Route{std::move(method), std::move(path)}; }>(
        "(method, path)");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVRateLimiter, {
    Class<std::shared_ptr<RateLimiter>> cls("ZORVRateLimiter", "A token-bucket rate limiter built by the gateway.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVRateLimitConfig, {
    using C = RateLimitConfig;
    Class<C> cls("ZORVRateLimitConfig", "Rate-limit settings: requests per second, burst size, window.");
    cls.init<[]() { return C{}; }>("()");
    cls.def<[](C& c) { return c.requests_per_second; }>("get_requests_per_second", "($self)");
    cls.def<[](C& c) { return c.burst_size; }>("get_burst_size", "($self)");
    cls.def<[](C& c) { return c.window_seconds; }>("get_window_seconds", "($self)");
    cls.def<[](C& c, uint32_t value) { c.requests_per_second = value; }>("set_requests_per_second", "($self, value)");
    cls.def<[](C& c, uint32_t value) { c.burst_size = value; }>("set_burst_size", "($self, value)");
    cls.def<[](C& c, uint64_t value) { c.window_seconds = value; }>("set_window_seconds", "($self, value)");
    cls.def_static<[](uint32_t requests_per_second, uint32_t burst_size, uint64_t window_seconds) {
        // Brace initialization fills the fields in declaration order, so the parameter order here
        // must match RateLimitConfig's member order: requests per second, burst size, then window
        // seconds. Reordering either side would silently swap values of the same type.
        return C{requests_per_second, burst_size, window_seconds};
    }>("py_new_with_values", "(requests_per_second, burst_size, window_seconds)");
    return cls.make();
})

ZORV_PY_CLASS(type_RateLimitStats, {
    using S = RateLimitStats;
    Class<S> cls("RateLimitStats", "Statistics of one rate-limiter bucket.");
    cls.init<[](uint64_t current_tokens, uint64_t total_requests) { return S{current_tokens, total_requests}; }>(
        "(current_tokens, total_requests)");
    cls.def<[](S& s) { return s.current_tokens; }>("get_current_tokens", "($self)");
    cls.def<[](S& s) { return s.total_requests; }>("get_total_requests", "($self)");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVSlidingWindowRateLimiter, {
    Class<SlidingWindowRateLimiter> cls("ZORVSlidingWindowRateLimiter", "A sliding-window rate limiter.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVCircuitBreaker, {
    Class<std::shared_ptr<CircuitBreaker>> cls("ZORVCircuitBreaker", "A circuit breaker with its settings and state.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVCircuitBreakerConfig, {
    using C = CircuitBreakerConfig;
    Class<C> cls("ZORVCircuitBreakerConfig",
                 "Circuit-breaker settings: failure and success thresholds, open time, monitoring period.");
    cls.init<[]() { return C{}; }>("()");
    cls.def<[](C& c) { return c.failure_threshold; }>("get_failure_threshold", "($self)");
    cls.def<[](C& c) { return c.success_threshold; }>("get_success_threshold", "($self)");
    cls.def<[](C& c) { return c.timeout_seconds; }>("get_timeout_seconds", "($self)");
    cls.def<[](C& c) { return c.monitoring_period_seconds; }>("get_monitoring_period_seconds", "($self)");
    cls.def<[](C& c, uint32_t value) { c.failure_threshold = value; }>("set_failure_threshold", "($self, value)");
    cls.def<[](C& c, uint32_t value) { c.success_threshold = value; }>("set_success_threshold", "($self, value)");
    cls.def<[](C& c, uint64_t value) { c.timeout_seconds = value; }>("set_timeout_seconds", "($self, value)");
    cls.def<[](C& c, uint64_t value) { c.monitoring_period_seconds = value; }>("set_monitoring_period_seconds",
                                                                               "($self, value)");
    cls.def_static<[](uint32_t failure_threshold, uint32_t success_threshold, uint64_t timeout_seconds,
                      uint64_t monitoring_period_seconds) {
        // The same positional rule applies: failure threshold, success threshold, timeout and
        // monitoring period must follow CircuitBreakerConfig's member order, and the two uint32_t
        // and two uint64_t values could be swapped without a compile error.
        return C{failure_threshold, success_threshold, timeout_seconds, monitoring_period_seconds};
    }>("py_new_with_values", "(failure_threshold, success_threshold, timeout_seconds, monitoring_period_seconds)");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVCircuitBreakerState, {
    return make_enum<CircuitBreakerState>("ZORVCircuitBreakerState", "Circuit-breaker states.",
                                          {{"Closed", CircuitBreakerState::Closed},
                                           {"Open", CircuitBreakerState::Open},
                                           {"HalfOpen", CircuitBreakerState::HalfOpen}});
})

ZORV_PY_CLASS(type_CircuitBreakerMetrics, {
    using M = CircuitBreakerMetrics;
    Class<M> cls("CircuitBreakerMetrics", "Metrics of one circuit breaker.");
    cls.init<[](std::string state, uint64_t failure_count, uint64_t success_count, uint64_t consecutive_failures,
                uint64_t consecutive_successes) {
        // The state is stored as a plain string, not as a ZORVCircuitBreakerState value; the four
        // counters follow in the struct's member order.
        return M{std::move(state), failure_count, success_count, consecutive_failures, consecutive_successes};
    }>("(state, failure_count, success_count, consecutive_failures, consecutive_successes)");
    cls.def<[](M& m) { return m.state; }>("get_state", "($self)");
    cls.def<[](M& m) { return m.failure_count; }>("get_failure_count", "($self)");
    cls.def<[](M& m) { return m.success_count; }>("get_success_count", "($self)");
    cls.def<[](M& m) { return m.consecutive_failures; }>("get_consecutive_failures", "($self)");
    cls.def<[](M& m) { return m.consecutive_successes; }>("get_consecutive_successes", "($self)");
    return cls.make();
})

}  // namespace zorv::py
