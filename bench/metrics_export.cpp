// Text export of 1,000 histograms: microseconds per export, printed for
// bench/bench_metrics_export.py to compare with prometheus_client.
#include <chrono>
#include <cstdio>
#include <string>

#include "observability/metrics.hpp"

using namespace zorv::observability;

int main() {
    MetricsRegistry registry;
    for (int i = 0; i < 1000; ++i) {
        auto m = registry.add_metric(
            MetricConfig{"request_latency_seconds_" + std::to_string(i), "Request latency", MetricType::Histogram,
                         {}, 300, 10});
        if (!m) return 1;
        for (int k = 0; k < 10; ++k) (void)(*m)->record(0.001 * (k + 1) * (i % 7 + 1));
    }
    size_t bytes = 0;
    double best = 1e30;
    for (int round = 0; round < 7; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        std::string text = registry.export_prometheus();
        auto t1 = std::chrono::steady_clock::now();
        bytes = text.size();
        best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::printf("%.1f %zu\n", best, bytes);
    return 0;
}
