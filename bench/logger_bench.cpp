// Logger costs: what a caller pays per entry, and lines per second on disk.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"

using zorv::FileSystem;
using zorv::LogConfig;
using zorv::Logger;
using zorv::LogLevel;

namespace {

std::filesystem::path temp_root() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-bench-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

const std::string kMessage = "module=payments phase=start error=connection refused";

// Caller's cost only: the flush thread drains without writing.
std::unique_ptr<Logger> shared_logger;
std::filesystem::path shared_root;

void setup_shared(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    shared_root = temp_root();
    LogConfig config;
    config.file_enabled = false;
    config.console_enabled = false;
    shared_logger = std::make_unique<Logger>(config, FileSystem(shared_root));
}

void teardown_shared(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    shared_logger.reset();
    std::filesystem::remove_all(shared_root);
}

void BM_Enqueue(benchmark::State& state) {
    for (auto _ : state) shared_logger->log_message(LogLevel::Error, "ZORV.Runtime", kMessage);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Enqueue)->Setup(setup_shared)->Teardown(teardown_shared)->Threads(1)->Threads(8)->UseRealTime();

void BM_EnqueueFormatted(benchmark::State& state) {
    std::string module = "payments", phase = "start", error = "connection refused";
    for (auto _ : state)
        shared_logger->log(LogLevel::Error, "ZORV.Runtime", "module={} phase={} error={}", module, phase, error);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueFormatted)->Setup(setup_shared)->Teardown(teardown_shared)->Threads(1)->Threads(8)->UseRealTime();

void BM_FilteredOut(benchmark::State& state) {
    std::string module = "payments";
    for (auto _ : state) shared_logger->log(LogLevel::Debug, "ZORV.Runtime", "module={}", module);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOut)->Setup(setup_shared)->Teardown(teardown_shared);

// Entries from `threads` callers until every line is on disk, rotating at
// 4 MiB; arg 1 picks JSON lines.
void BM_EndToEnd(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const bool json = state.range(1) != 0;
    constexpr int kEntries = 400'000;
    auto root = temp_root();
    for (auto _ : state) {
        LogConfig config;
        config.json_format = json;
        config.max_bytes = 4 << 20;
        {
            Logger logger(config, FileSystem(root));
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&] {
                    for (int i = 0; i < kEntries / threads; ++i)
                        logger.log_message(LogLevel::Info, "ZORV.Lifecycle", kMessage);
                });
            for (auto& th : pool) th.join();
        }  // the drop writes what is still queued
        state.PauseTiming();
        std::filesystem::remove_all(root / ".zov");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_EndToEnd)->Args({1, 0})->Args({1, 1})->Args({8, 0})->Args({8, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
