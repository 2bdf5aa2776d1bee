"""The device controller on this machine, and the resource pool records."""
import os
import pathlib
import re
import threading

import pytest

from zorv import (ZORVDevice, ZORVDeviceCapabilities, ZORVDeviceControlConfig, ZORVDeviceController,
                  ZORVDeviceHealthMetrics, ZORVDeviceStatus, ZORVDeviceType, ZORVDiscoveryResult,
                  ZORVResourcePool, ZORVResourcePoolConfig, ZORVResourcePoolManager, ZORVResourcePoolStatistics)

T, S = ZORVDeviceType, ZORVDeviceStatus
ALL_TYPES = [T.CPU, T.GPU, T.Memory, T.Storage, T.Network, T.Sensor, T.Actuator, T.Custom]


@pytest.fixture
def no_simulation(monkeypatch):
    monkeypatch.delenv("ZORV_DEVICE__SIMULATION", raising=False)


@pytest.fixture
def discovered(no_simulation):
    """A controller after two discoveries: the second refresh makes quiet devices Available."""
    c = ZORVDeviceController()
    c.discover_devices()
    c.discover_devices()
    return c


def test_empty_controller(no_simulation):
    for c in (ZORVDeviceController(), ZORVDeviceController.default_controller()):
        assert c.device_count() == 0 and c.get_all_devices() == []
        assert all(c.get_devices_by_type(t) == [] for t in ALL_TYPES)
        assert c.release_all_devices() is None
        assert c.get_all_device_health() == {} and c.perform_health_checks() == []
        assert c.find_suitable_device(T.CPU, ZORVDeviceCapabilities()) is None
    assert ZORVDeviceController.__text_signature__ == "()"
    assert ZORVDeviceController.__doc__ == "Device controller - manages device lifecycle and state"
    with pytest.raises(TypeError):
        ZORVDeviceController(1)


@pytest.mark.parametrize("call, text", [
    (lambda c: c.allocate_device("nope", "a"), "Device allocation failed: Device not found: nope"),
    (lambda c: c.release_device_by_allocation("a"), "Device release failed: Allocation not found: a"),
    (lambda c: c.get_device_health("nope"), "Failed to get device health: Device not found: nope"),
])
def test_not_found_paths(no_simulation, call, text):
    with pytest.raises(RuntimeError) as e:
        call(ZORVDeviceController())
    assert str(e.value) == text


@pytest.mark.parametrize("call, name", [
    (lambda c: c.get_devices_by_type(1), "device_type"),
    (lambda c: c.find_suitable_device(1, ZORVDeviceCapabilities()), "device_type"),
    (lambda c: c.find_suitable_device(T.CPU, None), "requirements"),
    (lambda c: c.discover_system_devices(1), "config"),
    (lambda c: c.allocate_device(1, "a"), "device_id"),
    (lambda c: c.start_health_checks("30"), "interval_secs"),
])
def test_argument_errors(no_simulation, call, name):
    with pytest.raises(TypeError, match=name):
        call(ZORVDeviceController())


def test_start_health_checks_reply():
    c = ZORVDeviceController()
    assert c.start_health_checks(30) == "Health check task started with interval 30 seconds"
    assert c.start_health_checks(0) == "Health check task started with interval 0 seconds"
    with pytest.raises(OverflowError):
        c.start_health_checks(-1)


def test_discovery_on_this_machine_registers_each_device_once(discovered):
    c = discovered
    n = c.device_count()
    assert n >= 1  # at least the processor
    ids = {d.id() for d in c.get_all_devices()}
    for _ in range(5):
        r = c.discover_devices()
        assert isinstance(r, ZORVDiscoveryResult)
        assert r.discovered_devices_impl() == [] and r.removed_devices_impl() == []
        assert len(r.updated_devices_impl()) == n and r.total_devices_impl() == n
    c.discover_system_devices(ZORVDeviceControlConfig())
    assert {d.id() for d in c.get_all_devices()} == ids
    assert sum(len(c.get_devices_by_type(t)) for t in ALL_TYPES) == n
    cpus = c.get_devices_by_type(T.CPU)
    assert len(cpus) == 1 and cpus[0].name().startswith("CPU-")
    assert cpus[0].name().endswith("-threads")


def test_allocation_release_and_best_fit(discovered):
    c = discovered
    found = c.find_suitable_device(T.CPU, ZORVDeviceCapabilities())
    assert found is not None and int(found.status()) == int(S.Available)
    again = c.find_suitable_device(T.CPU, ZORVDeviceCapabilities())
    assert again.id() == found.id()  # the search allocates nothing
    found.set_status(S.Error)  # a copy: the registry is untouched
    c.allocate_device(found.id(), "job-1")
    [cpu] = c.get_devices_by_type(T.CPU)
    assert int(cpu.status()) == int(S.Busy) and cpu.get_allocation_id() == "job-1"
    assert c.find_suitable_device(T.CPU, ZORVDeviceCapabilities()) is None
    with pytest.raises(RuntimeError, match=f"^Device allocation failed: Device allocation failed for "
                                           f"{found.id()}: Device not available$"):
        c.allocate_device(found.id(), "job-2")
    # Health checks and discovery leave the allocated device's status alone.
    c.perform_health_checks()
    c.discover_devices()
    [cpu] = c.get_devices_by_type(T.CPU)
    assert int(cpu.status()) == int(S.Busy) and cpu.get_allocation_id() == "job-1"
    c.release_device_by_allocation("job-1")
    [cpu] = c.get_devices_by_type(T.CPU)
    assert int(cpu.status()) == int(S.Available) and cpu.get_allocation_id() is None
    with pytest.raises(RuntimeError, match="^Device release failed: Allocation not found: job-1$"):
        c.release_device_by_allocation("job-1")
    c.allocate_device(found.id(), "job-3")
    c.release_all_devices()
    assert c.get_devices_by_type(T.CPU)[0].get_allocation_id() is None
    with pytest.raises(RuntimeError, match="Allocation not found: job-3"):
        c.release_device_by_allocation("job-3")
    too_big = ZORVDeviceCapabilities().with_compute_units(2 ** 63)
    assert c.find_suitable_device(T.CPU, too_big) is None


def test_health_reads_and_checks(discovered):
    c = discovered
    results = c.perform_health_checks()
    assert sorted(i for i, _ in results) == sorted(d.id() for d in c.get_all_devices())
    assert all(isinstance(s, int) and 0 <= s <= 100 for _, s in results)
    health = c.get_all_device_health()
    assert set(health) == {i for i, _ in results}
    assert all(isinstance(m, ZORVDeviceHealthMetrics) for m in health.values())
    some = results[0][0]
    assert isinstance(c.get_device_health(some), ZORVDeviceHealthMetrics)


def test_simulated_devices_only_with_the_switch(monkeypatch):
    monkeypatch.delenv("ZORV_DEVICE__SIMULATION", raising=False)
    plain = ZORVDeviceController()
    for _ in range(100):
        plain.discover_devices()
    n = plain.device_count()
    monkeypatch.setenv("ZORV_DEVICE__SIMULATION", "1")
    sim = ZORVDeviceController()
    for _ in range(300):
        sim.discover_devices()
    assert sim.device_count() > n  # one pass in twenty adds a simulated device
    assert plain.device_count() == n


SIMULATED_NAME = re.compile(r"(CPU-\d+-cores|GPU-\d+-GB|Memory-\d+-GB|Storage-\d+-TB|Network-\d+-Gbps)")


def test_every_simulated_device_is_kept(monkeypatch):
    # Simulated names repeat (ten storage names, 24 GPU names...): each draw
    # is a device of its own all the same, while real hardware is kept once.
    monkeypatch.setenv("ZORV_DEVICE__SIMULATION", "1")
    c = ZORVDeviceController()
    drawn = []
    for _ in range(3000):
        r = c.discover_devices()
        drawn += [d for d in r.discovered_devices_impl() if SIMULATED_NAME.fullmatch(d.name())]
    assert len(drawn) > 50
    assert len({d.name() for d in drawn}) < len(drawn)  # names did repeat
    registered = {d.id() for d in c.get_all_devices()}
    assert {d.id() for d in drawn} <= registered
    hardware = [d for d in c.get_all_devices() if not SIMULATED_NAME.fullmatch(d.name())]
    assert c.device_count() == len(drawn) + len(hardware)


FAKE_TOOLS = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "device" / "bin"


def test_gpu_tool_output_and_other_threads_run_while_a_call_waits(no_simulation, monkeypatch):
    monkeypatch.setenv("PATH", f"{FAKE_TOOLS}:{os.environ['PATH']}")
    monkeypatch.setenv("ZORV_FAKE_SMI", "slow")  # answers after half a second
    c = ZORVDeviceController()
    ticks = 0
    started, stop = threading.Event(), threading.Event()

    def spin():
        nonlocal ticks
        started.set()
        while not stop.is_set():
            ticks += 1

    t = threading.Thread(target=spin)
    t.start()
    started.wait()
    try:
        before = ticks
        c.discover_system_devices(ZORVDeviceControlConfig())
        during = ticks - before
    finally:
        stop.set()
        t.join()
    assert during > 10000  # the spinner ran through the half-second wait
    [gpu] = c.get_devices_by_type(T.GPU)
    assert gpu.name() == "GPU-1-S" and gpu.capabilities().get_memory_gb() == 2.0
    assert gpu.capabilities().get_compute_units() == 1000 and int(gpu.status()) == int(S.Unknown)

    monkeypatch.setenv("ZORV_FAKE_SMI", "fail")  # exits 9: its lines count all the same
    other = ZORVDeviceController()
    other.discover_system_devices(ZORVDeviceControlConfig())
    assert [g.name() for g in other.get_devices_by_type(T.GPU)] == ["GPU-1-Z"]


# Resource pool records ------------------------------------------------------

U64 = 2 ** 64 - 1
CONFIG_FIELDS = [("name", "default_pool", "p"), ("max_concurrent_allocations", 10, U64),
                 ("allocation_timeout_secs", 60, 0), ("health_check_interval_secs", 30, 5)]
STAT_UINTS = ["total_devices", "available_devices", "allocated_devices", "total_compute_units"]
STAT_FLOATS = ["utilization_rate", "total_memory_gb", "total_storage_gb", "total_bandwidth_gbps",
               "average_health_score", "average_response_time_ms", "average_network_latency_ms",
               "average_disk_iops", "average_battery_level_percent", "average_cpu_usage_percent",
               "average_memory_usage_percent", "average_temperature_celsius", "average_throughput",
               "average_uptime_seconds"]


@pytest.mark.parametrize("obj, prop, value, exc", [
    (ZORVResourcePoolConfig, "name", 1, TypeError),
    (ZORVResourcePoolConfig, "max_concurrent_allocations", -1, OverflowError),
    (ZORVResourcePoolConfig, "allocation_timeout_secs", 1.5, TypeError),
    (ZORVResourcePoolConfig, "device_type", 1, TypeError),
    (ZORVResourcePoolStatistics, "total_devices", -1, OverflowError),
    (ZORVResourcePoolStatistics, "total_error_count", 2 ** 32, OverflowError),
    (ZORVResourcePoolStatistics, "utilization_rate", "x", TypeError),
    (ZORVResourcePoolStatistics, "device_type", S.Busy, TypeError),
    (ZORVResourcePoolStatistics, "connection_pool_stats", ZORVResourcePoolConfig(), TypeError),
    (ZORVResourcePoolStatistics, "status_distribution", [(S.Busy, 1)], TypeError),
    (ZORVResourcePoolStatistics, "status_distribution", {"Busy": 1}, TypeError),
    (ZORVResourcePoolStatistics, "status_distribution", {S.Busy: -1}, OverflowError),
])
def test_pool_property_errors_keep_the_old_value(obj, prop, value, exc):
    o = obj() if isinstance(obj, type) else obj
    before = getattr(o, prop)
    with pytest.raises(exc):
        setattr(o, prop, value)
    after = getattr(o, prop)
    if prop == "device_type":
        assert int(after) == int(before)
    else:
        assert after == before
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(o, prop)


def test_pool_records():
    c = ZORVResourcePoolConfig()
    assert [getattr(c, f) for f, _, _ in CONFIG_FIELDS] == [d for _, d, _ in CONFIG_FIELDS]
    assert int(c.device_type) == 0 and c.device_type is c.device_type
    for f, _, v in CONFIG_FIELDS:
        setattr(c, f, v)
        assert getattr(c, f) == v
    g = ZORVResourcePoolConfig.py_new_with_name(name="gpus", device_type=T.GPU)
    assert (g.name, int(g.device_type), g.max_concurrent_allocations) == ("gpus", 1, 10)
    with pytest.raises(TypeError, match="name"):
        ZORVResourcePoolConfig.py_new_with_name(1, 2)

    s = ZORVResourcePoolStatistics()
    assert [getattr(s, f) for f in STAT_UINTS] == [0] * 4 and s.total_error_count == 0
    assert [getattr(s, f) for f in STAT_FLOATS] == [0.0] * 14
    assert (int(s.device_type), s.connection_pool_stats, s.status_distribution) == (0, None, {})
    s.utilization_rate = 5.0
    s.total_error_count = 2 ** 32 - 1
    s.total_devices = U64
    s.device_type = T.Storage
    s.connection_pool_stats = None
    assert (s.utilization_rate, s.total_error_count, s.total_devices, int(s.device_type)) == (5.0, 2 ** 32 - 1, U64, 3)
    s.status_distribution = {S.Available: 3, S.Busy: 1}
    got = s.status_distribution
    assert sorted((int(k), v) for k, v in got.items()) == [(1, 3), (2, 1)]
    assert S.Available in got and S.Busy in got
    s.status_distribution = {S.Busy: 1, ZORVDevice("x", T.CPU).status(): 4, S.Unknown: 7}
    assert sorted((int(k), v) for k, v in s.status_distribution.items()) == [(0, 7), (2, 1)]

    ZORVResourcePoolManager()
    for cls in (ZORVResourcePool,):
        with pytest.raises(TypeError, match="cannot create"):
            cls()
    assert ZORVResourcePoolStatistics.total_devices.__doc__ == "Total number of devices in the pool"
