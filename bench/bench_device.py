"""Device control: best-fit search and the hardware probe.

Best fit: the registry's search (C++, build/bench/device_bestfit, each search
on its own io_context as a Python call runs it) against Python's max() over a
list of dicts holding the same devices, scored the same way. The target is
at least 20x at 1k, 10k and 100k devices, and a search whose cost grows
linearly with the device count while the registry fits in the caches
(per-device cost at 10k within 2x of that at 1k). The per-device cost at
100k is a figure without a verdict: there the memory hierarchy, not the
algorithm, bends the line.

Probe: ZORVDeviceController.discover_system_devices() against psutil
gathering the same facts (CPU counts, memory total, disks, network links).

A call that does not wait: get_device_health run as zorv runs every call
(its runtime run in slices that ask whether Ctrl-C came) against the same
call with the runtime simply run to its end, as calls ran before they heard
Ctrl-C. Both go through the test-only module zorv_testing (built in the
bench tree, never installed), so that they differ only in that; zorv's own
method is shown beside them. The target: within 3%.

    .venv/bin/python bench/bench_device.py
"""
import pathlib
import subprocess
import sys
import time
import timeit

from benchlib import BUILD, best_of, build_target

import psutil

import zorv

ROOT = pathlib.Path(__file__).resolve().parent.parent
U32 = 2 ** 32 - 1
REQ_CU, REQ_MEM = 8, 4.0
SIZES = (1000, 10000, 100000)


def term(v):
    if not v > 0:
        return 0
    return U32 if v >= U32 else int(v)


def make(n):
    # The devices bench/device_bestfit.cpp registers.
    return [{"name": f"gpu-{i}", "status": "Busy" if i % 10 == 0 else "Available", "allocation_id": None,
             "compute_units": i % 64, "memory_gb": (i % 97) / 4,
             "storage_gb": float(i % 500) if i % 3 == 0 else None, "bandwidth_gbps": None}
            for i in range(n)]


def score(d):
    if d["status"] != "Available" or d["allocation_id"] is not None:
        return -1
    cu, mem, st, bw = d["compute_units"], d["memory_gb"], d["storage_gb"], d["bandwidth_gbps"]
    if cu is None or cu < REQ_CU or mem is None or REQ_MEM > mem:
        return -1
    s = 10000 + min(cu, U32) + term(mem * 10)
    if st is not None:
        s += term(st * 5)
    if bw is not None:
        s += term(bw * 20)
    return min(s, U32)


def python_max_ns(n):
    devs = make(n)
    best = float("inf")
    for _ in range(max(3, 200000 // n)):
        t = time.perf_counter()
        max(devs, key=score)
        best = min(best, time.perf_counter() - t)
    return best * 1e9


def zorv_bestfit_ns():
    build_target("device_bestfit")
    exe = pathlib.Path(BUILD) / "device_bestfit"
    out = subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout.split()
    return {int(out[i]): float(out[i + 1]) for i in range(0, len(out), 2)}


def zorv_probe():
    zorv.ZORVDeviceController().discover_system_devices(zorv.ZORVDeviceControlConfig())


def psutil_probe():
    psutil.cpu_count()
    psutil.cpu_count(logical=False)
    psutil.virtual_memory().total
    psutil.disk_io_counters(perdisk=True)
    psutil.net_if_stats()


def testing_module():
    build_target("zorv_testing")
    sys.path.insert(0, BUILD)
    import zorv_testing
    return zorv_testing


def call_costs(rounds=30, number=10000):
    """Seconds per get_device_health call: as zorv runs it, run to its end,
    and zorv's own method; each the best of `rounds`, taken in turn so that
    a busy moment of the machine falls on all three alike."""
    controller = zorv.ZORVDeviceController()
    controller.discover_system_devices(zorv.ZORVDeviceControlConfig())
    device = controller.get_all_devices()[0].id()
    calls = testing_module().ControllerCalls(controller)
    ways = {"sliced": lambda: calls.get_device_health(device),
            "to_end": lambda: calls.get_device_health_to_end(device),
            "zorv": lambda: controller.get_device_health(device)}
    best = dict.fromkeys(ways, float("inf"))
    for _ in range(rounds):
        for name, call in ways.items():
            best[name] = min(best[name], timeit.timeit(call, number=number) / number)
    return best


def main():
    ok = True
    z = zorv_bestfit_ns()
    for n in SIZES:
        p = python_max_ns(n)
        ratio = p / z[n]
        ok &= ratio >= 20
        print(f"best fit over {n:>6} devices: zorv {z[n] / 1000:9.1f} us ({z[n] / n:5.1f} ns/device), "
              f"Python max() {p / 1000:9.1f} us ({p / n:5.1f} ns/device), {ratio:6.1f}x")
    per = {n: z[n] / n for n in SIZES}
    growth = per[10000] / per[1000]
    ok &= growth <= 2
    print(f"per-device cost at 10k / at 1k: {growth:.2f}; at 100k / at 1k: {per[100000] / per[1000]:.2f} "
          "(a figure: past the caches, memory sets the pace)")

    zorv_probe()
    psutil_probe()
    zt = best_of(50, zorv_probe)
    pt = best_of(50, psutil_probe)
    ok &= zt <= pt
    print(f"hardware probe: zorv {zt * 1e6:.0f} us, psutil {pt * 1e6:.0f} us, {pt / zt:.2f}x")

    cost = call_costs()
    extra = cost["sliced"] / cost["to_end"] - 1
    ok &= extra <= 0.03
    print(f"a call that does not wait (get_device_health): run in slices {cost['sliced'] * 1e9:.0f} ns, "
          f"run to its end (as before calls heard Ctrl-C) {cost['to_end'] * 1e9:.0f} ns, {extra * 100:+.1f}%; "
          f"zorv's own method {cost['zorv'] * 1e9:.0f} ns")
    print("target: best fit >= 20x Python max() at 1k/10k/100k and linear from 1k to 10k; probe no slower than "
          "psutil; a call that does not wait within 3% of its cost before calls heard Ctrl-C: "
          + ("PASS" if ok else "MISS"))


if __name__ == "__main__":
    main()
