#include "observability/tracer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "observability/metrics.hpp"

namespace zorv::observability {
namespace {

TEST(Tracer, FinishedTracesAreCappedOldestFinishedFirst) {
    Tracer t(1.0, TracerLimits{.max_traces = 3});
    auto open = t.start_trace("kept-open");  // oldest, but never finished
    ASSERT_TRUE(open);
    std::vector<std::string> finished;
    for (int i = 0; i < 5; ++i) {
        auto id = t.start_trace("done");
        ASSERT_TRUE(id);
        ASSERT_TRUE(t.end_span(t.current_context()->span_id.value(), "Ok"));
        finished.push_back(*id);
    }
    EXPECT_EQ(t.active_trace_count(), 3u);
    std::set<std::string> ids;
    for (auto& [id, spans] : t.export_traces()) ids.insert(id);
    EXPECT_EQ(ids, (std::set<std::string>{*open, finished[3], finished[4]}));
}

TEST(Tracer, NeverEndedSpansAndEventsStayBounded) {
    Tracer t(1.0, TracerLimits{.max_traces = 10, .max_active_spans = 50, .max_events_per_span = 4});
    ASSERT_TRUE(t.start_trace("root"));
    std::string last;
    for (int i = 0; i < 1000; ++i) last = t.start_span_from_context("leak", "Internal").value();
    EXPECT_EQ(t.active_span_count(), 50u);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.span_add_event(last, "e", {}));
    ASSERT_TRUE(t.end_span(last, "Ok"));
    auto traces = t.export_traces();
    ASSERT_EQ(traces.size(), 1u);
    ASSERT_EQ(traces[0].second.size(), 1u);
    EXPECT_EQ(traces[0].second[0].event_count, 100u);
    EXPECT_EQ(traces[0].second[0].events.size(), 4u);
}

TEST(Tracer, StatusTexts) {
    EXPECT_EQ(SpanStatus::from("Ok").text(), "Ok");
    EXPECT_EQ(SpanStatus::from("ok").text(), "Unset");
    EXPECT_EQ(SpanStatus::from("Error").text(), "Error(\"Python error\")");
    EXPECT_EQ((SpanStatus{SpanStatus::Code::Error, "a\"b\\c"}.text()), "Error(\"a\\\"b\\\\c\")");
}

// The export must stay readable by a Prometheus text-format reader, escaped
// names and help texts included.
TEST(MetricsExport, ParsesWithPrometheusClient) {
    if (std::system("python3 -c 'import prometheus_client' 2>/dev/null") != 0)
        GTEST_SKIP() << "prometheus_client is not installed";
    MetricsRegistry r;
    const std::pair<std::string, MetricType> metrics[] = {{"requests_total", MetricType::Counter},
                                                          {"temperature", MetricType::Gauge},
                                                          {"latency", MetricType::Histogram},
                                                          {"size", MetricType::Summary},
                                                          {"odd\\name", MetricType::Gauge}};
    for (const auto& [name, type] : metrics) {
        auto m = r.add_metric(MetricConfig{name, "help with \\ and\nnewline", type, {}, 300, 10});
        ASSERT_TRUE(m);
        for (double v : {1.0, 2.5, 3.0}) ASSERT_TRUE((*m)->record(v));
    }
    const std::string path = testing::TempDir() + "zorv_metrics_export.txt";
    std::ofstream(path) << r.export_prometheus();
    const std::string script =
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families as parse\n"
        "fams = {f.name: f for f in parse(open(sys.argv[1]).read())}\n"
        "for n in ['requests', 'temperature', 'latency', 'size', 'odd\\\\name']:\n"
        "    assert fams[n].documentation == 'help with \\\\ and\\nnewline', fams[n]\n"
        "assert fams['latency'].type == 'histogram' and fams['size'].type == 'summary', fams\n"
        "names = {s.name for f in fams.values() for s in f.samples}\n"
        "assert {'requests_total', 'temperature', 'latency_count', 'latency_p99', 'size'} <= names, names\n"
        "assert 'odd\\\\name' in names, names\n";
    const std::string script_path = testing::TempDir() + "zorv_parse_export.py";
    std::ofstream(script_path) << script;
    EXPECT_EQ(std::system(("python3 " + script_path + " " + path).c_str()), 0);
    std::remove(path.c_str());
    std::remove(script_path.c_str());
}

}  // namespace
}  // namespace zorv::observability
