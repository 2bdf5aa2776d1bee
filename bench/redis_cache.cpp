// SET and GET through the Redis cache backend at concurrency 1, one call at
// a time as a Python caller makes them (a fresh run_blocking per operation).
// Prints, per command, the time per request and this process's CPU time per
// request (user + system), as "set us=X cpu_us=Y" rows.
//
//   redis_cache URL REQUESTS [REPLY_POLL_US]
// REPLY_POLL_US: how long to poll for a reply before a blocking read
// (default: the backend's own default).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cache/backends/redis.hpp"

namespace {

using namespace zorv;
using namespace zorv::cache;

double cpu_seconds() {
    rusage u;
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](timeval tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

template <class F>
void measure(const char* name, long n, F&& op) {
    for (long i = 0; i < n / 10; ++i) op();  // warm-up
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) op();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - c0;
    std::printf("%s us=%.3f cpu_us=%.3f\n", name, wall / static_cast<double>(n) * 1e6,
                cpu / static_cast<double>(n) * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL REQUESTS [REPLY_POLL_US]\n", argv[0]);
        std::printf("redis backend: no target here; bench/bench_redis.py starts a server and compares: MISS\n");
        return 2;
    }
    long n = std::atol(argv[2]);
    RedisOptions options;
    if (argc > 3) options.reply_poll = std::chrono::microseconds(std::atol(argv[3]));
    auto opened = run_blocking(RedisCache::open(argv[1], options));
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().display().c_str());
        return 1;
    }
    auto cache = *opened;
    // The same three-byte payload as redis-benchmark's default.
    measure("set", n, [&] {
        if (!run_blocking(cache->set("key", "xxx", std::nullopt))) std::exit(1);
    });
    measure("get", n, [&] {
        auto r = run_blocking(cache->get("key"));
        if (!r || !*r) std::exit(1);
    });
    return 0;
}
