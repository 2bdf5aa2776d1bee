"""The tracer, the metric classes and the observability module and data records."""
import threading

import pytest

import zorv
from conftest import join_all
from zorv import ZORVTracer

SPAN_KEYS = ["trace_id", "span_id", "parent_span_id", "name", "kind", "start_time", "end_time", "attributes",
             "events", "status"]


def test_registration():
    names = zorv.__all__
    start = names.index("ZORVObservabilityModule")
    assert names[start:start + 9] == [
        "ZORVObservabilityModule", "ZORVObservabilityConfig", "ZORVMetricsRegistry", "ZORVTracer", "ZORVMetricType",
        "ZORVMetricConfig", "ZORVMetricSample", "ZORVMetric", "ZORVObservabilityData"]
    assert zorv.observability.__all__ == ["ZORVObservabilityModule", "ZORVObservabilityConfig",
                                          "ZORVObservabilityData", "ZORVMetricsRegistry", "ZORVTracer"]
    for name in zorv.observability.__all__:
        assert getattr(zorv.observability, name) is getattr(zorv, name)


@pytest.mark.parametrize("name,doc", [
    ("ZORVMetricConfig", "Metric configuration"), ("ZORVMetricSample", "A single metric sample"),
    ("ZORVMetric", "A single metric with sliding window aggregation"), ("ZORVObservabilityModule", None),
    ("ZORVMetricType", "Metric types supported"),
])
def test_record_classes_without_constructor(name, doc):
    cls = getattr(zorv, name)
    with pytest.raises(TypeError, match="cannot create"):
        cls()
    if doc:
        assert cls.__doc__ == doc


def test_metric_type():
    for number, name in enumerate(["Counter", "Gauge", "Histogram", "Summary"]):
        v = getattr(zorv.ZORVMetricType, name)
        assert v is getattr(zorv.ZORVMetricType, name)
        assert int(v) == number and repr(v) == f"ZORVMetricType.{name}"


def test_observability_data():
    d = zorv.ZORVObservabilityData("m 1\n", 3, 2**64 - 1)
    assert (d.get_metrics(), d.get_active_traces(), d.get_active_spans()) == ("m 1\n", 3, 2**64 - 1)
    assert zorv.ZORVObservabilityData.__text_signature__ == "(metrics, active_traces, active_spans)"
    with pytest.raises(OverflowError):
        zorv.ZORVObservabilityData("", -1, 0)
    with pytest.raises(TypeError, match="'metrics'"):
        zorv.ZORVObservabilityData(1, 0, 0)


@pytest.mark.parametrize("rate,sampled", [(1.5, True), (1.0, True), (0.0, False), (-1.0, False),
                                          (float("nan"), False)])
def test_sampling_edges(rate, sampled):
    t = ZORVTracer(rate)
    assert all((t.start_trace("x") is not None) == sampled for _ in range(20))


def test_trace_life_and_export():
    t = ZORVTracer(1.0)
    trace = t.start_trace("request")
    assert len(trace) == 36
    assert (t.active_span_count(), t.active_trace_count(), t.export_traces()) == (1, 1, {trace: []})
    child = t.start_span_from_context("db", "Client")
    t.span_set_attribute(child, "table", "users")
    t.span_set_attribute(child, "table", "orders")
    for i in range(3):
        t.span_add_event(child, f"e{i}", {"k": "v"})
    assert t.end_span(child, "Error") is None
    sibling = t.start_span_from_context("cache", "bogus")
    t.end_span(sibling, "ok")
    root_id = None
    exported = t.export_traces()[trace]
    assert [s["name"] for s in exported] == ["db", "cache"]
    db, cache = exported
    assert list(db) == SPAN_KEYS
    root_id = db["parent_span_id"]
    assert cache["parent_span_id"] == root_id
    assert db["attributes"] == {"table": "orders"} and db["events"] == 3
    assert (db["kind"], db["status"], cache["kind"], cache["status"]) == (
        "Client", 'Error("Python error")', "Internal", "Unset")
    assert db["end_time"] >= db["start_time"] > 0
    t.end_span(root_id, "Ok")
    t.end_span(root_id, "Ok")  # not open any more: nothing changes
    spans = t.export_traces()[trace]
    assert [s["name"] for s in spans] == ["db", "cache", "request"]
    assert "parent_span_id" not in spans[-1] and spans[-1]["status"] == "Ok"
    assert t.start_span_from_context("late", "Server") is None
    assert t.active_span_count() == 0 and t.active_trace_count() == 1


def test_span_errors():
    t = ZORVTracer(1.0)
    with pytest.raises(RuntimeError, match="^Failed to set attribute: Span not found$"):
        t.span_set_attribute("nope", "k", "v")
    with pytest.raises(RuntimeError, match="^Failed to add event: Span not found$"):
        t.span_add_event("nope", "e", {})
    trace = t.start_trace("r")
    span = t.start_span_from_context("s", "Server")
    for bad in [{"k": 1}, {1: "v"}, ["k"], None]:
        with pytest.raises(TypeError):
            t.span_add_event(span, "e", bad)
    assert t.end_span("nope", "Ok") is None
    assert trace in t.export_traces()


def test_tracers_and_threads_keep_their_own_context():
    a, b = ZORVTracer(1.0), ZORVTracer(1.0)
    ta = a.start_trace("a")
    assert b.start_span_from_context("x", "Server") is None
    tb = b.start_trace("b")
    # Each tracer still sees its own current span.
    sa = a.start_span_from_context("a-child", "Server")
    sb = b.start_span_from_context("b-child", "Server")
    a.end_span(sa, "Ok")
    b.end_span(sb, "Ok")
    assert [s["name"] for s in a.export_traces()[ta]] == ["a-child"]
    assert [s["name"] for s in b.export_traces()[tb]] == ["b-child"]

    seen = []
    thread = threading.Thread(target=lambda: seen.append(a.start_span_from_context("other", "Server")))
    thread.start()
    join_all([thread])
    assert seen == [None]


def test_memory_is_capped():
    t = ZORVTracer(1.0, max_traces=5, max_active_spans=20)
    for _ in range(50):
        trace = t.start_trace("r")
        for _ in range(30):
            t.start_span_from_context("leak", "Internal")
    assert t.active_trace_count() == 5
    assert t.active_span_count() == 20
    assert trace in t.export_traces()


def test_one_trace_keeps_a_bounded_number_of_spans():
    t = ZORVTracer(1.0)
    trace = t.start_trace("r")
    for _ in range(1100):
        t.end_span(t.start_span_from_context("s", "Internal"), "Ok")
    assert len(t.export_traces()[trace]) == 1024


# Hostile texts at the default limits: ten megabytes each, made here.
@pytest.mark.parametrize("case", ["attribute", "event name", "event attribute", "many attributes"])
def test_span_texts_are_bounded_in_bytes(case):
    big = "x" * 10_000_000
    t = ZORVTracer(1.0)
    trace = t.start_trace("r")
    span = t.start_span_from_context("s", "Internal")
    t.span_set_attribute(span, "small", "kept")
    if case == "attribute":
        t.span_set_attribute(span, "big", big)
    elif case == "event name":
        t.span_add_event(span, big, {})
    elif case == "event attribute":
        t.span_add_event(span, "e", {"k": big})
    else:
        for i in range(200):
            t.span_set_attribute(span, f"k{i}", "v" * 1000)
    t.end_span(span, "Ok")
    [exported] = t.export_traces()[trace]
    attributes = exported["attributes"]
    assert attributes["small"] == "kept" and "big" not in attributes
    assert sum(len(k) + len(v) for k, v in attributes.items()) <= 64 * 1024
    assert exported["events"] == (1 if case.startswith("event") else 0)


def test_a_name_that_cannot_be_stored_starts_nothing():
    t = ZORVTracer(1.0)
    assert t.start_trace("n" * (64 * 1024 + 1)) is None
    assert t.start_trace("r") is not None
    assert t.start_span_from_context("n" * (64 * 1024 + 1), "Internal") is None
    assert t.active_span_count() == 1
