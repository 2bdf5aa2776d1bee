"""Per-call cost of methods bound by the zorv toolkit against the same methods
bound by nanobind, side by side in one process (module built into build/bench)."""
import sys
import timeit

from benchlib import BUILD, build_target

build_target("zorv_bench_twin")
sys.path.insert(0, BUILD)

import zorv_bench_twin as twin  # noqa: E402

TARGET = 1.2


def best(stmt, env, n=1_000_000, repeat=7):
    return min(timeit.repeat(stmt, globals=env, number=n, repeat=repeat)) / n * 1e9


def main():
    env = {"t": twin.ToolkitCounter(), "n": twin.NanobindCounter(), "word": "twelve"}
    rows = [("one int argument", "{}.add(7)"),
            ("one str argument", "{}.length(word)"),
            ("keyword call", "{}.scale(3, factor=4)")]
    for label, stmt in rows:
        assert eval(stmt.format("t"), env) == eval(stmt.format("n"), env), label
    print(f"{'call':<20}{'toolkit ns':>12}{'nanobind ns':>13}{'ratio':>8}")
    worst = 0.0
    for label, stmt in rows:
        t, n = best(stmt.format("t"), env), best(stmt.format("n"), env)
        worst = max(worst, t / n)
        print(f"{label:<20}{t:>12.1f}{n:>13.1f}{t / n:>7.2f}x")
    verdict = "PASS" if worst <= TARGET else "MISS"
    print(f"target: toolkit per call at most {TARGET}x nanobind's; worst {worst:.2f}x: {verdict}")


if __name__ == "__main__":
    main()
