// Service mesh costs: a discovery answered from the cache with 10 and with
// 1,000 endpoints in the service (it must not depend on the count), and the
// CPU that health checking 1,000 endpoints at a 1 s interval takes.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "service_mesh/mesh.hpp"

using namespace zorv;
using namespace zorv::service_mesh;
using namespace std::chrono_literals;

namespace {

template <class T>
T run(asio::io_context& ctx, Async<T> op) {
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr, T v) {
        out.emplace(std::move(v));
        // Stopping here makes run return as soon as the operation finishes, even while
        // health-check tasks it started still have work queued on the context.
        ctx.stop();  // check tasks it started keep running only when asked
    });
    // The previous run ended through stop(), so without restart() this run would return at once
    // and out would stay empty.
    ctx.restart();
    ctx.run();
    return std::move(*out);
}

double hit_ns(int endpoints) {
    asio::io_context ctx;
    ServiceMeshConfig cfg;
    // With checks off, no background probes share the context while discoveries are timed.
    cfg.enable_health_check = false;
    ServiceMesh mesh(cfg);
    for (int i = 0; i < endpoints; ++i) {
        std::string ep = "10.0.0." + std::to_string(i) + ":80";
        (void)run(ctx, mesh.register_service("svc", ep, 1));
        (void)run(ctx, mesh.update_service_health("svc", ep, true));
    }
    (void)run(ctx, mesh.discover_service("svc"));
    // All 20,000 lookups run inside one coroutine, so each run's spawn and restart cost is not
    // divided into the per-lookup figure; the discovery before this warmed the cache.
    const int n = 20000;
    auto t0 = std::chrono::steady_clock::now();
    run(ctx, [&]() -> Async<bool> {
        for (int i = 0; i < n; ++i) (void)co_await mesh.discover_service("svc");
        co_return true;
    }());
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

double thread_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    // User and system time of the calling thread only, in seconds; for example 1 s 200,000 µs user
    // plus 0 s 50,000 µs system gives 1.25.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Percent of one core used by the checking thread over `seconds`.
double checking_cpu_percent(int endpoints, int seconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port left at zero lets the kernel choose one, which getsockname then reads back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::atomic<bool> stop{false};
    // Accepts and closes each connection so every probe finds a listener; the shutdown below makes
    // accept fail so the loop can see stop.
    std::thread acceptor([&] {
        while (!stop) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) ::close(c);
        }
    });

    asio::io_context ctx;
    auto checker = std::make_shared<HealthChecker>(1s);
    run(ctx, [&]() -> Async<bool> {
        for (int i = 0; i < endpoints; ++i) co_await checker->start_health_check("svc" + std::to_string(i), address);
        co_return true;
    }());
    double cpu = 0;
    std::thread worker([&] {
        ctx.restart();
        // The first 500 ms are run but not counted, so the CPU figure covers only the steady
        // one-second rounds.
        ctx.run_for(std::chrono::milliseconds(500));  // the first round of checks
        const double before = thread_cpu_seconds();
        ctx.run_for(std::chrono::seconds(seconds));
        cpu = thread_cpu_seconds() - before;
    });
    worker.join();
    checker.reset();
    ctx.restart();
    ctx.run_for(200ms);
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    acceptor.join();
    // For example, 0.03 s of CPU over 3 s gives 1% of one core.
    return cpu / seconds * 100;
}

}  // namespace

int main() {
    const double small = hit_ns(10), large = hit_ns(1000);
    const double ratio = large / small;
    std::printf("discovery cache hit: %.0f ns with 10 endpoints, %.0f ns with 1,000 (%.2fx)\n", small, large, ratio);
    const double cpu = checking_cpu_percent(1000, 3);
    std::printf("health checking 1,000 endpoints every 1 s: %.2f%% of one core\n", cpu);
    // Passes only if 1,000 endpoints cost at most 1.5 times 10 endpoints and checking stays under
    // 5%.
    const bool pass = ratio <= 1.5 && cpu < 5.0;
    std::printf("service mesh: target hit cost flat in the endpoint count (<= 1.5x) and checking < 5%% of a core; "
                "measured %.2fx, %.2f%%: %s\n", ratio, cpu, pass ? "PASS" : "MISS");
    return 0;
}
