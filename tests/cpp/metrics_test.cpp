/*
 * Tests the metrics registry's Prometheus text export, its reading methods, and how both behave
 * once a lock is poisoned. It also tests the plain and debug float formatting and the
 * observability config's debug text and rate check. Most tests build a fresh MetricsRegistry,
 * register metrics through add, and compare export_prometheus output against exact strings. The
 * poison helper throws while a write guard is held, so later reads take their fallback paths.
 * Float formatting is checked against a table that pairs each value with its expected plain and
 * debug text.
 */
#include "observability/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "core/text.hpp"
#include "observability/float_text.hpp"
#include "observability/observability_config.hpp"

namespace zorv::observability {
namespace {

// Throws while the guard from write_safe is alive, so the guard is destroyed during unwinding; the
// assertion requires that this leaves the lock marked poisoned.
template <class T>
void poison(RwLock<T>& lock) {
    try {
        auto guard = lock.write_safe("test");
        throw 1;
    } catch (int) {
    }
    ASSERT_TRUE(lock.is_poisoned());
}

// Registers a metric in r and records each sample, expecting every record to succeed. The returned
// pointer is the same metric the registry exports, so tests can rotate, poison or inspect it
// directly.
std::shared_ptr<Metric> add(MetricsRegistry& r, const std::string& name, MetricType type,
                            std::vector<double> samples, const std::string& help = "help text") {
    auto m = r.add_metric(MetricConfig{name, help, type, {}, 300, 10});
    EXPECT_TRUE(m);
    for (double v : samples) EXPECT_TRUE((*m)->record(v));
    return *m;
}

TEST(MetricsExport, GoldenPerType) {
    struct Case {
        const char* what;
        MetricType type;
        std::vector<double> samples;
        std::string expected;
    };
    std::vector<double> one_to_ten;
    for (int i = 1; i <= 10; ++i) one_to_ten.push_back(i);
    // A counter prints how many samples were recorded (3 for 5, 7, 9), not their sum. Histogram
    // percentiles interpolate linearly over the sorted samples: for 1..10, p90 sits at index 0.9 ×
    // 9 = 8.1, between 9 and 10, giving 9.1, and p50 at 4.5 gives 5.5. Long digits such as
    // 0.15000000000000002 are the exact double results printed in full.
    const std::vector<Case> cases = {
        {"counter prints the total", MetricType::Counter, {5, 7, 9},
         "# HELP m help text\n# TYPE m counter\nm 3\n\n"},
        {"gauge prints the mean", MetricType::Gauge, {1, 2},
         "# HELP m help text\n# TYPE m gauge\nm 1.5\n\n"},
        {"summary prints the mean", MetricType::Summary, {0.1, 0.2},
         "# HELP m help text\n# TYPE m summary\nm 0.15000000000000002\n\n"},
        {"empty histogram", MetricType::Histogram, {},
         "# HELP m help text\n# TYPE m histogram\nm_count 0\nm_sum 0\nm_min 0\nm_max 0\nm_avg 0\n"
         "m_p50 0\nm_p90 0\nm_p95 0\nm_p99 0\n\n"},
        {"single sample", MetricType::Histogram, {2.5},
         "# HELP m help text\n# TYPE m histogram\nm_count 1\nm_sum 2.5\nm_min 2.5\nm_max 2.5\nm_avg 2.5\n"
         "m_p50 2.5\nm_p90 2.5\nm_p95 2.5\nm_p99 2.5\n\n"},
        {"two samples, interpolated", MetricType::Histogram, {3, 1},
         "# HELP m help text\n# TYPE m histogram\nm_count 2\nm_sum 4\nm_min 1\nm_max 3\nm_avg 2\n"
         "m_p50 2\nm_p90 2.8000000000000003\nm_p95 2.8999999999999995\nm_p99 2.9799999999999995\n\n"},
        {"one to ten", MetricType::Histogram, one_to_ten,
         "# HELP m help text\n# TYPE m histogram\nm_count 10\nm_sum 55\nm_min 1\nm_max 10\nm_avg 5.5\n"
         "m_p50 5.5\nm_p90 9.1\nm_p95 9.549999999999999\nm_p99 9.91\n\n"},
        {"large and tiny values without exponent", MetricType::Histogram, {1e21, -1e-7},
         "# HELP m help text\n# TYPE m histogram\nm_count 2\nm_sum 1000000000000000000000\n"
         "m_min -0.0000001\nm_max 1000000000000000000000\nm_avg 500000000000000000000\n"
         "m_p50 500000000000000000000\nm_p90 900000000000000000000\nm_p95 950000000000000000000\n"
         "m_p99 990000000000000000000\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new registry per case keeps each output to the single block of that case's metric.
        MetricsRegistry r;
        add(r, "m", c.type, c.samples);
        EXPECT_EQ(r.export_prometheus(), c.expected);
    }
}

TEST(MetricsExport, PastBucketsCountAndGaugeIgnoresTotal) {
    MetricsRegistry r;
    auto h = add(r, "h", MetricType::Histogram, {4});
    // After rotate, the sample 4 sits in a past bucket and 2 in the current one. Both the stats
    // and the export span the whole window, so count is 2, sum 6, min 2 and max 4.
    ASSERT_TRUE(h->rotate());
    ASSERT_TRUE(h->record(2));
    EXPECT_EQ(window_stats(**h->window.read_safe("t")).count, 2u);
    EXPECT_NE(r.export_prometheus().find("h_count 2\nh_sum 6\nh_min 2\nh_max 4\n"), std::string::npos);

    MetricsRegistry g;
    add(g, "g", MetricType::Gauge, {10, 20, 30});
    // The gauge line shows the mean of 10, 20 and 30.
    EXPECT_EQ(g.export_prometheus(), "# HELP g help text\n# TYPE g gauge\ng 20\n\n");
    EXPECT_EQ(g.metric_value("g"), 3.0);  // the total, whatever the type
}

TEST(MetricsExport, SeveralMetricsAsBlocksWithEscapes) {
    MetricsRegistry r;
    add(r, "a_total", MetricType::Counter, {1});
    add(r, "b", MetricType::Gauge, {}, "with \"quotes\" and \\ and\nnewline");
    std::string text = r.export_prometheus();
    // Blocks are compared as a multiset because listing order varies between registries. Each
    // block ends in a blank line, which is where the text is split.
    std::multiset<std::string> blocks;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find("\n\n", start);
        ASSERT_NE(end, std::string::npos);
        blocks.insert(text.substr(start, end + 2 - start));
        start = end + 2;
    }
    EXPECT_EQ(blocks, (std::multiset<std::string>{
                          "# HELP a_total help text\n# TYPE a_total counter\na_total 1\n\n",
                          "# HELP b with \"quotes\" and \\\\ and\\nnewline\n# TYPE b gauge\nb 0\n\n"}));
}

TEST(MetricsRegistry, ReadingSide) {
    MetricsRegistry r;
    EXPECT_EQ(r.metric_count(), 0u);
    EXPECT_TRUE(r.metric_names().empty());
    EXPECT_EQ(r.metric_value("x"), std::nullopt);
    EXPECT_EQ(r.export_prometheus(), "");

    // The copy refers to the same underlying map, so a metric added through it shows up in r's
    // count, names and values.
    MetricsRegistry copy = r;  // shares the map
    add(copy, "x", MetricType::Counter, {1, 1});
    EXPECT_EQ(r.metric_count(), 1u);
    EXPECT_EQ(r.metric_names(), std::vector<std::string>{"x"});
    EXPECT_EQ(r.metric_value("x"), 2.0);
    EXPECT_EQ(r.metric_value("y"), std::nullopt);
}

TEST(MetricsRegistry, ListingOrderIsKeyedPerRegistry) {
    std::set<std::vector<std::string>> orders;
    // Thirty identical names go into each of eight registries, and at least two registries must
    // list them in different orders, so callers cannot rely on a fixed listing order.
    for (int i = 0; i < 8; ++i) {
        MetricsRegistry r;
        for (int k = 0; k < 30; ++k) add(r, "metric_" + std::to_string(k), MetricType::Counter, {});
        auto names = r.metric_names();
        EXPECT_EQ(names.size(), 30u);
        orders.insert(names);
    }
    EXPECT_GT(orders.size(), 1u);
}

TEST(MetricsRegistry, PoisonedLocks) {
    MetricsRegistry r;
    auto c = add(r, "c", MetricType::Counter, {1, 2});
    // With the counter's total lock poisoned, its value reads as 0 and exports as 0 rather than
    // failing.
    poison(c->total_count);
    EXPECT_EQ(r.metric_value("c"), 0.0);
    EXPECT_EQ(r.export_prometheus(), "# HELP c help text\n# TYPE c counter\nc 0\n\n");

    MetricsRegistry h;
    auto m = add(h, "h", MetricType::Histogram, {1, 2});
    // A poisoned window makes every histogram statistic export as 0.
    poison(m->window);
    EXPECT_NE(h.export_prometheus().find("h_count 0\nh_sum 0\nh_min 0\n"), std::string::npos);

    // A throwing update poisons the registry's own lock. Afterwards export returns a single error
    // comment, the readers report nothing, and add_metric fails.
    EXPECT_ANY_THROW((void)r.update([](MetricsRegistry::Map&) { throw std::runtime_error("x"); }));
    EXPECT_EQ(r.export_prometheus(), "# Error: Failed to acquire metrics registry lock");
    EXPECT_EQ(r.metric_count(), 0u);
    EXPECT_TRUE(r.metric_names().empty());
    EXPECT_EQ(r.metric_value("c"), std::nullopt);
    EXPECT_FALSE(r.add_metric(MetricConfig{"d", "", MetricType::Counter, {}, 300, 10}));
}

TEST(FloatText, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double v;
        const char* plain;
        const char* debug;
    };
    // The plain form keeps every digit and never uses an exponent. Among these rows, the debug
    // form switches to exponent notation at 1e16 and above and below 0.0001, and adds .0 to whole
    // numbers. The -2.5e-300 row checks only the debug form.
    const std::vector<Row> rows = {
        {0.0, "0", "0.0"},
        {-0.0, "-0", "-0.0"},
        {3.0, "3", "3.0"},
        {0.1, "0.1", "0.1"},
        {0.25, "0.25", "0.25"},
        {1e21, "1000000000000000000000", "1e21"},
        {1e16, "10000000000000000", "1e16"},
        {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
        {1.5e20, "150000000000000000000", "1.5e20"},
        {1e-7, "0.0000001", "1e-7"},
        {0.00005, "0.00005", "5e-5"},
        {0.0001, "0.0001", "0.0001"},
        {-2.5e-300, nullptr, "-2.5e-300"},
        {nan, "NaN", "NaN"},
        {inf, "inf", "inf"},
        {-inf, "-inf", "-inf"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.debug);
        if (row.plain) EXPECT_EQ(text::plain_float(row.v), row.plain);
        EXPECT_EQ(debug_float(row.v), row.debug);
    }
    // Denormals in plain form still round-trip.
    double tiny = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(std::strtod(text::plain_float(tiny).c_str(), nullptr), tiny);
}

TEST(ObservabilityConfig, DefaultsDebugTextAndRate) {
    ObservabilityConfig c;
    EXPECT_EQ(c.debug_text(),
              "ZORVObservabilityConfig { tracing_enabled: true, metrics_enabled: true, tracing_sampling_rate: 0.1, "
              "tracing_sampling_strategy: \"rate\", metrics_window_size_secs: 300, metrics_bucket_size_secs: 10 }");
    // Values above 1, below 0, NaN and infinity are each refused with the range text, and the
    // stored rate stays at its default of 0.1.
    for (double bad : {1.5, -0.1, std::nan(""), std::numeric_limits<double>::infinity()}) {
        auto r = c.set_tracing_sampling_rate(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().field(0), kSamplingRateRangeText);
        EXPECT_EQ(c.tracing_sampling_rate, 0.1);
    }
    // The bounds 0 and 1 are accepted. 0.00005 is the last value kept, and it appears as 5e-5 in
    // the debug text below, the same form debug_float gives.
    for (double ok : {0.0, 1.0, 0.00005}) EXPECT_TRUE(c.set_tracing_sampling_rate(ok));
    c.tracing_enabled = false;
    // In the output, the quote and the backslash of the strategy text are each prefixed with a
    // backslash.
    c.tracing_sampling_strategy = "a\"b\\c";
    c.metrics_bucket_size_secs = 0;
    EXPECT_EQ(c.debug_text(),
              "ZORVObservabilityConfig { tracing_enabled: false, metrics_enabled: true, tracing_sampling_rate: 5e-5, "
              "tracing_sampling_strategy: \"a\\\"b\\\\c\", metrics_window_size_secs: 300, "
              "metrics_bucket_size_secs: 0 }");
}

}  // namespace
}  // namespace zorv::observability
