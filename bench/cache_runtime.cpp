// What a blocking call into the cache manager costs on each road: plain calls
// on the calling thread, run_blocking (an io_context built per call), and a
// context reused by the thread. Then what a set of a text costs by size,
// beside the least any store of its bytes does: a copy into memory that the
// store's other values share, and the same copy into one buffer that stays
// in the nearest cache, which is what a bare `str.encode()` loop measures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// As bench_cache.py keys its sizes: as many keys as keep 512 KiB of values.
size_t keys_for(size_t size) { return std::max<size_t>(1, std::min<size_t>(10'000, (512 * 1024) / size)); }

std::string text_of(size_t size) {
    const std::string line = "lorem ipsum dolor sit amet, consectetur adipiscing elit; ";
    std::string out;
    while (out.size() < size) out += line;
    out.resize(size);
    return out;
}

void BM_SetNow(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const std::string value = text_of(size);
    std::vector<std::string> keys;
    for (size_t i = 0; i < keys_for(size); ++i) keys.push_back("user:" + std::to_string(i) + ":profile");
    CacheManager m(make_memory_cache());
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.set_now(keys[i], ValidUtf8{value}, 3600));
        if (++i == keys.size()) i = 0;
    }
}
BENCHMARK(BM_SetNow)->Arg(30)->Arg(1024)->Arg(16384);

// A plain copy into one of as many buffers as the set above keeps values.
void BM_CopyIntoStore(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const std::string value = text_of(size);
    std::vector<std::string> store(keys_for(size), std::string(size, ' '));
    size_t i = 0;
    for (auto _ : state) {
        std::memcpy(store[i].data(), value.data(), size);
        benchmark::ClobberMemory();
        if (++i == store.size()) i = 0;
    }
}
BENCHMARK(BM_CopyIntoStore)->Arg(30)->Arg(1024)->Arg(16384);

void BM_CopyIntoOneBuffer(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const std::string value = text_of(size);
    std::string out(size, ' ');
    for (auto _ : state) {
        std::memcpy(out.data(), value.data(), size);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyIntoOneBuffer)->Arg(30)->Arg(1024)->Arg(16384);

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
