"""build() + run() of applications with 10, 100 and 1,000 descriptor modules,
analytics on: the time of a run split into a marginal cost per emitted hook
(its log entry included) and a fixed cost, against the two fsyncs of the
analytics summary's durable write (file and directory) timed the same way
in the same directory; best of many runs each. Also: no thread left behind.

The verdict is taken on a memory file system (/dev/shm) where an fsync is
nearly free, so that the fixed cost's own part is not lost in the disk's
jitter; the same figures on the working disk are printed beside them.
"""
import os
import pathlib
import tempfile
import time

import zorv

SIZES = (10, 100, 1000)
ROUNDS = {10: 300, 100: 60, 1000: 20}  # each size in a block of its own, caches warm


def tasks():
    return len(os.listdir("/proc/self/task"))


def hook_count(n):
    """Hooks of one run: 11 stage hooks, 7 per synchronous module (the two
    built-in ones included), 11 per asynchronous module."""
    n_sync, n_async = (n + 1) // 2 + 2, n // 2
    return 11 + 7 * n_sync + 11 * n_async


def app(n):
    b = zorv.ZORVAppBuilder()
    for i in range(n):
        cls = zorv.ZORVPythonServiceModule if i % 2 == 0 else zorv.ZORVPythonAsyncServiceModule
        m = cls(f"m{i}")
        m.dependencies = [f"m{j}" for j in range(max(0, i - 3), i)]
        (b.with_module if cls is zorv.ZORVPythonServiceModule else b.with_async_module)(m)
    return b


def two_fsyncs(directory):
    """The summary's durable write: a new file written and synced, renamed over
    the old one, then the directory synced."""
    tmp, final = directory / ".bench-tmp", directory / "bench.json"
    body = b'{"per_kind": {}}' * 40
    t0 = time.perf_counter()
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
    os.write(fd, body)
    os.fsync(fd)
    os.close(fd)
    os.rename(tmp, final)
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(dfd)
    os.close(dfd)
    return time.perf_counter() - t0


def measure(where):
    os.chdir(tempfile.mkdtemp(prefix="zorv-bench-app-", dir=where))
    runtimes = {n: app(n).build() for n in SIZES}
    builds = {}
    for n in SIZES:
        t0 = time.perf_counter()
        app(n).build()
        builds[n] = time.perf_counter() - t0
    for rt in runtimes.values():
        rt.run()  # directories made, files opened once
    obs = pathlib.Path(runtimes[10].get_context().fs().get_app_dir()) / "observability"
    runs = {n: [] for n in SIZES}
    for n in SIZES:
        for _ in range(ROUNDS[n]):
            t0 = time.perf_counter()
            runtimes[n].run()
            runs[n].append(time.perf_counter() - t0)
    syncs = [two_fsyncs(obs) for _ in range(ROUNDS[10])]
    assert (obs / "lifecycle_analytics.json").exists()
    med = {n: min(v) for n, v in runs.items()}  # best of, as the machine is shared
    marginal = (med[1000] - med[100]) / (hook_count(1000) - hook_count(100))
    fixed = med[10] - marginal * hook_count(10)
    return med, builds, marginal, fixed, min(syncs)


def main():
    before = tasks()
    places = [("disk", None)]
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        places.append(("memory", "/dev/shm"))
    print(f"{'where':<7} {'modules':>7} {'hooks':>6} {'build ms':>9} {'run ms':>8}")
    results = {}
    for label, where in places:
        med, builds, marginal, fixed, syncs = measure(where)
        results[label] = (marginal, fixed, syncs)
        for n in SIZES:
            print(f"{label:<7} {n:>7} {hook_count(n):>6} {builds[n] * 1e3:>9.2f} {med[n] * 1e3:>8.3f}")
        print(f"{label:<7} marginal {marginal * 1e6:.2f} us per hook; fixed {fixed * 1e6:.0f} us, "
              f"two fsyncs {syncs * 1e6:.0f} us, the rest {(fixed - syncs) * 1e6:.0f} us")
    after = tasks()
    print(f"threads before/after: {before}/{after}")
    marginal, fixed, syncs = results.get("memory", results["disk"])
    where = "memory file system" if "memory" in results else "disk"
    ok = marginal <= 1e-6 and fixed <= syncs + 100e-6 and after <= before
    print(f"target ({where}): marginal <= 1 us per hook ({marginal * 1e6:.2f}), fixed <= two fsyncs + 100 us "
          f"({fixed * 1e6:.0f} <= {(syncs + 100e-6) * 1e6:.0f}), no thread left behind: {'PASS' if ok else 'MISS'}")


if __name__ == "__main__":
    main()
