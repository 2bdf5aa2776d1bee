// ZORVObservabilityConfig and ZORVMetricsRegistry.
#include "observability/metrics.hpp"
#include "observability/observability_config.hpp"

#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using observability::MetricsRegistry;
using observability::ObservabilityConfig;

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

}  // namespace zorv::py
