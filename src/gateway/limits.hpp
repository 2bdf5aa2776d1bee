// Rate-limit and circuit-breaker settings and the components that carry
// them. Nothing admits, refuses or trips anything yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/async_rwlock.hpp"

namespace zorv::gateway {

// The defaults equal the values Gateway's constructor passes explicitly.
struct RateLimitConfig {
    uint32_t requests_per_second = 10;
    uint32_t burst_size = 20;
    uint64_t window_seconds = 60;
};

struct RateLimitStats {
    uint64_t current_tokens = 0;
    uint64_t total_requests = 0;
};

struct TokenBucket {
    double tokens = 0;
    // Value-initialised to the clock's epoch, not to the time of construction.
    std::chrono::steady_clock::time_point last_refill{};
    uint64_t total_requests = 0;
};

// Only the pointer is copied, so copies of a limiter share one bucket map. Gateway builds its
// limiter from a moved temporary, so it keeps that temporary's map.
struct RateLimiter {
    RateLimitConfig config;
    std::shared_ptr<AsyncRwLock<std::map<std::string, std::shared_ptr<TokenBucket>>>> buckets =
        std::make_shared<AsyncRwLock<std::map<std::string, std::shared_ptr<TokenBucket>>>>();
};

struct SlidingWindowRateLimiter {
    RateLimitConfig config;
};

// The defaults equal the values Gateway's constructor passes explicitly.
struct CircuitBreakerConfig {
    uint32_t failure_threshold = 5;
    uint32_t success_threshold = 3;
    uint64_t timeout_seconds = 60;
    uint64_t monitoring_period_seconds = 30;
};

enum class CircuitBreakerState : uint8_t { Closed, Open, HalfOpen };

struct CircuitBreakerMetrics {
    std::string state;
    uint64_t failure_count = 0;
    uint64_t success_count = 0;
    uint64_t consecutive_failures = 0;
    uint64_t consecutive_successes = 0;
};

class CircuitBreaker {
public:
    // The state and the two timestamps each have their own lock; the four counters have none.
    struct State {
        AsyncRwLock<CircuitBreakerState> state{CircuitBreakerState::Closed};
        AsyncRwLock<std::optional<std::chrono::steady_clock::time_point>> last_failure_time;
        // Starts at the time the State is built, with the state Closed and no failure time
        // recorded.
        AsyncRwLock<std::chrono::steady_clock::time_point> last_state_change{std::chrono::steady_clock::now()};
        uint64_t failure_count = 0, success_count = 0, consecutive_failures = 0, consecutive_successes = 0;
    };

    // Copies of a breaker share one State through the pointer, while each keeps its own copy of
    // the config.
    explicit CircuitBreaker(CircuitBreakerConfig config)
        : state_(std::make_shared<State>()), config_(config) {}

    const CircuitBreakerConfig& config() const { return config_; }
    const State& state() const { return *state_; }

private:
    std::shared_ptr<State> state_;
    CircuitBreakerConfig config_;
};

}  // namespace zorv::gateway
