// HS256 issue and verify through one shared manager, on 1 and 8 threads, for
// a typical token and one carrying 400 permissions. The manager takes no
// lock and shares nothing written, so it should scale with the threads as
// well as work that shares nothing at all (the reference: base64 of a buffer
// of each thread's own), however busy the machine is.
//
//   cmake -S . -B build/bench -DZORV_BUILD_BENCH=ON && cmake --build build/bench && build/bench/auth_jwt
#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

#include "auth/base64url.hpp"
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

void BM_Reference(benchmark::State& state) {
    std::string own(600, 'x');
    for (auto _ : state) {
        auto out = zorv::auth::base64url::encode(own);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Reference)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Issue)->Arg(2)->Arg(400)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Verify)->Arg(2)->Arg(400)->Threads(1)->Threads(8)->UseRealTime();

// Keeps each run's items per second for the verdict line.
class Reporter : public benchmark::ConsoleReporter {
public:
    Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

std::string fmt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Scaling, 8 threads against 1, measured against the reference's.
    auto scaling = [&](const std::string& name) {
        double one = reporter.rate[name + "/real_time/threads:1"];
        return one > 0 ? reporter.rate[name + "/real_time/threads:8"] / one : 0.0;
    };
    double reference = scaling("BM_Reference");
    bool ok = reference > 0;
    std::string line = "reference 8t/1t " + fmt(reference) + "; ";
    for (const char* name : {"BM_Issue/2", "BM_Issue/400", "BM_Verify/2", "BM_Verify/400"}) {
        double s = scaling(name);
        ok = ok && s >= 0.8 * reference;
        line += std::string(name + 3) + " " + fmt(s) + "; ";
    }
    std::printf("%starget each >= 0.8 x reference: %s\n", line.c_str(), ok ? "PASS" : "MISS");
    return 0;
}
