/*
 * Exercises the bounds Tracer applies through TracerLimits: how many traces it holds and which one
 * it evicts, spans per trace, bytes and events per span, and open spans. It also checks how span
 * ids print and parse, and how status values render. Tracer tests start a trace, whose root span
 * becomes the current context, open child spans from that context, end them by id, and read the
 * result from export_traces. A final test writes a MetricsRegistry Prometheus export and has the
 * Python prometheus_client reader parse it.
 */
#include "observability/tracer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "observability/metrics.hpp"
#include "test_util.hpp"

namespace zorv::observability {
namespace {

TEST(Tracer, FinishedTracesAreCappedOldestFinishedFirst) {
    // Six traces meet a cap of three. The open trace survives although it is the oldest, and the
    // three earliest finished traces are evicted.
    Tracer t(1.0, TracerLimits{.max_traces = 3});
    auto open = t.start_trace("kept-open");  // oldest, but never finished
    ASSERT_TRUE(open);
    std::vector<std::string> finished;
    for (int i = 0; i < 5; ++i) {
        auto id = t.start_trace("done");
        ASSERT_TRUE(id);
        // start_trace makes its root the current context, so ending that span finishes the trace.
        ASSERT_TRUE(t.end_span(t.current_context()->span_id.value(), "Ok"));
        finished.push_back(*id);
    }
    // The count includes finished traces still held: one open trace plus two finished ones.
    EXPECT_EQ(t.active_trace_count(), 3u);
    std::set<std::string> ids;
    for (auto& trace : t.export_traces()) ids.insert(trace.trace_id);
    EXPECT_EQ(ids, (std::set<std::string>{*open, finished[3], finished[4]}));
}

// A finished trace that takes a new span is no longer a candidate: eviction
// passes over it to the next finished one.
TEST(Tracer, ReopenedTraceIsNotEvictedAsFinished) {
    Tracer t(1.0, TracerLimits{.max_traces = 2, .max_active_spans = 2});
    auto reopened = t.start_trace("root").value();
    auto a = t.start_span_from_context("a", "Internal").value();
    auto b = t.start_span_from_context("b", "Internal").value();  // drops the root unended
    ASSERT_TRUE(t.end_span(b, "Ok"));
    ASSERT_TRUE(t.end_span(a, "Ok"));  // nothing open: finished, yet the context still names `a`
    // Starting c from the stale context adds a span to the finished trace, so that trace counts as
    // open again.
    auto c = t.start_span_from_context("c", "Internal");
    ASSERT_TRUE(c);
    auto finished = t.start_trace("other").value();
    ASSERT_TRUE(t.end_span(t.current_context()->span_id.value(), "Ok"));
    // A third trace exceeds the cap of two. Since reopened holds c and newest is open, the
    // finished "other" trace is the one evicted.
    auto newest = t.start_trace("newest").value();
    std::set<std::string> ids;
    for (auto& trace : t.export_traces()) ids.insert(trace.trace_id);
    EXPECT_EQ(ids, (std::set<std::string>{reopened, newest}));
    EXPECT_FALSE(ids.contains(finished));
}

TEST(Tracer, SpansPerTraceAreCappedAndCounted) {
    Tracer t(1.0, TracerLimits{.max_spans_per_trace = 5});
    auto trace = t.start_trace("root").value();
    auto root = t.current_context()->span_id.value();
    // Twelve children plus the root make 13 spans; only 5 are kept, but span_count records all 13.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(t.end_span(t.start_span_from_context("s", "Internal").value(), "Ok"));
    ASSERT_TRUE(t.end_span(root, "Ok"));
    auto traces = t.export_traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].trace_id, trace);
    EXPECT_EQ(traces[0].spans.size(), 5u);
    EXPECT_EQ(traces[0].span_count, 13u);
}

// Texts are bounded in bytes per span, whatever their number.
TEST(Tracer, BytesPerSpanAreBounded) {
    constexpr size_t kLimit = 1000, kEntry = TracerLimits::kEntryBytes;
    static_assert(kEntry == 64, "the cases below count on it");
    // Name "s" (1) + "a" and one half (1 + 450 + 64) leaves room for no second half.
    const std::string big(kLimit + 1, 'x'), half(450, 'y');
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> attributes;  // set in order
        std::vector<std::string> event_names;
        std::map<std::string, std::string> expect_attributes;
        size_t expect_events_kept;
    };
    // The span name costs its bytes, and each attribute or event costs its texts plus kEntry. In
    // the empty-text case the repeated key replaces, leaving 1 + 64 = 65 bytes; fourteen 64-byte
    // events reach 961, and a fifteenth would make 1025.
    const Case cases[] = {
        {"one value over the limit", {{"k", big}}, {}, {}, 0},
        {"values add up past the limit", {{"a", half}, {"b", half}}, {}, {{"a", half}}, 0},
        {"replacing by a larger value that does not fit", {{"a", half}, {"a", big}}, {}, {{"a", half}}, 0},
        {"replacing frees the old value's bytes", {{"a", half}, {"a", "v"}, {"b", half}}, {}, {{"a", "v"}, {"b", half}},
         0},
        {"an event over the limit is counted, not kept", {}, {"e", big, "e"}, {}, 2},
        {"events and attributes share the budget", {{"a", half}}, {half, "e"}, {{"a", half}}, 1},
        {"empty texts still cost their entry", {{"", ""}, {"", ""}}, {"", "", "", "", "", "", "", "", "", "", "", "",
         "", "", ""}, {{"", ""}}, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tracer t(1.0, TracerLimits{.max_bytes_per_span = kLimit});
        ASSERT_TRUE(t.start_trace("r"));
        auto span = t.start_span_from_context("s", "Internal").value();
        // Setting and adding still succeed when the text is dropped for size; only the exported
        // span shows what was refused.
        for (const auto& [k, v] : c.attributes) ASSERT_TRUE(t.span_set_attribute(span, k, v));
        for (const auto& name : c.event_names) ASSERT_TRUE(t.span_add_event(span, name, {}));
        ASSERT_TRUE(t.end_span(span, "Ok"));
        const auto traces = t.export_traces();
        const Span& s = traces.at(0).spans.at(0);
        const std::map<std::string, std::string> attributes(s.attributes.begin(), s.attributes.end());
        EXPECT_EQ(attributes, c.expect_attributes);
        EXPECT_EQ(s.events.size(), c.expect_events_kept);
        // event_count counts every event added, kept or not.
        EXPECT_EQ(s.event_count, c.event_names.size());
        EXPECT_LE(s.bytes, kLimit);
    }
    // Many tiny event attributes: charged per entry, so such an event is not kept.
    {
        Tracer t(1.0, TracerLimits{.max_bytes_per_span = kLimit});
        ASSERT_TRUE(t.start_trace("r"));
        auto span = t.start_span_from_context("s", "Internal").value();
        std::map<std::string, std::string> tiny;
        // A hundred entries at 64 bytes each already exceed the 1000-byte limit, however short
        // their texts are.
        for (int i = 0; i < 100; ++i) tiny.emplace(std::to_string(i), "");
        ASSERT_TRUE(t.span_add_event(span, "e", tiny));
        ASSERT_TRUE(t.end_span(span, "Ok"));
        const auto traces = t.export_traces();
        EXPECT_EQ(traces.at(0).spans.at(0).events.size(), 0u);
        EXPECT_EQ(traces.at(0).spans.at(0).event_count, 1u);
    }
    Tracer t(1.0, TracerLimits{.max_bytes_per_span = kLimit});
    EXPECT_FALSE(t.start_trace(big));  // a name that can never fit refuses the span
    ASSERT_TRUE(t.start_trace("r"));
    EXPECT_FALSE(t.start_span_from_context(big, "Internal"));
    // A name of exactly kLimit bytes is accepted, so the bound is inclusive.
    EXPECT_TRUE(t.start_span_from_context(std::string(kLimit, 'n'), "Internal"));
}

TEST(Tracer, NeverEndedSpansAndEventsStayBounded) {
    // A thousand spans are started and never ended, against a cap of 50 open spans.
    Tracer t(1.0, TracerLimits{.max_traces = 10, .max_active_spans = 50, .max_events_per_span = 4});
    ASSERT_TRUE(t.start_trace("root"));
    std::string last;
    for (int i = 0; i < 1000; ++i) last = t.start_span_from_context("leak", "Internal").value();
    EXPECT_EQ(t.active_span_count(), 50u);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.span_add_event(last, "e", {}));
    ASSERT_TRUE(t.end_span(last, "Ok"));
    auto traces = t.export_traces();
    ASSERT_EQ(traces.size(), 1u);
    // Only the one ended span appears in the export.
    ASSERT_EQ(traces[0].spans.size(), 1u);
    EXPECT_EQ(traces[0].spans[0].event_count, 100u);
    // All 100 events are counted, but only max_events_per_span of them are kept.
    EXPECT_EQ(traces[0].spans[0].events.size(), 4u);
}

// Ids are held as bits: only the exact text handed out may find a span again.
TEST(Tracer, IdTextRoundTripsAndNothingElseParses) {
    for (int i = 0; i < 100; ++i) {
        const SpanUuid id = SpanUuid::random();
        const std::string text = id.text();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(SpanUuid::parse(text), id) << text;
    }
    const std::string good = "0b5c9a1e-7f3d-4c2a-9e61-2d8f4b7a6c10";
    EXPECT_EQ(SpanUuid::parse(good)->text(), good);
    // Rejected forms: uppercase hex, one character short or long, a hyphen replaced by a digit, a
    // non-hex character, a NUL in the last place, and the empty string.
    for (const std::string bad : {std::string("0B5C9A1E-7F3D-4C2A-9E61-2D8F4B7A6C10"), good.substr(1), good + "0",
                                  std::string("0b5c9a1e07f3d-4c2a-9e61-2d8f4b7a6c10"),
                                  std::string("0b5c9a1e-7f3d-4c2a-9e61-2d8f4b7a6c1g"),
                                  std::string("0b5c9a1e-7f3d-4c2a-9e61-2d8f4b7a6c1\0", 36), std::string()})
        EXPECT_FALSE(SpanUuid::parse(bad)) << bad;
    Tracer t(1.0);
    ASSERT_TRUE(t.start_trace("r"));
    const std::string span = t.start_span_from_context("s", "Internal").value();
    std::string upper = span;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The uppercased text is not accepted as the span's id, while the exact text handed out is.
    EXPECT_FALSE(t.span_set_attribute(upper, "k", "v"));
    EXPECT_TRUE(t.span_set_attribute(span, "k", "v"));
}

TEST(Tracer, StatusTexts) {
    // from is case-sensitive: unrecognized text gives Unset, and "Error" carries a fixed message.
    EXPECT_EQ(SpanStatus::from("Ok").text(), "Ok");
    EXPECT_EQ(SpanStatus::from("ok").text(), "Unset");
    EXPECT_EQ(SpanStatus::from("Error").text(), "Error(\"Python error\")");
    // Quotes and backslashes are escaped inside the message, so a"b\c renders as Error("a\"b\\c").
    EXPECT_EQ((SpanStatus{SpanStatus::Code::Error, "a\"b\\c"}.text()), "Error(\"a\\\"b\\\\c\")");
}

// The export must stay readable by a Prometheus text-format reader, escaped
// names and help texts included. The reader runs in the interpreter the build
// was configured with: `make test` installs prometheus_client there, so its
// absence is a failure, not a reason to skip.
TEST(MetricsExport, ParsesWithPrometheusClient) {
    // The interpreter path is fixed when the build is configured.
    const std::string python = ZORV_TEST_PYTHON;
    ASSERT_EQ(std::system((python + " -c 'import prometheus_client'").c_str()), 0)
        << "prometheus_client is not installed for " << python;
    MetricsRegistry r;
    // Each metric type appears once, plus a name holding a backslash to exercise escaping.
    const std::pair<std::string, MetricType> metrics[] = {{"requests_total", MetricType::Counter},
                                                          {"temperature", MetricType::Gauge},
                                                          {"latency", MetricType::Histogram},
                                                          {"size", MetricType::Summary},
                                                          {"odd\\name", MetricType::Gauge}};
    for (const auto& [name, type] : metrics) {
        // The help text holds a backslash and a newline, and the parsed documentation must give
        // both back unchanged.
        auto m = r.add_metric(MetricConfig{name, "help with \\ and\nnewline", type, {}, 300, 10});
        ASSERT_TRUE(m);
        for (double v : {1.0, 2.5, 3.0}) ASSERT_TRUE((*m)->record(v));
    }
    zorv::testing::TempDir dir;
    const std::string path = dir / "metrics_export.txt";
    std::ofstream(path) << r.export_prometheus();
    // The script looks up the counter's family as "requests", without _total. Doubled backslashes
    // in the C++ literal leave the Python source comparing against the original text and the name
    // odd\name.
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
    const std::string script_path = dir / "parse_export.py";
    std::ofstream(script_path) << script;
    // The script exits with status zero only when every assert passes.
    EXPECT_EQ(std::system((python + " " + script_path + " " + path).c_str()), 0);
}

}  // namespace
}  // namespace zorv::observability
