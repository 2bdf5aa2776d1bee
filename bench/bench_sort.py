"""Dependency sort at scale.

1. C++ sort_modules (bench/sort_bench.cpp), which builds its graph (names to
   integer ids, flat arrays) and sorts it: time per module at 10,000 and at
   1,000,000 modules, for a chain, a random DAG (up to 5 dependencies each) and
   modules without dependencies. Target: linear growth, at 1M within 3x of
   the time per module at 10k: a graph of 1M modules outgrows the caches,
   which alone bends the line (about 1.5-2x here), while a quadratic sort
   would be 100x.
2. From Python, like with like: graphlib.TopologicalSorter built from the
   graph's dict and drained by static_order(), against ZORVAppBuilder.build()
   on a builder holding the same modules (build() also loads the configuration
   and makes the logger, and sorts the two built-in modules too). Both sides
   start from the modules' names and dependencies. The sort (build() against
   TopologicalSorter and static_order()) is the like-for-like part. Target:
   zorv's at least 20x faster. Describing the modules (the dict on one side,
   the descriptor objects and with_modules() on the other) and the totals are
   figures without a verdict: making a Python object per module costs what
   CPython charges any implementation, more than a dict entry.
"""
import os
import random
import subprocess
import sys
import tempfile
import time
from graphlib import TopologicalSorter

import zorv

from benchlib import BUILD, build_target

KINDS = ("chain", "dag", "none")


def sort_bench():
    build_target("sort_bench")
    return os.path.join(BUILD, "sort_bench")


def cpp_part():
    exe = sort_bench()
    small = subprocess.run([exe, "--repeats=15", *(f"{k}:10000" for k in KINDS)], check=True,
                           capture_output=True, text=True).stdout
    large = subprocess.run([exe, "--repeats=3", *(f"{k}:1000000" for k in KINDS)], check=True,
                           capture_output=True, text=True).stdout
    per = {}
    for line in (small + large).splitlines():
        kind, n, entries, best, _median = line.split()
        per[(kind, int(n))] = (int(entries), float(best))
    print("C++ sort_modules, graph building included, best ns per module")
    print(f"{'graph':<6} {'10k':>8} {'1M':>8} {'1M/10k':>7}")
    worst = 0.0
    for k in KINDS:
        a, b = per[(k, 10_000)][1], per[(k, 1_000_000)][1]
        worst = max(worst, b / a)
        print(f"{k:<6} {a:>8.1f} {b:>8.1f} {b / a:>6.2f}x")
    return worst


def graph(kind, n, rng):
    if kind == "chain":
        mods = [(f"m{i}", [f"m{i - 1}"] if i else []) for i in range(n)][::-1]
    elif kind == "dag":
        mods = [(f"m{i}", [f"m{rng.randrange(i)}" for _ in range(min(i, 5))]) for i in range(n)]
        rng.shuffle(mods)
    else:
        mods = [(f"m{i}", []) for i in range(n)]
        rng.shuffle(mods)
    return mods


def best(fn, rounds):
    out = float("inf")
    for _ in range(rounds):
        out = min(out, fn())
    return out


def python_part():
    rng = random.Random(20240601)
    print("From Python: the sort, graphlib (TopologicalSorter, static_order) against ZORVAppBuilder.build(); "
          "then describing (dict against descriptors and with_modules) and the totals; ns per module")
    print(f"{'graph':<13} {'graphlib':>9} {'zorv':>8} {'speed-up':>9}   {'describing: dict':>16} "
          f"{'descriptors':>11}   {'total: graphlib':>15} {'zorv':>8}")
    worst = float("inf")
    for n, rounds in ((10_000, 5), (100_000, 2)):
        for kind in KINDS:
            mods = graph(kind, n, rng)

            def run_graphlib():
                t0 = time.perf_counter()
                g = {name: deps for name, deps in mods}
                t1 = time.perf_counter()
                sorter = TopologicalSorter(g)
                order = list(sorter.static_order())
                t2 = time.perf_counter()
                assert len(order) == n
                run_graphlib.describe, run_graphlib.total = t1 - t0, t2 - t0
                return t2 - t1

            def run_zorv():
                t0 = time.perf_counter()
                descs = []
                for name, deps in mods:
                    m = zorv.ZORVPythonServiceModule(name)
                    m.dependencies = deps
                    descs.append(m)
                b = zorv.ZORVAppBuilder()
                b.with_modules(descs)
                t1 = time.perf_counter()
                rt = b.build()
                t2 = time.perf_counter()
                run_zorv.describe, run_zorv.total = t1 - t0, t2 - t0
                del rt  # freeing the modules is not the sort's work
                return t2 - t1

            g = best(run_graphlib, rounds)
            z = best(run_zorv, rounds)
            worst = min(worst, g / z)
            print(f"{kind}-{n:<7} {g / n * 1e9:>9.0f} {z / n * 1e9:>8.0f} {g / z:>8.1f}x   "
                  f"{run_graphlib.describe / n * 1e9:>16.0f} {run_zorv.describe / n * 1e9:>11.0f}   "
                  f"{run_graphlib.total / n * 1e9:>15.0f} {run_zorv.total / n * 1e9:>8.0f}")
    return worst


def main():
    os.chdir(tempfile.mkdtemp(prefix="zorv-bench-sort-"))
    ratio = cpp_part()
    speedup = python_part()
    ok = ratio <= 3 and speedup >= 20
    print(f"target: 1M modules within 3x the time per module of 10k (worst {ratio:.2f}x); build() >= 20x "
          f"graphlib's sort from Python (worst {speedup:.1f}x): {'PASS' if ok else 'MISS'}")


if __name__ == "__main__":
    sys.exit(main())
