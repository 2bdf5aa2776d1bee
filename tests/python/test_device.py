"""Device records, capabilities, configuration records and resource records."""
import inspect
import re
import time

import pytest

import zorv
from zorv import (NetworkDeviceInfo, ZORVAffinityRules, ZORVDevice, ZORVDeviceCapabilities, ZORVDeviceConfig,
                  ZORVDeviceControlConfig, ZORVDeviceHealthMetrics, ZORVDeviceStatus, ZORVDeviceType,
                  ZORVRequestSlaClass, ZORVResourceAllocation, ZORVResourceRequest, ZORVResourceWeights)

T, S = ZORVDeviceType, ZORVDeviceStatus
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

DEVICE_CLASSES = ["ZORVDeviceControlModule", "ZORVDevice", "ZORVDeviceType", "ZORVDeviceStatus",
                  "ZORVDeviceCapabilities", "ZORVDeviceHealthMetrics", "ZORVDeviceController", "ZORVDeviceConfig",
                  "ZORVDeviceControlConfig", "NetworkDeviceInfo", "ZORVDiscoveryResult", "ZORVResourceRequest",
                  "ZORVResourceAllocation", "ZORVRequestSlaClass", "ZORVResourceWeights", "ZORVAffinityRules",
                  "ZORVResourcePool", "ZORVResourcePoolConfig", "ZORVResourcePoolStatistics",
                  "ZORVResourcePoolManager"]


def test_registration_order_and_identity():
    assert zorv.device.__all__ == DEVICE_CLASSES
    top = zorv.__all__
    at = top.index("ZORVDevice")
    assert top[at:at + 19] == DEVICE_CLASSES[1:]
    assert not hasattr(zorv, "ZORVDeviceControlModule")
    assert not hasattr(zorv, "ZORVConnectionPoolStatistics")
    for name in DEVICE_CLASSES[1:]:
        assert getattr(zorv.device, name) is getattr(zorv, name)
    with pytest.raises(TypeError, match="cannot create 'zorv.ZORVDeviceControlModule' instances"):
        zorv.device.ZORVDeviceControlModule()


@pytest.mark.parametrize("cls, names, str_of", [
    (T, ["CPU", "GPU", "Memory", "Storage", "Network", "Sensor", "Actuator", "Custom"], lambda n: n),
    (S, ["Unknown", "Available", "Busy", "Error", "Offline", "Maintenance", "Degraded", "Allocated"],
     lambda n: "ZORVDeviceStatus." + n),
    (ZORVRequestSlaClass, ["Critical", "High", "Medium", "Low"], lambda n: n),
])
def test_enumerations(cls, names, str_of):
    for i, n in enumerate(names):
        v = getattr(cls, n)
        assert int(v) == i and repr(v) == f"{cls.__name__}.{n}" and str(v) == str_of(n)
        assert getattr(cls, n) is v
    with pytest.raises(TypeError, match="cannot create"):
        cls()


def test_device_type_factories_return_the_variant_objects():
    for n in ["cpu", "gpu", "memory", "storage", "network", "sensor", "actuator", "custom"]:
        v = getattr(T, "new_" + n)()
        assert v is getattr(T, str(v)) and v == getattr(T, str(v))


def test_new_device_and_allocation_cycle():
    d = ZORVDevice("gpu0", T.GPU)
    assert UUID4.match(d.id()) and d.id() != ZORVDevice("gpu0", T.GPU).id()
    assert (d.name(), int(d.device_type()), int(d.status()), d.health_score()) == ("gpu0", 1, 0, 0)
    assert (d.is_available(), d.is_allocated(), d.tags(), d.metadata(), d.group(), d.get_allocation_id()) == \
        (False, False, [], {}, None, None)
    assert d.device_type() is T.GPU
    assert d.allocate("A") is False
    d.set_status(S.Available)
    assert d.allocate("A") is True and int(d.status()) == int(S.Busy)
    assert d.allocate("B") is False and d.get_allocation_id() == "A"
    assert (d.is_allocated(), d.is_available()) == (True, False)
    d.release()
    assert int(d.status()) == int(S.Available) and d.get_allocation_id() is None
    d.allocate("C")
    d.set_status(S.Error)
    d.release()
    assert int(d.status()) == int(S.Error) and not d.is_allocated()
    d.set_status(S.Allocated)
    assert d.allocate("D") is False
    d.release()
    assert int(d.status()) == int(S.Allocated)


def test_tags_metadata_group_location():
    d = ZORVDevice.default_device("x", T.CPU)
    for t in ["a", "b", "a"]:
        d.add_tag(t)
    assert d.tags() == ["a", "b"] and d.has_tag("a") and not d.has_tag("A")
    assert d.remove_tag("a") is True and d.remove_tag("a") is False
    d.add_metadata("k", "1")
    d.add_metadata("k", "2")
    assert d.metadata() == {"k": "2"}
    m = d.metadata()
    m["z"] = "y"
    assert d.metadata() == {"k": "2"}
    d.set_group("g")
    assert d.group() == "g"
    d.set_group(None)
    assert d.group() is None
    with pytest.raises(TypeError, match="location"):
        d.set_location(None)


@pytest.mark.parametrize("kind, status, score", [
    (T.CPU, S.Available, 60), (T.Storage, S.Available, 30), (T.Network, S.Available, 60),
    (T.CPU, S.Busy, 40), (T.CPU, S.Allocated, 40), (T.Storage, S.Busy, 10), (T.CPU, S.Maintenance, 20),
    (T.CPU, S.Unknown, 0), (T.CPU, S.Error, 0), (T.CPU, S.Offline, 0), (T.CPU, S.Degraded, 0),
])
def test_dynamic_score_with_zero_metrics(kind, status, score):
    d = ZORVDevice("d", kind)
    d.set_status(status)
    assert d.dynamic_health_score(ZORVDeviceHealthMetrics()) == score
    assert d.dynamic_health_score(ZORVDeviceHealthMetrics.default_metrics()) == score


def test_health_predicates():
    d = ZORVDevice("d", T.CPU)
    assert d.is_responsive(0) is False and d.is_responsive(1) is True and d.is_responsive(-1) is False
    d.set_status(S.Available)
    assert d.is_healthy(ZORVDeviceHealthMetrics(), 60) is True
    assert d.is_healthy(ZORVDeviceHealthMetrics(), 0) is False
    for s in (S.Busy, S.Error, S.Offline):
        d.set_status(s)
        assert d.is_healthy(ZORVDeviceHealthMetrics(), 60) is False
    with pytest.raises(OverflowError):
        d.is_responsive(2 ** 63)
    with pytest.raises(OverflowError):
        d.update_throughput(-1)
    with pytest.raises(TypeError, match="health_metrics"):
        d.is_healthy(None, 1)


def test_with_capabilities_and_copies():
    d = ZORVDevice("d", T.GPU)
    d.add_tag("t")
    caps = ZORVDeviceCapabilities().with_memory_gb(16).with_compute_units(8)
    e = d.with_capabilities(caps)
    assert e.id() == d.id() and e.tags() == ["t"] and e.capabilities().get_memory_gb() == 16.0
    assert d.capabilities().get_memory_gb() is None
    d.update_health_metrics(ZORVDeviceHealthMetrics())
    d.increment_error_count()
    d.update_last_seen()


@pytest.mark.parametrize("have, want, met", [
    (ZORVDeviceCapabilities(), ZORVDeviceCapabilities(), True),
    (ZORVDeviceCapabilities().with_compute_units(4), ZORVDeviceCapabilities().with_compute_units(4), True),
    (ZORVDeviceCapabilities().with_compute_units(3), ZORVDeviceCapabilities().with_compute_units(4), False),
    (ZORVDeviceCapabilities(), ZORVDeviceCapabilities().with_compute_units(4), False),
    (ZORVDeviceCapabilities().with_memory_gb(15.9), ZORVDeviceCapabilities().with_memory_gb(16), False),
    (ZORVDeviceCapabilities().with_memory_gb(1), ZORVDeviceCapabilities().with_memory_gb(float("nan")), True),
    (ZORVDeviceCapabilities(), ZORVDeviceCapabilities().with_memory_gb(float("nan")), False),
    (ZORVDeviceCapabilities().with_custom_capability("k", "V"),
     ZORVDeviceCapabilities().with_custom_capability("k", "v"), False),
    (ZORVDeviceCapabilities().with_custom_capability("k", "v").with_custom_capability("x", "y"),
     ZORVDeviceCapabilities().with_custom_capability("k", "v"), True),
])
def test_meets_requirements(have, want, met):
    assert have.meets_requirements(want) is met


def test_capabilities_builders_and_errors():
    c = ZORVDeviceCapabilities.default_capabilities()
    m = c.with_memory_gb(16)
    assert (c.get_memory_gb(), m.get_memory_gb(), m.with_memory_gb(8).get_memory_gb()) == (None, 16.0, 8.0)
    k = c.with_custom_capability("a", "1").with_custom_capability("a", "2")
    assert k.get_custom_capabilities() == {"a": "2"}
    full = c.with_compute_units(2 ** 64 - 1).with_storage_gb(1).with_bandwidth_gbps(2)
    assert (full.get_compute_units(), full.get_storage_gb(), full.get_bandwidth_gbps()) == (2 ** 64 - 1, 1.0, 2.0)
    with pytest.raises(OverflowError):
        c.with_compute_units(-1)
    with pytest.raises(OverflowError):
        c.with_compute_units(2 ** 64)
    with pytest.raises(TypeError, match="memory"):
        c.with_memory_gb("16")
    with pytest.raises(TypeError, match="requirements"):
        c.meets_requirements(ZORVDeviceHealthMetrics())


def test_configuration_records():
    for cls in (ZORVDeviceControlConfig, ZORVDeviceConfig):
        assert inspect.signature(cls) == inspect.Signature()
        cls.default_config()
        with pytest.raises(TypeError):
            cls(1)
        with pytest.raises(TypeError):
            cls.default_config(1)
    assert NetworkDeviceInfo.__text_signature__ == "(id, device_type, source)"
    NetworkDeviceInfo("i", "printer", "mdns")
    NetworkDeviceInfo.default_info("i", "printer", "mdns")
    with pytest.raises(TypeError, match="source"):
        NetworkDeviceInfo("i", "printer")


def test_resource_request():
    caps = ZORVDeviceCapabilities().with_compute_units(4)
    r = ZORVResourceRequest("req", T.GPU, caps)
    assert (r.request_id(), int(r.device_type()), r.priority(), r.timeout_secs()) == ("req", 1, 5, 60)
    assert r.required_capabilities().get_compute_units() == 4
    assert (r.sla_class(), r.resource_weights(), r.affinity(), r.anti_affinity()) == (None, None, None, None)
    assert str(r) == "ZORVResourceRequest(id: req, type: GPU, priority: 5, timeout: 60s)"
    r.set_sla_class(ZORVRequestSlaClass.Low)
    assert int(r.sla_class()) == 3 and r.sla_class() is ZORVRequestSlaClass.Low
    r.set_sla_class(None)
    assert r.sla_class() is None
    w = ZORVResourceWeights(memory_weight=0.5)
    r.set_resource_weights(w)
    w.set_memory_weight(9)
    got = r.resource_weights()
    got.set_compute_weight(7)
    assert (r.resource_weights().memory_weight(), r.resource_weights().compute_weight()) == (0.5, 1.0)
    r.set_affinity(ZORVAffinityRules())
    r.set_anti_affinity(ZORVAffinityRules.default_rules())
    assert str(r.affinity()) == "ZORVAffinityRules(required: 0, preferred: 0, forbidden: 0)"
    assert r.anti_affinity().required_labels() == {}
    r.set_priority(255)
    r.set_timeout_secs(2 ** 64 - 1)
    for bad, exc in [(lambda: r.set_priority(256), OverflowError), (lambda: r.set_priority(-1), OverflowError),
                     (lambda: r.set_timeout_secs(-1), OverflowError),
                     (lambda: ZORVResourceRequest("r", T.GPU, caps, priority=256), OverflowError),
                     (lambda: ZORVResourceRequest(1, T.GPU, caps), TypeError),
                     (lambda: ZORVResourceRequest("r", 1, caps), TypeError),
                     (lambda: r.set_resource_weights("w"), TypeError),
                     (lambda: r.set_sla_class(), TypeError)]:
        with pytest.raises(exc):
            bad()
    assert (r.priority(), r.timeout_secs()) == (255, 2 ** 64 - 1)


@pytest.mark.parametrize("args, text", [
    ((), "ZORVResourceWeights(compute: 1, memory: 1, storage: 1, bandwidth: 1)"),
    ((0.5, 2, -3, float("nan")), "ZORVResourceWeights(compute: 0.5, memory: 2, storage: -3, bandwidth: NaN)"),
    ((1e21, float("inf"), float("-inf"), 0.1), "ZORVResourceWeights(compute: 1000000000000000000000, "
                                              "memory: inf, storage: -inf, bandwidth: 0.1)"),
])
def test_weights_text(args, text):
    assert str(ZORVResourceWeights(*args)) == text
    assert str(ZORVResourceWeights.default_weights()).count(": 1") == 4


class Real:
    def __float__(self):
        return 2.5


class Index:
    def __index__(self):
        return 3


def test_weights_take_whatever_converts_to_a_float():
    w = ZORVResourceWeights(Real(), Index(), True, 2 ** 70)
    assert (w.compute_weight(), w.memory_weight(), w.storage_weight(), w.bandwidth_weight()) == (2.5, 3.0, 1.0,
                                                                                               2.0 ** 70)
    w.set_storage_weight(Real())
    assert w.storage_weight() == 2.5


# A default applies only when the argument is left out: None is a wrong kind.
@pytest.mark.parametrize("call, name", [
    (lambda: ZORVResourceWeights(None), "compute_weight"),
    (lambda: ZORVResourceWeights(1.0, None), "memory_weight"),
    (lambda: ZORVResourceWeights(bandwidth_weight=None), "bandwidth_weight"),
    (lambda: ZORVResourceWeights("1.5"), "compute_weight"),
    (lambda: ZORVResourceWeights(storage_weight=b"1"), "storage_weight"),
    (lambda: ZORVResourceWeights().set_memory_weight(None), "weight"),
    (lambda: ZORVResourceWeights().set_compute_weight("2"), "weight"),
    (lambda: ZORVResourceRequest("r", T.GPU, ZORVDeviceCapabilities(), None), "priority"),
    (lambda: ZORVResourceRequest("r", T.GPU, ZORVDeviceCapabilities(), 5, None), "timeout_secs"),
    (lambda: ZORVResourceRequest("r", T.GPU, ZORVDeviceCapabilities(), priority=None), "priority"),
    (lambda: ZORVResourceRequest("r", T.GPU, ZORVDeviceCapabilities(), timeout_secs=None), "timeout_secs"),
    (lambda: ZORVResourceRequest("r", T.GPU, ZORVDeviceCapabilities(), priority=5.0), "priority"),
    (lambda: ZORVResourceRequest("r", T.GPU, ZORVDeviceCapabilities(), timeout_secs="60"), "timeout_secs"),
])
def test_none_and_wrong_kinds_are_refused(call, name):
    with pytest.raises(TypeError, match=f"argument '{name}' must be "):
        call()


def test_request_range_limits():
    caps = ZORVDeviceCapabilities()
    r = ZORVResourceRequest("r", T.GPU, caps, Index(), 2 ** 64 - 1)
    assert (r.priority(), r.timeout_secs()) == (3, 2 ** 64 - 1)
    assert ZORVResourceRequest("r", T.GPU, caps, 0, 0).priority() == 0
    for priority, timeout in [(256, 60), (-1, 60), (5, -1), (5, 2 ** 64)]:
        with pytest.raises(OverflowError):
            ZORVResourceRequest("r", T.GPU, caps, priority, timeout)


RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def test_resource_allocation():
    req = ZORVResourceRequest("r", T.GPU, ZORVDeviceCapabilities())
    a = ZORVResourceAllocation("a1", "dev", "GPU-1-A", req)
    assert (a.allocation_id(), a.device_id(), a.device_name()) == ("a1", "dev", "GPU-1-A")
    assert RFC3339.match(a.allocated_at()) and RFC3339.match(a.expires_at())
    assert a.remaining_time() in (59, 60) and a.is_expired() is False
    assert re.match(r"^ZORVResourceAllocation\(id: a1, device: GPU-1-A \(dev\), expires: "
                    r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? UTC\)$", str(a))
    req.set_timeout_secs(0)
    assert a.request().timeout_secs() == 60
    b = ZORVResourceAllocation("b", "d", "n", req)
    time.sleep(0.01)
    assert b.is_expired() is True and b.remaining_time() == 0
    req.set_timeout_secs(2 ** 64 - 1)
    with pytest.raises(OverflowError):
        ZORVResourceAllocation("c", "d", "n", req)
    with pytest.raises(TypeError, match="request"):
        ZORVResourceAllocation("c", "d", "n", None)


def test_discovery_result_record():
    from zorv import ZORVDiscoveryResult
    for r in (ZORVDiscoveryResult(), ZORVDiscoveryResult.default_result()):
        assert (r.discovered_devices_impl(), r.updated_devices_impl(), r.removed_devices_impl(),
                r.total_devices_impl()) == ([], [], [], 0)
        assert str(r) == "ZORVDiscoveryResult(discovered: 0, updated: 0, removed: 0, total: 0)"
    assert ZORVDiscoveryResult.__text_signature__ == "()"
    assert ZORVDiscoveryResult.updated_devices_impl.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        ZORVDiscoveryResult(1)


@pytest.mark.parametrize("name, first_line", [
    ("ZORVDevice", "Smart device representation"), ("ZORVDeviceType", "Device type enumeration"),
    ("ZORVDeviceStatus", "Device status enumeration"), ("ZORVDeviceCapabilities", "Device capabilities structure"),
    ("ZORVDeviceHealthMetrics", "Device health metrics structure"),
    ("ZORVDeviceControlConfig", "Configuration for device control module"),
    ("ZORVDeviceConfig", "Configuration for device module"),
    ("NetworkDeviceInfo", "Network device information for remote device discovery"),
    ("ZORVDeviceControlModule", "Main device control module for ZORV."),
    ("ZORVDiscoveryResult", "Result structure for device discovery operations."),
    ("ZORVResourceRequest", "Request structure for resource allocation."),
    ("ZORVResourceAllocation", "Result structure for resource allocation."),
    ("ZORVRequestSlaClass", "SLA class for a resource request."),
    ("ZORVResourceWeights", "Multi-dimensional resource weights for scheduling."),
    ("ZORVAffinityRules", "Affinity and anti-affinity rules for device selection."),
    ("ZORVResourcePool", "Resource pool for managing multiple similar devices"),
    ("ZORVResourcePoolConfig", "Configuration for a resource pool"),
    ("ZORVResourcePoolStatistics", "Resource pool statistics structure"),
    ("ZORVResourcePoolManager", "Resource pool manager for managing multiple resource pools"),
])
def test_class_documentation(name, first_line):
    assert getattr(zorv.device, name).__doc__.splitlines()[0] == first_line
