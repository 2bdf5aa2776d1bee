// get and set through the Redis cache backend at concurrency 1, one call at a
// time as a Python caller makes them (a fresh run_blocking per operation),
// with the default reply polling and with polling off (plain blocking reads).
// The server comes from ZORV_BENCH_REDIS_URL (default redis://127.0.0.1:6379).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "cache/backends/redis.hpp"

namespace {

using namespace zorv;
using namespace zorv::cache;

std::shared_ptr<RedisCache> open_backend(std::chrono::microseconds reply_poll) {
    const char* url = std::getenv("ZORV_BENCH_REDIS_URL");
    RedisOptions options;
    options.reply_poll = reply_poll;
    auto c = run_blocking(RedisCache::open(url ? url : "redis://127.0.0.1:6379", options));
    if (!c) {
        std::fprintf(stderr, "%s\n", c.error().display().c_str());
        std::exit(1);
    }
    return *c;
}

std::shared_ptr<RedisCache> backend(bool poll) {
    static auto polling = open_backend(RedisOptions{}.reply_poll);
    static auto blocking = open_backend(std::chrono::microseconds(0));
    return poll ? polling : blocking;
}

// The same three-byte payload as redis-benchmark's default.
void BM_RedisSet(benchmark::State& state) {
    auto cache = backend(state.range(0) != 0);
    for (auto _ : state) {
        auto r = run_blocking(cache->set("key", "xxx", std::nullopt));
        if (!r) state.SkipWithError(r.error().display().c_str());
    }
}
BENCHMARK(BM_RedisSet)->ArgName("poll")->Arg(1)->Arg(0)->MinTime(2.0)->UseRealTime();

void BM_RedisGet(benchmark::State& state) {
    auto cache = backend(state.range(0) != 0);
    (void)run_blocking(cache->set("key", "xxx", std::nullopt));
    for (auto _ : state) {
        auto r = run_blocking(cache->get("key"));
        if (!r || !*r) state.SkipWithError("miss");
    }
}
BENCHMARK(BM_RedisGet)->ArgName("poll")->Arg(1)->Arg(0)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
