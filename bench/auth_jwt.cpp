// HS256 issue and verify through one shared manager, on 1 and 8 threads, for
// a typical token and one carrying 400 permissions. The manager takes no
// lock, so throughput should grow with the threads.
//
//   cmake -S . -B build/bench -DZORV_BUILD_BENCH=ON && cmake --build build/bench && build/bench/auth_jwt
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "auth/jwt.hpp"

namespace {

using zorv::auth::ZORVJWTManager;

const ZORVJWTManager& manager() {
    static const ZORVJWTManager m = *ZORVJWTManager::create("bench-secret-0123456789-abcdefghij", 3600);
    return m;
}

std::vector<std::string> permissions(int64_t n) {
    std::vector<std::string> out{"read:profile", "update:profile"};
    for (int64_t i = 2; i < n; ++i) out.push_back("read:resource-" + std::to_string(i));
    return out;
}

void BM_Issue(benchmark::State& state) {
    auto perms = permissions(state.range(0));
    for (auto _ : state) {
        auto t = manager().generate_token("user-42", {"admin", "user"}, perms);
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Verify(benchmark::State& state) {
    std::string token = *manager().generate_token("user-42", {"admin", "user"}, permissions(state.range(0)));
    for (auto _ : state) {
        auto c = manager().validate_token(token);
        if (!c) state.SkipWithError("refused");
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["token_bytes"] = static_cast<double>(token.size());
}

BENCHMARK(BM_Issue)->Arg(2)->Arg(400)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Verify)->Arg(2)->Arg(400)->Threads(1)->Threads(8)->UseRealTime();

// Keeps each run's items per second for the verdict line.
class Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Scaling: 8 threads against 1, per operation, on the typical token.
    bool ok = true;
    std::string line;
    for (const char* op : {"BM_Issue", "BM_Verify"}) {
        double one = reporter.rate[std::string(op) + "/2/real_time/threads:1"];
        double eight = reporter.rate[std::string(op) + "/2/real_time/threads:8"];
        double ratio = one > 0 ? eight / one : 0;
        ok = ok && ratio >= 3.0;
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s 8 threads / 1 thread = %.2f; ", op + 3, ratio);
        line += buf;
    }
    std::printf("%starget >= 3.00 each: %s\n", line.c_str(), ok ? "PASS" : "MISS");
    return 0;
}
