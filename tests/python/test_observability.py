import inspect
import math

import pytest

import zorv
from zorv import ZORVMetricsRegistry, ZORVObservabilityConfig

FIELDS = [
    ("tracing_enabled", True, [False, True], [1, None, "x"]),
    ("metrics_enabled", True, [False], [0]),
    ("tracing_sampling_rate", 0.1, [0.0, 1.0, 0.5, 1], ["0.5", None]),
    ("tracing_sampling_strategy", "rate", ["", "always", "é\"\\"], [1, None, b"x"]),
    ("metrics_window_size_secs", 300, [0, 2**64 - 1], [1.5, "1"]),
    ("metrics_bucket_size_secs", 10, [0, 2**64 - 1], [None]),
]


@pytest.mark.parametrize("field, default, good, bad", FIELDS, ids=[f[0] for f in FIELDS])
def test_accessors(field, default, good, bad):
    c = ZORVObservabilityConfig()
    get, set_ = getattr(c, "get_" + field), getattr(c, "set_" + field)
    assert str(inspect.signature(set_)) == f"({field})"
    assert get.__doc__.startswith("Get ") and get.__doc__.endswith(" from Python")
    assert set_.__doc__.startswith("Set ") and set_.__doc__.endswith(" from Python")
    assert get() == default and type(get()) is type(default)
    for v in good:
        assert set_(v) is None
        assert get() == v
    set_(good[0])
    for v in bad:
        with pytest.raises(TypeError):
            set_(v)
    assert get() == good[0]
    set_(**{field: good[-1]})
    assert get() == good[-1]


@pytest.mark.parametrize("value", [1.5, -0.1, 1.0000000000000002, float("nan"), float("inf"), -float("inf")])
def test_sampling_rate_out_of_range(value):
    c = ZORVObservabilityConfig()
    c.set_tracing_sampling_rate(0.25)
    with pytest.raises(ValueError, match=r"^Tracing sampling rate must be between 0\.0 and 1\.0$"):
        c.set_tracing_sampling_rate(value)
    assert c.get_tracing_sampling_rate() == 0.25


def test_sizes_overflow():
    c = ZORVObservabilityConfig()
    for v in (-1, 2**64):
        with pytest.raises(OverflowError):
            c.set_metrics_window_size_secs(v)
    assert c.get_metrics_window_size_secs() == 300


def test_config_constructor():
    assert ZORVObservabilityConfig.__doc__ == "Configuration for the observability module."
    assert str(inspect.signature(ZORVObservabilityConfig)) == "()"
    with pytest.raises(TypeError):
        ZORVObservabilityConfig(1)


def test_empty_registry():
    r = ZORVMetricsRegistry()
    assert r.get_metric_count() == 0
    assert r.get_all_metric_names() == []
    assert r.get_all_metric_names() is not r.get_all_metric_names()
    assert r.get_metric_value("anything") is None
    assert r.export_prometheus() == ""
    with pytest.raises(TypeError):
        r.get_metric_value(1)
    with pytest.raises(TypeError):
        ZORVMetricsRegistry(1)


def test_registry_docs():
    assert ZORVMetricsRegistry.__doc__ == "Metrics registry to manage multiple metrics"
    docs = {
        "get_metric_count": "Get metric count from Python",
        "get_all_metric_names": "Get all metric names from Python",
        "get_metric_value": "Get a metric's current value by name from Python",
        "export_prometheus": "Export metrics in Prometheus format from Python",
    }
    for name, doc in docs.items():
        assert getattr(ZORVMetricsRegistry, name).__doc__ == doc
    assert str(inspect.signature(ZORVMetricsRegistry().get_metric_value)) == "(name)"


def test_registration():
    assert zorv.observability.ZORVObservabilityConfig is ZORVObservabilityConfig
    assert zorv.observability.ZORVMetricsRegistry is ZORVMetricsRegistry
    top = zorv.__all__
    assert top.index("ZORVObservabilityConfig") + 1 == top.index("ZORVMetricsRegistry")
