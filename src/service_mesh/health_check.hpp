// The health checker: one periodic task per watched endpoint, the check
// chosen by the endpoint's scheme, results kept per service (the last 100).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/async.hpp"
#include "core/async_rwlock.hpp"
#include "core/error.hpp"
#include "service_mesh/clock.hpp"

namespace zorv::service_mesh {

enum class HealthStatus : uint8_t { Healthy, Unhealthy, Unknown };
enum class HealthCheckType : uint8_t { Http, Tcp, Grpc };

// By prefix, byte for byte: grpc:// and grpcs:// give Grpc, http:// and
// https:// give Http, anything else Tcp.
HealthCheckType check_type_for(std::string_view endpoint);

struct HealthCheckConfig {
    std::string path = "/health";
    std::string method = "GET";
    std::optional<std::string> body;
    std::chrono::nanoseconds timeout = std::chrono::seconds(5);
    std::map<std::string, std::string> headers;
    uint16_t expected_status = 200;
};

struct HealthCheckResult {
    std::string service_name = "unknown";
    std::string endpoint;
    bool healthy = false;
    // Unknown when nothing was really checked.
    HealthStatus status = HealthStatus::Unknown;
    std::optional<uint16_t> status_code;
    std::chrono::nanoseconds response_time{0};
    std::optional<std::string> error;
    std::chrono::system_clock::time_point timestamp;
};

// Turns a host name into addresses, replaceable so tests send no query off
// the machine. An error is the text the check reports.
class Resolver {
public:
    virtual ~Resolver() = default;
    virtual Async<Result<std::vector<asio::ip::address>>> resolve(std::string host) const;
};

std::shared_ptr<const Resolver> system_resolver();

class HealthCheckProvider {
public:
    virtual ~HealthCheckProvider() = default;
    virtual Async<Result<HealthCheckResult>> check_health(std::string endpoint, HealthCheckConfig config,
                                                          std::shared_ptr<const Clock> clock) const = 0;
};

// A TCP connect to the endpoint text, bounded by the configured time-out;
// a host that is no address goes to the resolver.
class TcpHealthCheckProvider : public HealthCheckProvider {
public:
    explicit TcpHealthCheckProvider(std::shared_ptr<const Resolver> resolver = system_resolver())
        : resolver_(std::move(resolver)) {}
    Async<Result<HealthCheckResult>> check_health(std::string endpoint, HealthCheckConfig config,
                                                  std::shared_ptr<const Clock> clock) const override;

private:
    std::shared_ptr<const Resolver> resolver_;
};
class GrpcHealthCheckProvider : public TcpHealthCheckProvider {
public:
    using TcpHealthCheckProvider::TcpHealthCheckProvider;
};
// Opens no connection, so it cannot say the endpoint is healthy.
class HttpHealthCheckProvider : public HealthCheckProvider {
public:
    Async<Result<HealthCheckResult>> check_health(std::string endpoint, HealthCheckConfig config,
                                                  std::shared_ptr<const Clock> clock) const override;
};

inline constexpr size_t kMaxResultsPerService = 100;

// A check period of `secs` whole seconds. Past the largest period the
// nanosecond duration holds (about 292 years) it saturates there: a period
// that long never comes round.
std::chrono::nanoseconds interval_from_secs(uint64_t secs);

class HealthChecker {
public:
    using Providers = std::map<HealthCheckType, std::shared_ptr<const HealthCheckProvider>>;
    using Results = std::map<std::string, std::deque<HealthCheckResult>>;

    explicit HealthChecker(std::chrono::nanoseconds check_interval,
                           std::shared_ptr<const Clock> clock = system_clock(),
                           std::shared_ptr<const Resolver> resolver = system_resolver());
    // Stops every check task still running.
    ~HealthChecker();
    HealthChecker(const HealthChecker&) = delete;
    HealthChecker& operator=(const HealthChecker&) = delete;

    // Starts the periodic check of one endpoint on the calling coroutine's
    // executor; a second call for a watched endpoint starts nothing.
    Async<void> start_health_check(std::string service_name, std::string endpoint);

    std::chrono::nanoseconds check_interval() const { return check_interval_; }
    // Tasks not yet finished.
    size_t running_tasks();
    // A copy of one service's history, oldest first.
    std::vector<HealthCheckResult> history(const std::string& service_name);
    // Stops every running task; they end at their next suspension.
    void stop_all();

private:
    struct Task;
    struct FinishGuard;

    std::shared_ptr<AsyncRwLock<Providers>> providers_;
    std::shared_ptr<AsyncRwLock<Results>> results_;
    std::shared_ptr<AsyncRwLock<std::vector<std::shared_ptr<Task>>>> task_handles_;
    std::chrono::nanoseconds check_interval_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace zorv::service_mesh
