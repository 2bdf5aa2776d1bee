// Traffic-management records: routes, match criteria, route actions and
// subsets. A data model only: nothing applies a route.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async_rwlock.hpp"

namespace zorv::service_mesh {

// A destination name with an optional subset name and a weight that defaults to zero.
struct WeightedDestination {
    std::string destination;
    std::optional<std::string> subset;
    uint32_t weight = 0;
};

// One struct serves all three kinds; kind says which of the fields below carry meaning.
struct RouteAction {
    enum class Kind : uint8_t { Route, Redirect, DirectResponse };
    Kind kind = Kind::Route;
    std::vector<WeightedDestination> destinations;  // Route
    std::string text;                               // Redirect target, DirectResponse body
    uint16_t status = 0;                            // DirectResponse
};

// An inline constexpr pointer to a literal, so every translation unit that includes this header
// sees the same text without needing a separate definition.
inline constexpr const char* kTrafficRefusal = "Async traffic management not supported from Python yet";

// path_prefix and method are optional, while headers and query are maps from name to value.
struct MatchCriteria {
    std::optional<std::string> path_prefix;
    std::map<std::string, std::string> headers;
    std::optional<std::string> method;
    std::map<std::string, std::string> query;
};

// per_try_timeout and attempts both default to zero.
struct TrafficRetryPolicy {
    std::vector<std::string> retry_on;
    std::chrono::nanoseconds per_try_timeout{0};
    uint32_t attempts = 0;
};

// Both parts of a fault are optional, and delay pairs a double with a nanosecond duration.
struct FaultInjection {
    std::optional<double> abort_percentage;
    std::optional<std::pair<double, std::chrono::nanoseconds>> delay;
};

// retry and fault are optional; timeout_ms is a millisecond count, unlike the nanosecond durations
// used elsewhere.
struct TrafficRoute {
    std::string name, service, description;
    MatchCriteria match;
    RouteAction action;
    std::optional<TrafficRetryPolicy> retry;
    std::optional<FaultInjection> fault;
    uint64_t timeout_ms = 0;
    uint32_t priority = 0;
};

struct Subset {
    std::string name;
    std::map<std::string, std::string> labels;
    uint32_t weight = 0;
};

// Subsets are keyed by name, and load_balancer is free text.
struct DestinationRule {
    std::string host;
    std::map<std::string, Subset> subsets;
    std::string load_balancer;
};

struct OutlierDetection {
    uint32_t consecutive_errors = 0;
    uint64_t interval_ms = 0;
    uint64_t base_ejection_ms = 0;
    double max_ejection_percent = 0;
};

struct ConnectionLimits {
    uint32_t max_connections = 0;
    uint32_t max_pending = 0;
};

// Five stores, each behind its own lock and held through a shared pointer, so copies of the
// manager share the same data.
struct TrafficManager {
    explicit TrafficManager(bool enabled) : enabled(enabled) {}

    std::shared_ptr<AsyncRwLock<std::map<std::string, std::vector<TrafficRoute>>>> routes =
        std::make_shared<AsyncRwLock<std::map<std::string, std::vector<TrafficRoute>>>>();
    std::shared_ptr<AsyncRwLock<std::map<std::string, DestinationRule>>> destination_rules =
        std::make_shared<AsyncRwLock<std::map<std::string, DestinationRule>>>();
    std::shared_ptr<AsyncRwLock<std::map<std::string, OutlierDetection>>> outlier_detection =
        std::make_shared<AsyncRwLock<std::map<std::string, OutlierDetection>>>();
    std::shared_ptr<AsyncRwLock<std::map<std::string, ConnectionLimits>>> connection_limits =
        std::make_shared<AsyncRwLock<std::map<std::string, ConnectionLimits>>>();
    std::shared_ptr<AsyncRwLock<std::vector<std::string>>> task_handles =
        std::make_shared<AsyncRwLock<std::vector<std::string>>>();
    // ServiceMesh passes its enable_traffic_management setting here.
    bool enabled;
};

}  // namespace zorv::service_mesh
