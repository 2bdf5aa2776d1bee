// What a blocking call into the cache manager costs on each road: plain calls
// on the calling thread, run_blocking (an io_context built per call), and a
// context reused by the thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cache/backends/memory.hpp"
#include "cache/manager.hpp"

namespace {

using namespace zorv;
using namespace zorv::cache;

CacheManager& manager() {
    static CacheManager m = [] {
        CacheManager m(make_memory_cache());
        (void)m.set_now("user:42:profile", std::string(R"({"name": "Ada"})"), std::nullopt);
        return m;
    }();
    return m;
}

template <class T>
T run_reused(Async<T> op) {
    thread_local asio::io_context ctx(1);
    std::optional<T> out;
    ctx.restart();
    asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
    ctx.run();
    return std::move(*out);
}

void BM_GetImmediate(benchmark::State& state) {
    auto& m = manager();
    for (auto _ : state) benchmark::DoNotOptimize(m.get_now<std::string>("user:42:profile"));
}
BENCHMARK(BM_GetImmediate);

void BM_GetRunBlocking(benchmark::State& state) {
    auto& m = manager();
    for (auto _ : state) benchmark::DoNotOptimize(run_blocking(m.get<std::string>("user:42:profile")));
}
BENCHMARK(BM_GetRunBlocking);

void BM_GetReusedContext(benchmark::State& state) {
    auto& m = manager();
    for (auto _ : state) benchmark::DoNotOptimize(run_reused(m.get<std::string>("user:42:profile")));
}
BENCHMARK(BM_GetReusedContext);

void BM_ExistsImmediate(benchmark::State& state) {
    auto& m = manager();
    for (auto _ : state) benchmark::DoNotOptimize(m.exists_now("user:42:profile"));
}
BENCHMARK(BM_ExistsImmediate);

void BM_ExistsRunBlocking(benchmark::State& state) {
    auto& m = manager();
    for (auto _ : state) benchmark::DoNotOptimize(run_blocking(m.exists("user:42:profile")));
}
BENCHMARK(BM_ExistsRunBlocking);

}  // namespace

// The figures, then the verdict: Python's cache calls take the direct road,
// which must stay cheaper than a run_blocking per call.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    struct Collect : benchmark::ConsoleReporter {
        Collect() : ConsoleReporter(OO_Tabular) {}  // no colours: the last line is read by scripts
        std::map<std::string, double> ns;
        void ReportRuns(const std::vector<Run>& runs) override {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    } report;
    benchmark::RunSpecifiedBenchmarks(&report);
    benchmark::Shutdown();
    double direct = report.ns["BM_GetImmediate"], blocking = report.ns["BM_GetRunBlocking"];
    bool ok = direct > 0 && direct < blocking;
    std::printf("target: a cache hit on the calling thread cheaper than through run_blocking "
                "(%.0f ns against %.0f ns, %.1fx): %s\n", direct, blocking, blocking / direct, ok ? "PASS" : "MISS");
    return 0;
}
