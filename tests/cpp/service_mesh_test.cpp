/*
 * Tests the service mesh's discovery cache, its health updates, the health-check providers and the
 * periodic checker, using a fake clock, a resolver that knows only "localhost", and real sockets
 * on loopback. Every coroutine is driven on a test-owned io_context through `run`, which restarts
 * the context and runs it until that one operation's handler stops it, even while checker loops
 * still have work queued. Tests share a FakeClock between themselves and the mesh or checker: they
 * advance it to expire cache entries, and a checker's sleep pushes it forward, so each periodic
 * tick costs only a few `run_one` steps. Listener supplies ports that accept, refuse or stay
 * silent.
 */
#include "service_mesh/mesh.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorv::service_mesh {
namespace {

using namespace std::chrono_literals;

// Time that moves only when a task waits on it or a test advances it.
class FakeClock : public Clock {
public:
    // Wall time and steady time share one offset, so `advance` and sleeps move both by the same
    // amount.
    std::chrono::system_clock::time_point now() const override { return wall_base_ + offset(); }
    std::chrono::steady_clock::time_point steady_now() const override { return steady_base_ + offset(); }
    // A sleep never blocks. It moves the shared offset up to the target if the target is later,
    // then yields once to the executor, so a waiting task resumes on a later scheduling step
    // instead of inline.
    Async<void> sleep_until(std::chrono::steady_clock::time_point t) const override {
        // With the default zero base, a target of `time_point::max()` gives the largest duration,
        // so the clock can be driven exactly to its end, as the overlong-interval test checks.
        auto target = t - steady_base_;
        auto cur = offset_ns_.load();
        // On failure `compare_exchange_weak` reloads `cur`, so the loop ends once the offset is at
        // or past the target. E.g. offset 5 s and target 3 s leaves the offset at 5 s, and a
        // concurrent `advance` is never overwritten by an older value.
        while (target.count() > cur && !offset_ns_.compare_exchange_weak(cur, target.count())) {}
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    void advance(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }

private:
    std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_ns_.load()); }
    // A fixed wall-clock starting point, so `now()` gives the same values on every run.
    std::chrono::system_clock::time_point wall_base_{std::chrono::seconds(1'700'000'000)};
    std::chrono::steady_clock::time_point steady_base_{};
    // Mutable because the const `sleep_until` moves it. Atomic so the compare-exchange there and
    // the addition in `advance` do not lose each other's updates.
    mutable std::atomic<int64_t> offset_ns_{0};
};

// Knows "localhost" only and asks no name server: test traffic stays on
// loopback whatever text a check is given.
class LoopbackResolver : public Resolver {
public:
    // Records every host text it is given, so a test can see which checks reached name lookup.
    // Only the exact text "localhost" resolves; any other text gets the same failure, whose
    // message the tests compare.
    Async<Result<std::vector<asio::ip::address>>> resolve(std::string host) const override {
        asked.push_back(host);
        if (host == "localhost") co_return std::vector{asio::ip::make_address("127.0.0.1")};
        co_return fail(Error::io("Host not found (authoritative)"));
    }
    // Mutable so the const `resolve` can append to it.
    mutable std::vector<std::string> asked;
};

// A loopback listener on a free port; `backlog_full` fills its queue so that
// further connects get no answer.
class Listener {
public:
    // The zeroed address leaves port 0, so bind gets a free port from the kernel, read back with
    // `getsockname`. For `backlog_full` the queue length is 0, and four nonblocking connects are
    // made and never accepted to occupy it.
    explicit Listener(bool backlog_full = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, backlog_full ? 0 : 64);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        if (backlog_full) {
            for (int i = 0; i < 4; ++i) {
                int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
                fillers_.push_back(c);
            }
            // Gives the filler handshakes time to land before a test connects behind them.
            std::this_thread::sleep_for(50ms);
        }
    }
    // `close()` sets `fd_` to -1, so a listener closed early is not closed a second time here.
    ~Listener() {
        for (int c : fillers_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    uint16_t port() const { return port_; }
    // The port stays recorded after closing, so connecting to `address()` now meets a closed port
    // and is refused.
    void close() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// Drives one coroutine to completion and returns its value. An exception from the operation is
// rethrown inside the handler and so leaves `ctx.run()`.
template <class T>
T run(asio::io_context& ctx, Async<T> op) {
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(v));
        // Stopping here lets `run` return while other spawned tasks, such as health-check loops,
        // still have work queued.
        ctx.stop();
    });
    // Needed because the previous `run` stopped the context or it ran out of work; without it
    // `run()` would return at once.
    ctx.restart();
    ctx.run();
    return std::move(*out);
}

// One-second check interval. Health checks are off unless asked for, so most tests start no
// checker tasks.
ServiceMeshConfig config(bool health_checks = false) {
    ServiceMeshConfig c;
    c.health_check_interval = 1s;
    c.enable_health_check = health_checks;
    return c;
}

// Empty text on success, otherwise the error's display text, so expectations compare plain
// strings.
std::string discover_error(asio::io_context& ctx, ServiceMesh& mesh, const std::string& name) {
    auto r = run(ctx, mesh.discover_service(name));
    return r ? "" : r.error().display();
}

std::vector<std::string> endpoints_of(const EndpointList& list) {
    std::vector<std::string> out;
    for (const auto& e : *list) out.push_back(e.endpoint);
    return out;
}

// An answer is remembered as given: registrations and health changes made
// after it do not show until it expires.
TEST(ServiceMesh, AnAnswerStandsForThirtySecondsWhateverChanges) {
    asio::io_context ctx;
    auto clock = std::make_shared<FakeClock>();
    ServiceMesh mesh(config(), clock);
    // Before any registration the service is unknown.
    EXPECT_EQ(discover_error(ctx, mesh, "api"), "Service mesh error: Service 'api' not found");
    ASSERT_TRUE(run(ctx, mesh.register_service("api", "10.0.0.1:80", 1)));
    ASSERT_TRUE(run(ctx, mesh.register_service("api", "10.0.0.2:80", 1)));
    ASSERT_TRUE(run(ctx, mesh.register_service("api", "10.0.0.2:80", 1)));
    // Registered endpoints are not yet healthy, so discovery fails. Per the next test, this
    // failure is not remembered.
    EXPECT_EQ(discover_error(ctx, mesh, "api"), "Service mesh error: No healthy endpoints for service 'api'");
    ASSERT_TRUE(run(ctx, mesh.update_service_health("api", "10.0.0.2:80", true)));
    // Marking an unregistered endpoint, or one under an unregistered service, still reports
    // success.
    ASSERT_TRUE(run(ctx, mesh.update_service_health("api", "10.0.0.9:80", true)));
    ASSERT_TRUE(run(ctx, mesh.update_service_health("nope", "10.0.0.1:80", true)));
    auto found = run(ctx, mesh.discover_service("api"));
    ASSERT_TRUE(found);
    // The twice-registered endpoint once: only its first record was marked.
    EXPECT_EQ(endpoints_of(*found), std::vector<std::string>{"10.0.0.2:80"});
    // The first successful discovery is a miss, not a hit.
    EXPECT_EQ(mesh.cache_hits(), 0u);

    // Within the 30 s: the only healthy endpoint goes down, others come up.
    ASSERT_TRUE(run(ctx, mesh.update_service_health("api", "10.0.0.2:80", false)));
    ASSERT_TRUE(run(ctx, mesh.update_service_health("api", "10.0.0.1:80", true)));
    ASSERT_TRUE(run(ctx, mesh.register_service("api", "10.0.0.3:80", 1)));
    ASSERT_TRUE(run(ctx, mesh.update_service_health("api", "10.0.0.3:80", true)));
    // The answer was remembered at offset 0, so 30 s minus 1 ns is its last instant.
    clock->advance(30s - 1ns);
    auto held = run(ctx, mesh.discover_service("api"));
    ASSERT_TRUE(held);
    EXPECT_EQ(endpoints_of(*held), std::vector<std::string>{"10.0.0.2:80"});
    EXPECT_EQ((**held)[0].health_status, HealthStatus::Healthy);  // as it was when remembered
    EXPECT_EQ(mesh.cache_hits(), 1u);
    // Exactly 30 s after it was remembered, the entry expires and the next lookup is computed
    // again from current health.
    clock->advance(1ns);
    auto fresh = run(ctx, mesh.discover_service("api"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(endpoints_of(*fresh), (std::vector<std::string>{"10.0.0.1:80", "10.0.0.3:80"}));
    EXPECT_EQ(mesh.cache_hits(), 1u);
    // Service names are matched case-sensitively.
    EXPECT_EQ(discover_error(ctx, mesh, "API"), "Service mesh error: Service 'API' not found");

    // A single endpoint marked unhealthy is still answered until the entry
    // expires; then discovery fails.
    ASSERT_TRUE(run(ctx, mesh.register_service("solo", "h:1", 1)));
    ASSERT_TRUE(run(ctx, mesh.update_service_health("solo", "h:1", true)));
    ASSERT_TRUE(run(ctx, mesh.discover_service("solo")));
    ASSERT_TRUE(run(ctx, mesh.update_service_health("solo", "h:1", false)));
    // 10 s into the entry's life the cached answer still lists the endpoint marked down.
    clock->advance(10s);
    auto still = run(ctx, mesh.discover_service("solo"));
    ASSERT_TRUE(still);
    EXPECT_EQ(endpoints_of(*still), std::vector<std::string>{"h:1"});
    // 30 s in total: expired, and the fresh lookup finds nothing healthy.
    clock->advance(20s);
    EXPECT_EQ(discover_error(ctx, mesh, "solo"), "Service mesh error: No healthy endpoints for service 'solo'");
}

// A failed discovery remembers nothing: the very next one, at the same
// instant, sees the endpoint marked healthy after it.
TEST(ServiceMesh, AFailedDiscoveryLeavesNoEntry) {
    struct Case {
        const char* label;
        bool registered;
        int mark = -1;        // -1 leaves it Unknown; else the health set before
        bool expired = false;  // an answer remembered, then outlived, came first
        const char* error;
    };
    const Case cases[] = {
        {"not registered", false, -1, false, "Service mesh error: Service 's' not found"},
        {"never marked", true, -1, false, "Service mesh error: No healthy endpoints for service 's'"},
        {"marked unhealthy", true, 0, false, "Service mesh error: No healthy endpoints for service 's'"},
        {"expired answer, now unhealthy", true, 0, true, "Service mesh error: No healthy endpoints for service 's'"},
    };
    // A fresh mesh and clock per case, so no remembered answer carries across cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        asio::io_context ctx;
        auto clock = std::make_shared<FakeClock>();
        ServiceMesh mesh(config(), clock);
        if (c.registered) ASSERT_TRUE(run(ctx, mesh.register_service("s", "h:1", 1)));
        if (c.expired) {
            ASSERT_TRUE(run(ctx, mesh.update_service_health("s", "h:1", true)));
            ASSERT_TRUE(run(ctx, mesh.discover_service("s")));
        }
        if (c.mark >= 0) ASSERT_TRUE(run(ctx, mesh.update_service_health("s", "h:1", c.mark == 1)));
        // Outlives the entry remembered at offset 0, so the next discovery must look again.
        if (c.expired) clock->advance(30s);
        EXPECT_EQ(discover_error(ctx, mesh, "s"), c.error);
        if (!c.registered) ASSERT_TRUE(run(ctx, mesh.register_service("s", "h:1", 1)));
        ASSERT_TRUE(run(ctx, mesh.update_service_health("s", "h:1", true)));
        auto found = run(ctx, mesh.discover_service("s"));
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(endpoints_of(*found), std::vector<std::string>{"h:1"});
        // Zero hits shows the found answer was computed anew, not taken from an entry left by the
        // failure.
        EXPECT_EQ(mesh.cache_hits(), 0u);
        ASSERT_TRUE(run(ctx, mesh.discover_service("s")));  // the success was remembered
        EXPECT_EQ(mesh.cache_hits(), 1u);
    }
}

TEST(ServiceMesh, CacheAnswersUntilExactlyThirtySeconds) {
    asio::io_context ctx;
    auto clock = std::make_shared<FakeClock>();
    ServiceMesh mesh(config(), clock);
    ASSERT_TRUE(run(ctx, mesh.register_service("db", "h:1", 1)));
    ASSERT_TRUE(run(ctx, mesh.update_service_health("db", "h:1", true)));
    // A miss that stores the entry at offset 0.
    ASSERT_TRUE(run(ctx, mesh.discover_service("db")));
    EXPECT_EQ(mesh.cache_hits(), 0u);
    clock->advance(30s - 1ns);
    ASSERT_TRUE(run(ctx, mesh.discover_service("db")));
    EXPECT_EQ(mesh.cache_hits(), 1u);
    clock->advance(1ns);  // expires_at itself no longer answers
    ASSERT_TRUE(run(ctx, mesh.discover_service("db")));
    EXPECT_EQ(mesh.cache_hits(), 1u);
}

TEST(ServiceMesh, DisabledDiscoveryAndOneCheckPerEndpoint) {
    asio::io_context ctx;
    auto clock = std::make_shared<FakeClock>();
    auto c = config(true);
    // Health checks on and discovery off: registration still starts checks, but discovery refuses.
    c.enable_service_discovery = false;
    {
        ServiceMesh mesh(c, clock);
        ASSERT_TRUE(run(ctx, mesh.register_service("s", "http://a", 1)));
        ASSERT_TRUE(run(ctx, mesh.register_service("s", "http://a", 1)));
        ASSERT_TRUE(run(ctx, mesh.register_service("s", "http://b", 1)));
        ASSERT_TRUE(run(ctx, mesh.update_service_health("s", "http://a", true)));
        EXPECT_EQ(discover_error(ctx, mesh, "s"), "Service mesh error: Service discovery is disabled");
        // Three registrations of two distinct endpoints give two tasks, one per endpoint.
        EXPECT_EQ(mesh.health_checker()->running_tasks(), 2u);
    }
    // The inner block has already dropped the first mesh; with checks off, registering starts
    // none.
    ServiceMesh quiet(config(false), clock);
    ASSERT_TRUE(run(ctx, quiet.register_service("s", "h:1", 1)));
    EXPECT_EQ(quiet.health_checker()->running_tasks(), 0u);
}

TEST(Router, PoisonedLocksAreErrors) {
    gateway::Router routes_poisoned;
    ASSERT_TRUE(routes_poisoned.add_route({"GET", "/"}));
    routes_poisoned.poison_routes_for_test();
    const std::string poisoned = "Invalid state: Lock error: Lock poisoned during acquisition: ";
    // Each error names the poisoned lock and the operation that tried to take it.
    EXPECT_EQ(routes_poisoned.add_route({"GET", "/"}).error().display(), poisoned + "routes for add_route");
    EXPECT_EQ(routes_poisoned.clear_all_routes().error().display(), poisoned + "routes for clear");
    EXPECT_EQ(routes_poisoned.route_count().error().display(), poisoned + "routes for count");

    gateway::Router cache_poisoned;
    cache_poisoned.poison_cache_for_test();
    EXPECT_FALSE(cache_poisoned.add_route({"GET", "/"}));  // reported, though the route is kept
    EXPECT_FALSE(cache_poisoned.clear_all_routes());
    // Still 1: the failed clear left the route in place.
    EXPECT_EQ(cache_poisoned.route_count().value(), 1u);
}

TEST(HealthCheck, KindFollowsTheSchemePrefix) {
    const std::pair<const char*, HealthCheckType> cases[] = {
        {"grpc://h:1", HealthCheckType::Grpc}, {"grpcs://h:1", HealthCheckType::Grpc},
        {"http://h", HealthCheckType::Http},   {"https://h", HealthCheckType::Http},
        {"GRPC://h:1", HealthCheckType::Tcp},  {"HTTP://h", HealthCheckType::Tcp},
        {"grpc:/h:1", HealthCheckType::Tcp},   {"h:1", HealthCheckType::Tcp},
        {"", HealthCheckType::Tcp},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(check_type_for(text), kind) << text;
}

TEST(HealthCheck, ProvidersAgainstRealListeners) {
    asio::io_context ctx;
    // Real time, since these checks wait on real sockets.
    auto clock = system_clock();
    auto resolver = std::make_shared<LoopbackResolver>();
    TcpHealthCheckProvider tcp(resolver);
    HealthCheckConfig cfg;
    // Short timeout, so the silent listener fails quickly.
    cfg.timeout = 300ms;

    Listener open;
    auto ok = run(ctx, tcp.check_health(open.address(), cfg, clock));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->healthy);
    EXPECT_FALSE(ok->error);

    Listener closed;
    const std::string refused_at = closed.address();
    closed.close();
    auto refused = run(ctx, tcp.check_health(refused_at, cfg, clock));
    EXPECT_FALSE(refused->healthy);
    EXPECT_EQ(refused->error.value_or(""), "Connection refused");

    Listener silent(true);
    auto start = std::chrono::steady_clock::now();
    auto timed_out = run(ctx, tcp.check_health(silent.address(), cfg, clock));
    // A bound well above the 300 ms timeout, showing the check gave up on its own rather than
    // waiting for the kernel.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(timed_out->healthy);
    EXPECT_EQ(timed_out->error.value_or(""), "connection timed out");

    // A name goes to the resolver.
    auto by_name = run(ctx, tcp.check_health("localhost:" + std::to_string(open.port()), cfg, clock));
    EXPECT_TRUE(by_name->healthy) << by_name->error.value_or("");

    // The prefix stays in the text, so it is no address and names no host.
    GrpcHealthCheckProvider grpc(resolver);
    auto prefixed = run(ctx, grpc.check_health("grpc://" + open.address(), cfg, clock));
    EXPECT_FALSE(prefixed->healthy);
    EXPECT_EQ(prefixed->error.value_or(""), "Host not found (authoritative)");
    // The numeric addresses never reached the resolver; only "localhost" and the prefixed text
    // were asked.
    EXPECT_EQ(resolver->asked, (std::vector<std::string>{"localhost", "grpc://127.0.0.1"}));

    HttpHealthCheckProvider http;
    auto unknown = run(ctx, http.check_health("http://127.0.0.1:1/", cfg, clock));
    EXPECT_FALSE(unknown->healthy);
    // A failed HTTP check to port 1 reports Unknown status, not Unhealthy.
    EXPECT_EQ(unknown->status, HealthStatus::Unknown);
}

TEST(HealthCheck, HistoryKeepsTheLastHundred) {
    asio::io_context ctx;
    auto clock = std::make_shared<FakeClock>();
    Listener open;
    // A one-second interval on the fake clock; each wait costs a post, not real time.
    auto checker = std::make_shared<HealthChecker>(1s, clock, std::make_shared<LoopbackResolver>());
    run(ctx, [&]() -> Async<bool> {
        co_await checker->start_health_check("svc", open.address());
        co_await checker->start_health_check("svc", "http://x");
        co_return true;
    }());
    // Each tick is one post away on the fake clock: run until both tasks
    // filed more than a hundred results.
    ctx.restart();
    // At most 2000 steps, stopping as soon as the history reaches 100 results.
    for (int i = 0; i < 2000 && checker->history("svc").size() < 100; ++i) ctx.run_one();
    // Further ticks push both tasks past the cap, so the size shows trimming, not a count that
    // happens to match.
    for (int i = 0; i < 400; ++i) ctx.run_one();
    auto h = checker->history("svc");
    EXPECT_EQ(h.size(), kMaxResultsPerService);
    // Dropping the last reference ends the tasks, so the following `run()` finds no work and
    // returns.
    checker.reset();  // stops its tasks
    ctx.run();        // returns: nothing is left to run
}

TEST(HealthCheck, IntervalsPastTheDurationsRangeSaturate) {
    EXPECT_EQ(interval_from_secs(0), 0ns);
    EXPECT_EQ(interval_from_secs(10), 10s);
    const auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
    // The largest whole number of seconds that fits in nanoseconds converts exactly.
    EXPECT_EQ(interval_from_secs(static_cast<uint64_t>(max_secs.count())), max_secs);
    // Beyond about 9.22e9 s, the int64 nanosecond range, the result saturates at
    // `nanoseconds::max()` instead of wrapping.
    for (uint64_t secs : {static_cast<uint64_t>(max_secs.count()) + 1, uint64_t{10'000'000'000}, UINT64_MAX})
        EXPECT_EQ(interval_from_secs(secs), std::chrono::nanoseconds::max()) << secs;
}

// A period too long for the clock gives the first check and then waits for
// the end of the clock's range, never for a tick that wrapped round.
TEST(HealthCheck, AnOverlongIntervalChecksOnceAndWaits) {
    for (uint64_t secs : {uint64_t{10'000'000'000}, UINT64_MAX}) {
        asio::io_context ctx;
        auto clock = std::make_shared<FakeClock>();
        // With the clock at 1 h, adding a saturated interval would overflow the steady time point.
        clock->advance(1h);
        auto checker = std::make_shared<HealthChecker>(interval_from_secs(secs), clock);
        run(ctx, [&]() -> Async<bool> {
            co_await checker->start_health_check("svc", "http://x");
            co_return true;
        }());
        ctx.restart();
        for (int i = 0; i < 50; ++i) ctx.run_one();
        // The checker's wait was clamped to the clock's end: the fake sleep drove the offset to
        // `max()`. A wrapped deadline would lie in the past and let checks repeat.
        EXPECT_EQ(clock->steady_now(), std::chrono::steady_clock::time_point::max()) << secs;
        // Only the first check ran before that endless wait.
        EXPECT_EQ(checker->history("svc").size(), 1u) << secs;
        EXPECT_EQ(checker->running_tasks(), 1u);
        checker.reset();
        ctx.run();
    }
}

TEST(HealthCheck, DroppingTheCheckerEndsItsTasks) {
    asio::io_context ctx;
    Listener open;
    auto checker = std::make_shared<HealthChecker>(20ms, system_clock(), std::make_shared<LoopbackResolver>());
    run(ctx, [&]() -> Async<bool> {
        // Twenty starts of one endpoint, each from a freshly built string, still make a single
        // task.
        for (int i = 0; i < 20; ++i) co_await checker->start_health_check("svc", open.address() + "");
        co_await checker->start_health_check("other", "127.0.0.1:1");
        co_return true;
    }());
    // One task per distinct endpoint across the two services.
    EXPECT_EQ(checker->running_tasks(), 2u);
    std::thread runner([&] {
        ctx.restart();
        ctx.run();
    });
    // At a 20 ms interval, 100 ms leaves room for several checks to be filed.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(checker->history("svc").empty());
    checker.reset();
    // Join returns only when `ctx.run()` does, which needs every task, timer and socket released
    // after the reset.
    runner.join();  // the context ran out of work: every task and socket is gone
}

}  // namespace
}  // namespace zorv::service_mesh
