"""build() + run() of applications with 10, 100 and 1,000 descriptor modules,
analytics on: time per emitted hook (its log entry included) and threads."""
import os
import pathlib
import tempfile
import threading
import time

import zorv


def tasks():
    return len(os.listdir("/proc/self/task"))


def hook_count(n):
    """Hooks of one run: 11 stage hooks, 7 per synchronous module (the two
    built-in ones included), 11 per asynchronous module."""
    n_sync, n_async = (n + 1) // 2 + 2, n // 2
    return 11 + 7 * n_sync + 11 * n_async


def app(n):
    b = zorv.ZORVAppBuilder()
    mods = []
    for i in range(n):
        cls = zorv.ZORVPythonServiceModule if i % 2 == 0 else zorv.ZORVPythonAsyncServiceModule
        m = cls(f"m{i}")
        m.dependencies = [f"m{j}" for j in range(max(0, i - 3), i)]
        mods.append(m)
    for m in mods:
        (b.with_module if isinstance(m, zorv.ZORVPythonServiceModule) else b.with_async_module)(m)
    return b


def main():
    os.chdir(tempfile.mkdtemp(prefix="zorv-bench-app-"))
    print(f"{'modules':>8} {'hooks':>7} {'build ms':>9} {'run ms':>8} {'us/hook':>8} {'threads before/after':>21}")
    runs = []
    for n in (10, 100, 1000):
        before = tasks()
        best_build = best_run = float("inf")
        for _ in range(5):
            b = app(n)
            t0 = time.perf_counter()
            rt = b.build()
            t1 = time.perf_counter()
            rt.run()
            t2 = time.perf_counter()
            best_build, best_run = min(best_build, t1 - t0), min(best_run, t2 - t1)
            ctx_dir = pathlib.Path(rt.get_context().fs().get_app_dir())
            del rt
        assert (ctx_dir / "observability" / "lifecycle_analytics.json").exists()
        hooks = hook_count(n)
        after = tasks()
        runs.append((hooks, best_run))
        print(f"{n:>8} {hooks:>7} {best_build * 1e3:>9.2f} {best_run * 1e3:>8.2f} "
              f"{best_run / hooks * 1e6:>8.2f} {before:>10}/{after:<10}")
    (h1, t1), (h2, t2) = runs[1], runs[2]
    print(f"marginal cost per hook (100 -> 1000 modules): {(t2 - t1) / (h2 - h1) * 1e6:.2f} us"
          " (the rest of a run is the fixed cost of writing the analytics file and the log)")
    print("target: <= 5 us per hook, linear in modules, no thread left behind")


if __name__ == "__main__":
    main()
