"""Dependency sort: zorv's C++ sort_modules against Python's graphlib on the same graphs.

Graphs: a chain (each module depends on the one before, listed in reverse) and a
wide random DAG (each module depends on up to 5 random earlier modules, listed
shuffled), at 10,000 and 20,000 modules. The C++ timings come from the
sort_bench program (built here with -DZORV_BUILD_BENCH=ON when missing); both
sides report the best of several runs.
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from graphlib import TopologicalSorter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZORV_BENCH_BUILD", os.path.join(ROOT, "build", "bench"))
REPEATS = 25


def chain(n):
    mods = [(f"m{i}", [f"m{i - 1}"] if i else []) for i in range(n)]
    return mods[::-1]


def wide_dag(n, rng):
    mods = [(f"m{i}", [f"m{j}" for j in rng.sample(range(i), min(i, 5))]) for i in range(n)]
    rng.shuffle(mods)
    return mods


def time_graphlib(mods):
    graph = {name: deps for name, deps in mods}
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        order = list(TopologicalSorter(graph).static_order())
        times.append((time.perf_counter() - t0) * 1000)
        assert len(order) == len(mods)
    times.sort()
    return times[0], statistics.median(times)


def sort_bench():
    exe = os.path.join(BUILD, "sort_bench")
    if not os.path.exists(exe):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DZORV_BUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD, "--target", "sort_bench", "-j3"], check=True,
                       stdout=subprocess.DEVNULL)
    return exe


def main():
    rng = random.Random(20240601)
    graphs = {}
    for n in (10_000, 20_000):
        graphs[f"chain-{n}"] = chain(n)
        graphs[f"dag-{n}"] = wide_dag(n, rng)
    exe = sort_bench()
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for name, mods in graphs.items():
            paths[name] = os.path.join(tmp, name)
            with open(paths[name], "w") as f:
                for mod, deps in mods:
                    f.write(" ".join([mod, *deps]) + "\n")
        out = subprocess.run([exe, f"--repeats={REPEATS}", *paths.values()], check=True, capture_output=True,
                             text=True).stdout
    cpp = {}
    for line in out.splitlines():
        path, n, entries, best, median = line.split()
        cpp[os.path.basename(path)] = (int(n), int(entries), float(best), float(median))

    print(f"{'graph':<12} {'modules':>8} {'entries':>8} {'zorv ms':>9} {'graphlib ms':>12} {'speed-up':>9}")
    for name, mods in graphs.items():
        n, entries, best, _ = cpp[name]
        py_best, _ = time_graphlib(mods)
        print(f"{name:<12} {n:>8} {entries:>8} {best:>9.3f} {py_best:>12.3f} {py_best / best:>8.1f}x")
    for kind in ("chain", "dag"):
        ratio = cpp[f"{kind}-20000"][2] / cpp[f"{kind}-10000"][2]
        print(f"{kind}: 20,000 modules take {ratio:.2f}x the time of 10,000")


if __name__ == "__main__":
    sys.exit(main())
