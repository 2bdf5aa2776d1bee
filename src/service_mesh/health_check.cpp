/*
 * Checks endpoints by TCP connect and runs the periodic checks. A TCP check splits the endpoint
 * text into host and port and sends a host that is not an IP literal to the resolver. It then
 * tries each address in turn, racing the whole attempt against the time-out. HealthChecker spawns
 * one detached coroutine per service and endpoint pair on the caller's executor. Each coroutine
 * wakes on a fixed tick schedule, looks up the provider for the endpoint's kind, runs the check
 * and appends the result to that service's bounded history. A task is stopped by a flag plus a
 * cancellation signal emitted on its own executor.
 */
#include "service_mesh/health_check.hpp"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/facade.hpp"

namespace zorv::service_mesh {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// With this token, awaited operations return their error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "host:port" or "[v6]:port", split at the last colon.
Result<std::pair<std::string, uint16_t>> split_address(std::string_view text) {
    // The last colon is used so that IPv6 hosts split correctly. For example, "[::1]:8080" gives
    // host "::1" and port 8080, and "::1:80" gives host "::1" and port 80.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(Error::io("invalid socket address"));
    std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
    uint16_t port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars into a uint16_t rejects "70000" as out of range, and the end-pointer test rejects
    // trailing text such as "80x".
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port_text.empty())
        return fail(Error::io("invalid port value"));
    // Brackets are stripped only when both are present, so "[::1" keeps its bracket and fails
    // later in the lookup.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair{std::string(host), port};
}

std::chrono::nanoseconds elapsed(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
    // A wall clock that stepped backwards yields zero instead of a negative time.
    return to > from ? std::chrono::duration_cast<std::chrono::nanoseconds>(to - from) : std::chrono::nanoseconds(0);
}

// The connect itself: the first address that accepts, or the last error.
Async<std::string> connect_text(std::string endpoint, std::shared_ptr<const Resolver> resolver) {
    // The executor is taken first so every socket below runs on the caller's executor.
    auto executor = co_await asio::this_coro::executor;
    auto address = split_address(endpoint);
    if (!address) co_return address.error().field(0);
    std::vector<tcp::endpoint> targets;
    boost::system::error_code ec;
    // An IP literal skips the resolver, and the target list holds just that one address.
    auto ip = asio::ip::make_address(address->first, ec);
    if (!ec) {
        targets.emplace_back(ip, address->second);
    } else {
        auto found = co_await resolver->resolve(address->first);
        if (!found) co_return found.error().field(0);
        // Every resolved address gets the parsed port and is tried in the order the resolver
        // returned it.
        for (const auto& a : *found) targets.emplace_back(a, address->second);
    }
    // This text is reported when the resolver returns no addresses at all.
    std::string last = "no addresses to connect to";
    for (const auto& target : targets) {
        // Each target gets a fresh socket, and a failed socket is closed as it leaves scope.
        tcp::socket socket(executor);
        auto [cec] = co_await socket.async_connect(target, kTuple);
        // An empty string means success; the socket closes on return, so the check proves only
        // that a connect was accepted.
        if (!cec) co_return std::string();
        last = cec.message();
    }
    co_return last;
}

}  // namespace

Async<Result<std::vector<asio::ip::address>>> Resolver::resolve(std::string host) const {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    // The service is empty, so the resolved ports are meaningless; only the addresses are kept.
    auto [ec, found] = co_await resolver.async_resolve(host, "", kTuple);
    if (ec) co_return fail(Error::io(ec.message()));
    std::vector<asio::ip::address> addresses;
    for (const auto& r : found) addresses.push_back(r.endpoint().address());
    co_return addresses;
}

std::shared_ptr<const Resolver> system_resolver() {
    static const auto r = std::make_shared<const Resolver>();
    return r;
}

HealthCheckType check_type_for(std::string_view endpoint) {
    if (starts_with(endpoint, "grpc://") || starts_with(endpoint, "grpcs://")) return HealthCheckType::Grpc;
    if (starts_with(endpoint, "http://") || starts_with(endpoint, "https://")) return HealthCheckType::Http;
    return HealthCheckType::Tcp;
}

Async<Result<HealthCheckResult>> TcpHealthCheckProvider::check_health(std::string endpoint, HealthCheckConfig config,
                                                                      std::shared_ptr<const Clock> clock) const {
    const auto start = clock->now();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, config.timeout);
    // The `||` operator races the connect against the timer, and the first to finish cancels the
    // other. Index 0 of the outcome holds the connect text; index 1 means the timer won.
    auto outcome = co_await (connect_text(endpoint, resolver_) || timer.async_wait(kTuple));
    HealthCheckResult r;
    r.endpoint = std::move(endpoint);
    if (outcome.index() == 0) {
        const std::string& error = std::get<0>(outcome);
        r.healthy = error.empty();
        if (!r.healthy) r.error = error;
    } else {
        r.error = "connection timed out";
    }
    // A timed-out or failed connect leaves healthy false, so status becomes Unhealthy rather than
    // Unknown.
    r.status = r.healthy ? HealthStatus::Healthy : HealthStatus::Unhealthy;
    r.timestamp = clock->now();
    // The response time is measured with the wall clock from before the address split to now, so
    // it includes any lookup.
    r.response_time = elapsed(start, r.timestamp);
    co_return r;
}

// The config is ignored; response_time stays zero, and no error text is set.
Async<Result<HealthCheckResult>> HttpHealthCheckProvider::check_health(std::string endpoint, HealthCheckConfig,
                                                                       std::shared_ptr<const Clock> clock) const {
    HealthCheckResult r;
    r.endpoint = std::move(endpoint);
    r.healthy = false;
    r.status = HealthStatus::Unknown;
    r.timestamp = clock->now();
    co_return r;
}

// Exactly one Task exists per started check. Its mutex guards finished and stop, which the
// checker's thread and the task's coroutine both read and write.
struct HealthChecker::Task {
    std::string service_name, endpoint;
    asio::any_io_executor executor;
    asio::cancellation_signal cancel;
    std::mutex mutex;
    bool finished = false;
    bool stop = false;

    bool is_finished() {
        std::lock_guard lock(mutex);
        return finished;
    }
    bool should_stop() {
        std::lock_guard lock(mutex);
        return stop;
    }
    // Asks the task to end; the signal is emitted on its own executor.
    void request_stop(const std::shared_ptr<Task>& self) {
        std::lock_guard lock(mutex);
        // Calling this again, or calling it after the task has finished, posts nothing, so the
        // signal is emitted at most once.
        if (finished || stop) return;
        stop = true;
        // The lambda holds self, so the Task and its signal stay alive until the emit runs.
        // Emitting on the task's executor keeps the signal on the thread its coroutine uses.
        asio::post(executor, [self] { self->cancel.emit(asio::cancellation_type::all); });
    }
};

// Held by a task's coroutine frame: marks the task finished however the
// frame ends (its io_context destroyed included), and keeps the task's
// cancellation signal alive as long as the frame may use it.
struct HealthChecker::FinishGuard {
    std::shared_ptr<Task> task;
    // This runs when run_check's `keep` parameter, the last owner of the guard, is destroyed with
    // the coroutine frame.
    ~FinishGuard() {
        std::lock_guard lock(task->mutex);
        task->finished = true;
    }
};

HealthChecker::HealthChecker(std::chrono::nanoseconds check_interval, std::shared_ptr<const Clock> clock,
                             std::shared_ptr<const Resolver> resolver)
    : providers_(std::make_shared<AsyncRwLock<Providers>>(Providers{
          {HealthCheckType::Http, std::make_shared<HttpHealthCheckProvider>()},
          {HealthCheckType::Tcp, std::make_shared<TcpHealthCheckProvider>(resolver)},
          {HealthCheckType::Grpc, std::make_shared<GrpcHealthCheckProvider>(resolver)},
      })),
      results_(std::make_shared<AsyncRwLock<Results>>()),
      task_handles_(std::make_shared<AsyncRwLock<std::vector<std::shared_ptr<Task>>>>()),
      check_interval_(check_interval),
      clock_(std::move(clock)) {}

// Stop is only requested here, not awaited. A task still ending keeps the provider and result maps
// through its own shared pointers.
HealthChecker::~HealthChecker() { stop_all(); }

void HealthChecker::stop_all() {
    // This blocks the calling thread until the read lock is granted.
    auto tasks = task_handles_->blocking_read("health check tasks for stop");
    if (!tasks) return;
    for (const auto& t : **tasks) t->request_stop(t);
}

size_t HealthChecker::running_tasks() {
    auto tasks = task_handles_->blocking_read("health check tasks for count");
    if (!tasks) return 0;
    size_t n = 0;
    // Finished tasks stay in the list until the next start_health_check prunes them, so they are
    // skipped in this count.
    for (const auto& t : **tasks) n += t->is_finished() ? 0 : 1;
    return n;
}

std::vector<HealthCheckResult> HealthChecker::history(const std::string& service_name) {
    auto results = results_->blocking_read("health check results for history");
    if (!results) return {};
    auto it = (*results)->find(service_name);
    if (it == (*results)->end()) return {};
    return {it->second.begin(), it->second.end()};
}

std::chrono::nanoseconds interval_from_secs(uint64_t secs) {
    // This is the largest whole-second count nanoseconds can hold, about 9.2e9 seconds; a larger
    // secs saturates.
    constexpr auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
    if (secs > static_cast<uint64_t>(max_secs.count())) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<int64_t>(secs));
}

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Tick n of a timer whose first tick came at `first`; a tick past the
// clock's range is the range's end, which never comes.
TimePoint tick_due(TimePoint first, std::chrono::nanoseconds interval, uint64_t n) {
    // Tick 0 is the first tick itself, and this return also avoids dividing by zero below.
    if (n == 0) return first;
    const auto room = TimePoint::max() - first;
    // This tests interval * n > room without overflowing. For example, with room 100 ns, n 3 and
    // interval 40 ns, 40 > 33, so the tick saturates to max.
    if (static_cast<uint64_t>(interval.count()) > static_cast<uint64_t>(room.count()) / n) return TimePoint::max();
    return first + interval * static_cast<int64_t>(n);
}

Async<void> run_check([[maybe_unused]] std::shared_ptr<void> keep, std::string service_name, std::string endpoint,
                      HealthCheckType kind, std::chrono::nanoseconds interval,
                      std::shared_ptr<AsyncRwLock<HealthChecker::Providers>> providers,
                      std::shared_ptr<AsyncRwLock<HealthChecker::Results>> results,
                      std::shared_ptr<const Clock> clock, std::function<bool()> should_stop) {
    // Every tick uses the default config: a 5-second time-out and the other fields at their
    // defaults.
    const HealthCheckConfig config;
    // A zero or negative interval becomes 1 ms, so the due times still move forward.
    if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::milliseconds(1);
    const auto first = clock->steady_now();
    // Due times count from the first tick, not from each check's end, so the schedule does not
    // drift. If a check overruns by three intervals, the missed ticks run back to back without
    // sleeping.
    for (uint64_t n = 0;; ++n) {
        const auto due = tick_due(first, interval, n);
        if (due == TimePoint::max()) {
            // No further tick: wait until stopped.
            for (;;) {
                // A sleep until TimePoint::max only completes through cancellation; if no stop was
                // asked, the loop waits again.
                co_await clock->sleep_until(due);
                if (should_stop()) co_return;
            }
        }
        // When the tick is already past, the check runs at once.
        if (clock->steady_now() < due) co_await clock->sleep_until(due);
        if (should_stop()) co_return;
        std::shared_ptr<const HealthCheckProvider> provider;
        {
            // The provider is looked up on every tick, so each check uses whatever the map holds
            // at that moment.
            auto p = co_await providers->read("health check providers");
            if (!p) co_return;
            auto it = (*p)->find(kind);
            if (it != (*p)->end()) provider = it->second;
        }  // not held while the check connects
        // A kind with no provider skips this tick and waits for the next one.
        if (!provider) continue;
        auto result = co_await provider->check_health(endpoint, config, clock);
        // Checking again after the check means a task stopped mid-check writes no result.
        if (should_stop()) co_return;
        if (!result) {
            // An error Result is only logged and never stored in the history.
            facade::warn("zorv::service_mesh::health_check", "Health check failed for {}: {}", endpoint,
                         result.error().display());
            continue;
        }
        auto r = co_await results->write("health check results");
        if (!r) co_return;
        // operator[] creates the service's deque on its first result.
        auto& list = (**r)[service_name];
        list.push_back(std::move(*result));
        while (list.size() > kMaxResultsPerService) list.pop_front();
    }
}

}  // namespace

Async<void> HealthChecker::start_health_check(std::string service_name, std::string endpoint) {
    // The write lock covers the pruning, the duplicate test and the insert, so two concurrent
    // starts for the same pair spawn only one task.
    auto tasks = co_await task_handles_->write("health check tasks for start");
    if (!tasks) co_return;
    auto& list = **tasks;
    // Pruning finished tasks lets a stopped service and endpoint pair be started again.
    std::erase_if(list, [](const std::shared_ptr<Task>& t) { return t->is_finished(); });
    for (const auto& t : list)
        if (t->service_name == service_name && t->endpoint == endpoint) co_return;

    auto task = std::make_shared<Task>();
    task->service_name = service_name;
    task->endpoint = endpoint;
    // The task runs on the caller's executor, and request_stop posts there too.
    task->executor = co_await asio::this_coro::executor;
    // Marks the task finished however its frame ends, destroyed with its
    // io_context included.
    std::shared_ptr<FinishGuard> guard(new FinishGuard{task});
    // The check kind is fixed once, from the endpoint's prefix, for the task's whole life.
    const HealthCheckType kind = check_type_for(endpoint);
    // The frame receives a copy of the guard. Once this function returns, the frame is the guard's
    // only owner, and the guard owns the Task. That ownership keeps the raw pointer in the stop
    // lambda pointing at the Task. The bound slot lets task->cancel reach the frame's current
    // wait.
    asio::co_spawn(task->executor,
                   run_check(guard, std::move(service_name), std::move(endpoint), kind, check_interval_,
                             providers_, results_, clock_, [t = task.get()] { return t->should_stop(); }),
                   asio::bind_cancellation_slot(task->cancel.slot(), asio::detached));
    list.push_back(std::move(task));
}

}  // namespace zorv::service_mesh
