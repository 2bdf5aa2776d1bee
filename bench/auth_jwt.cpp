// HS256 issue and verify through one shared manager, on 1 and 8 threads, for
// a typical token and one carrying 400 permissions. The manager takes no
// lock and shares nothing written, so it should scale with the threads as
// well as work that shares nothing at all (the reference: base64 of a buffer
// of each thread's own), however busy the machine is.
//
//   cmake -S . -B build/bench -DZORV_BUILD_BENCH=ON && cmake --build build/bench && build/bench/auth_jwt
#include <benchmark/benchmark.h>

#include <algorithm>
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

// Scaling on a busy machine moves from run to run: several repetitions, and
// the verdict on their medians.
constexpr int kRepetitions = 5;
BENCHMARK(BM_Reference)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Issue)->Arg(2)->Arg(400)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Verify)->Arg(2)->Arg(400)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(kRepetitions);

// Keeps each repetition's items per second for the verdict line.
class Reporter : public benchmark::ConsoleReporter {
public:
    Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, std::vector<double>> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            std::string name = r.benchmark_name();
            if (auto cut = name.find("/repeats:"); cut != std::string::npos)
                name.erase(cut, name.find('/', cut + 1) - cut);
            rates[name].push_back(it->second);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Median, and spread: (max - min) / median.
std::pair<double, double> median_spread(std::vector<double> v) {
    if (v.empty()) return {0.0, 0.0};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double m = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {m, m > 0 ? (v.back() - v.front()) / m : 0.0};
}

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
    // Scaling, 8 threads against 1 (medians), measured against the reference's;
    // the spread shown is the larger of the two sides'.
    double worst_spread = 0;
    auto scaling = [&](const std::string& name) {
        auto [one, s1] = median_spread(reporter.rates[name + "/real_time/threads:1"]);
        auto [eight, s8] = median_spread(reporter.rates[name + "/real_time/threads:8"]);
        worst_spread = std::max({worst_spread, s1, s8});
        return one > 0 ? eight / one : 0.0;
    };
    double reference = scaling("BM_Reference");
    bool ok = reference > 0;
    std::string line = "median of " + std::to_string(kRepetitions) + ": reference 8t/1t " + fmt(reference) + "; ";
    for (const char* name : {"BM_Issue/2", "BM_Issue/400", "BM_Verify/2", "BM_Verify/400"}) {
        double s = scaling(name);
        ok = ok && s >= 0.8 * reference;
        line += std::string(name + 3) + " " + fmt(s) + "; ";
    }
    line += "largest spread " + fmt(worst_spread * 100) + "%; ";
    std::printf("%starget each >= 0.8 x reference: %s\n", line.c_str(), ok ? "PASS" : "MISS");
    return 0;
}
