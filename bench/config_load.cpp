// Loading a configuration file into the map, and typed reads from it.
// The files come from bench_config.py (ZORV_BENCH_CONFIG_DIR): bench.json,
// bench.toml, bench.yaml with 10,000 keys each, and keys.txt listing
// "kind key" lines (kind: u64, f64, bool, str) for the reads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/manager.hpp"

namespace {

std::string dir() {
    const char* d = std::getenv("ZORV_BENCH_CONFIG_DIR");
    return d ? d : ".";
}

void load_file(benchmark::State& state, const char* name) {
    zorv::ConfigManager m;
    m.add_file_source(dir() + "/" + name);
    m.add_environment_source();
    for (auto _ : state) {
        auto r = m.load();
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            break;
        }
    }
    state.counters["keys"] = static_cast<double>(m.config().len());
}

void BM_LoadJson(benchmark::State& s) { load_file(s, "bench.json"); }
void BM_LoadToml(benchmark::State& s) { load_file(s, "bench.toml"); }
void BM_LoadYaml(benchmark::State& s) { load_file(s, "bench.yaml"); }
BENCHMARK(BM_LoadJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadToml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadYaml)->Unit(benchmark::kMillisecond);

// 100,000 typed reads per iteration, cycling over the keys.
void BM_TypedReads100k(benchmark::State& state) {
    zorv::ConfigManager m;
    m.add_file_source(dir() + "/bench.json");
    if (auto r = m.load(); !r) {
        state.SkipWithError(r.error().display().c_str());
        return;
    }
    zorv::Config c = m.config();
    std::vector<std::pair<std::string, std::string>> reads;
    std::ifstream in(dir() + "/keys.txt");
    for (std::string kind, key; in >> kind >> key;) reads.emplace_back(kind, key);
    if (reads.empty()) {
        state.SkipWithError("keys.txt is empty");
        return;
    }
    size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (size_t i = 0; i < 100000; ++i) {
            const auto& [kind, key] = reads[i % reads.size()];
            switch (kind[0]) {
                case 'u': found += c.get_u64(key).has_value(); break;
                case 'f': found += c.get_f64(key).has_value(); break;
                case 'b': found += c.get_bool(key).has_value(); break;
                default: found += c.get(key).has_value(); break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_TypedReads100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
