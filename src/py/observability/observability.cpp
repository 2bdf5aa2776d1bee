// The observability classes: settings, module and data records, the metrics
// registry with its metric classes, and the tracer.
#include "observability/metrics.hpp"
#include "observability/module.hpp"
#include "observability/observability_config.hpp"
#include "observability/tracer.hpp"

#include <map>
#include <memory>

#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using observability::MetricsRegistry;
using observability::ObservabilityConfig;
using namespace zorv::observability;

namespace {

// Gives the Python object shared ownership of one Tracer; every ZORVTracer method reaches it
// through h.tracer.
struct TracerHandle {
    // Set only by the constructor through make_shared.
    std::shared_ptr<Tracer> tracer;
};

// A finished span as a dict, for the stubs: its values are of several types.
struct SpanDict {};

}  // namespace

template <>
struct Annotation<SpanDict> {
    // SpanDict carries no data. It appears only in export_traces' declared return type, where this
    // text stands for each span in the stubs.
    static std::string text() { return "dict[str, Any]"; }
};

namespace {

// A dict of str to str, strictly typed.
std::map<std::string, std::string> str_dict(nb::handle o, const std::string& what) {
    // PyDict_Check also admits dict subclasses. Anything else is reported as the wrong type, named
    // by what.
    if (!PyDict_Check(o.ptr())) wrong_type(what, "dict", o.ptr());
    // A std::map, so the result is ordered by key whatever the dict's insertion order.
    std::map<std::string, std::string> out;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    // Keys and values are converted with separate labels. For example, what + " value" names the
    // entry's side in the error when a value is not a str.
    while (PyDict_Next(o.ptr(), &pos, &k, &v))
        out.insert_or_assign(Conv<std::string>::from(k, what + " key"), Conv<std::string>::from(v, what + " value"));
    return out;
}

// A failed Result becomes RuntimeError, with the prefix followed by the error's display text, e.g.
// "Failed to end span: " and then that text.
void check(const Result<>& r, const char* prefix) {
    if (!r) raise(PyExc_RuntimeError, prefix + r.error().display());
}

// Builds a new dict for one span. Note that "events" holds the event count, not the events
// themselves, and the keys follow the order of the put calls.
PyObject* span_dict(const Span& s) {
    nb::object d = nb::steal(PyDict_New());
    if (!d) raise_already_set();
    // put takes ownership of each freshly converted value; the dict adds its own reference and the
    // local one is dropped at the end of the lambda.
    auto put = [&](const char* key, PyObject* value) {
        nb::object v = nb::steal(value);
        if (PyDict_SetItemString(d.ptr(), key, v.ptr()) < 0) raise_already_set();
    };
    put("trace_id", Conv<std::string>::to(s.trace_id.text()));
    put("span_id", Conv<std::string>::to(s.span_id.text()));
    // Without a parent the key is left out rather than set.
    if (s.parent_span_id) put("parent_span_id", Conv<std::string>::to(s.parent_span_id->text()));
    put("name", Conv<std::string>::to(s.name));
    put("kind", Conv<std::string>::to(span_kind_name(s.kind)));
    put("start_time", Conv<uint64_t>::to(s.start_time));
    // end_time goes through the optional converter, so unlike parent_span_id its key is always
    // present.
    put("end_time", Conv<std::optional<uint64_t>>::to(s.end_time));
    // Attributes become a nested str-to-str dict built separately from the span dict.
    nb::object attrs = nb::steal(PyDict_New());
    if (!attrs) raise_already_set();
    for (const auto& [k, v] : s.attributes) {
        nb::object key = nb::steal(Conv<std::string>::to(k)), value = nb::steal(Conv<std::string>::to(v));
        if (PyDict_SetItem(attrs.ptr(), key.ptr(), value.ptr()) < 0) raise_already_set();
    }
    // release hands attrs' only reference to put, which takes it over.
    put("attributes", attrs.release().ptr());
    put("events", Conv<uint64_t>::to(s.event_count));
    put("status", Conv<std::string>::to(s.status.text()));
    // release gives the caller the one owned reference. Any raise above drops the partly built
    // dict through d instead.
    return d.release().ptr();
}

}  // namespace

// Plain getters and setters over the config fields. Of the setters, only the sampling-rate one
// checks its value.
ZORV_PY_CLASS(type_ZORVObservabilityConfig, {
    using C = ObservabilityConfig;
    Class<C> cls("ZORVObservabilityConfig", "Configuration for the observability module.");
    cls.init<[]() { return C{}; }>("()");
    cls.def<[](const C& c) { return c.tracing_enabled; }>("get_tracing_enabled", "($self)",
                                                          "Get tracing enabled flag from Python");
    cls.def<[](C& c, bool v) { c.tracing_enabled = v; }>("set_tracing_enabled", "($self, tracing_enabled)",
                                                         "Set tracing enabled flag from Python");
    cls.def<[](const C& c) { return c.metrics_enabled; }>("get_metrics_enabled", "($self)",
                                                          "Get metrics enabled flag from Python");
    cls.def<[](C& c, bool v) { c.metrics_enabled = v; }>("set_metrics_enabled", "($self, metrics_enabled)",
                                                         "Set metrics enabled flag from Python");
    cls.def<[](const C& c) { return c.tracing_sampling_rate; }>("get_tracing_sampling_rate", "($self)",
                                                                "Get tracing sampling rate from Python");
    cls.def<[](C& c, double v) {
        // A rejected rate raises ValueError whose message is the error's field(0).
        if (auto r = c.set_tracing_sampling_rate(v); !r) raise(PyExc_ValueError, r.error().field(0));
    }>("set_tracing_sampling_rate", "($self, tracing_sampling_rate)", "Set tracing sampling rate from Python");
    cls.def<[](const C& c) { return c.tracing_sampling_strategy; }>("get_tracing_sampling_strategy", "($self)",
                                                                    "Get tracing sampling strategy from Python");
    cls.def<[](C& c, std::string v) { c.tracing_sampling_strategy = std::move(v); }>(
        "set_tracing_sampling_strategy", "($self, tracing_sampling_strategy)",
        "Set tracing sampling strategy from Python");
    cls.def<[](const C& c) { return c.metrics_window_size_secs; }>(
        "get_metrics_window_size_secs", "($self)", "Get metrics window size in seconds from Python");
    cls.def<[](C& c, uint64_t v) { c.metrics_window_size_secs = v; }>(
        "set_metrics_window_size_secs", "($self, metrics_window_size_secs)",
        "Set metrics window size in seconds from Python");
    cls.def<[](const C& c) { return c.metrics_bucket_size_secs; }>(
        "get_metrics_bucket_size_secs", "($self)", "Get metrics bucket size in seconds from Python");
    cls.def<[](C& c, uint64_t v) { c.metrics_bucket_size_secs = v; }>(
        "set_metrics_bucket_size_secs", "($self, metrics_bucket_size_secs)",
        "Set metrics bucket size in seconds from Python");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVMetricsRegistry, {
    using R = MetricsRegistry;
    Class<R> cls("ZORVMetricsRegistry", "Metrics registry to manage multiple metrics");
    cls.init<[]() { return R{}; }>("()");
    cls.def<[](const R& r) { return static_cast<uint64_t>(r.metric_count()); }>("get_metric_count", "($self)",
                                                                                "Get metric count from Python");
    cls.def<[](const R& r) { return r.metric_names(); }>("get_all_metric_names", "($self)",
                                                         "Get all metric names from Python");
    cls.def<[](const R& r, std::string name) { return r.metric_value(name); }>(
        "get_metric_value", "($self, name)", "Get a metric's current value by name from Python");
    cls.def<[](const R& r) { return r.export_prometheus(); }>("export_prometheus", "($self)",
                                                              "Export metrics in Prometheus format from Python");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVMetricType, {
    return make_enum<MetricType>("ZORVMetricType", "Metric types supported",
                                 {{"Counter", MetricType::Counter},
                                  {"Gauge", MetricType::Gauge},
                                  {"Histogram", MetricType::Histogram},
                                  {"Summary", MetricType::Summary}});
})

ZORV_PY_CLASS(type_ZORVMetricConfig, {
    Class<MetricConfig> cls("ZORVMetricConfig", "Metric configuration");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVMetricSample, {
    Class<MetricSample> cls("ZORVMetricSample", "A single metric sample");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVMetric, {
    Class<std::shared_ptr<Metric>> cls("ZORVMetric", "A single metric with sliding window aggregation");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVTracer, {
    using H = TracerHandle;
    Class<H> cls("ZORVTracer", "Distributed tracer");
    cls.init<[](double sampling_rate, std::optional<uint64_t> max_traces, std::optional<uint64_t> max_active_spans) {
        // Starts from TracerLimits' own defaults and overrides only the limits given as non-None.
        // The values 10000 and 100000 in the text signature are display only; an omitted argument
        // keeps whatever TracerLimits holds.
        TracerLimits limits;
        if (max_traces) limits.max_traces = *max_traces;
        if (max_active_spans) limits.max_active_spans = *max_active_spans;
        return H{std::make_shared<Tracer>(sampling_rate, limits)};
    }>("(sampling_rate, max_traces=10000, max_active_spans=100000)");
    cls.def<[](H& h, const std::string& name) { return h.tracer->start_trace(name); }>(
        "start_trace", "($self, name)", "Start a new trace from Python");
    cls.def<[](H& h, const std::string& name, const std::string& kind) {
        // The span kind is passed as a string.
        return h.tracer->start_span_from_context(name, kind);
    }>("start_span_from_context", "($self, name, kind)", "Start a new span from Python using current context");
    cls.def<[](H& h, const std::string& span_id, const std::string& status) {
        // A failed end_span surfaces as RuntimeError through check.
        check(h.tracer->end_span(span_id, status), "Failed to end span: ");
    }>("end_span", "($self, span_id, status)", "End a span from Python");
    cls.def<[](H& h, const std::string& span_id, std::string key, std::string value) {
        check(h.tracer->span_set_attribute(span_id, std::move(key), std::move(value)), "Failed to set attribute: ");
    }>("span_set_attribute", "($self, span_id, key, value)", "Set span attribute from Python");
    cls.def<[](H& h, const std::string& span_id, std::string name,
                HandleOf<std::map<std::string, std::string>> attributes) {
        // The attributes argument arrives as a raw handle and is converted by str_dict. A bad
        // entry is therefore reported as, for example, "span_add_event() argument 'attributes'
        // key".
        auto attrs = str_dict(attributes, "span_add_event() argument 'attributes'");
        check(h.tracer->span_add_event(span_id, std::move(name), std::move(attrs)), "Failed to add event: ");
    }>("span_add_event", "($self, span_id, name, attributes)", "Add span event from Python");
    cls.def<[](H& h) { return static_cast<uint64_t>(h.tracer->active_span_count()); }>(
        "active_span_count", "($self)", "Get active span count from Python");
    cls.def<[](H& h) { return static_cast<uint64_t>(h.tracer->active_trace_count()); }>(
        "active_trace_count", "($self)", "Get active trace count from Python");
    cls.def<[](H& h) -> Made<std::map<std::string, std::vector<SpanDict>>> {
        // Each exported trace becomes one dict entry mapping its trace_id to a list of span dicts
        // in the exported order.
        auto traces = h.tracer->export_traces();  // copied under the lock, converted after
        nb::object out = nb::steal(PyDict_New());
        if (!out) raise_already_set();
        for (const auto& trace : traces) {
            const auto& spans = trace.spans;
            // PyList_New creates spans.size() empty slots that the loop fills. If span_dict raises
            // midway, the list is released with its remaining slots still empty.
            nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(spans.size())));
            if (!list) raise_already_set();
            for (size_t i = 0; i < spans.size(); ++i)
                PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), span_dict(spans[i]));
            // If two traces share a trace_id, the later list replaces the earlier one in the dict.
            nb::object key = nb::steal(Conv<std::string>::to(trace.trace_id));
            // PyDict_SetItem adds its own reference; list drops the local one when the loop body
            // ends.
            if (PyDict_SetItem(out.ptr(), key.ptr(), list.ptr()) < 0) raise_already_set();
        }
        return {out.release().ptr()};
    }>("export_traces", "($self)", "Export traces from Python");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVObservabilityModule, {
    Class<ObservabilityModule> cls("ZORVObservabilityModule", "Observability module");
    cls.def<[](ObservabilityModule& m) { return m.get_metrics(); }>("get_metrics", "($self)");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVObservabilityData, {
    using D = ObservabilityData;
    Class<D> cls("ZORVObservabilityData", "Exported observability data structure.");
    cls.init<[](std::string metrics, uint64_t active_traces, uint64_t active_spans) {
        // The arguments fill the aggregate in field order: metrics, active_traces, active_spans.
        return D{std::move(metrics), active_traces, active_spans};
    }>("(metrics, active_traces, active_spans)");
    cls.def<[](D& d) { return d.metrics; }>("get_metrics", "($self)", "Get metrics data from Python");
    cls.def<[](D& d) { return d.active_traces; }>("get_active_traces", "($self)",
                                                  "Get active traces count from Python");
    cls.def<[](D& d) { return d.active_spans; }>("get_active_spans", "($self)",
                                                 "Get active spans count from Python");
    return cls.make();
})

}  // namespace zorv::py
