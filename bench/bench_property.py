"""Property reads on zorv records against CPython's own getset descriptors.

A zorv property is a getset descriptor, so the fair bound is a getset of
CPython's own doing the same work: for the int, float.real (hands out an
object, as a small int comes from CPython's cache); for the str,
struct.Struct.format (builds a new str of 8 ASCII characters from C bytes on
every read, as zorv builds "database"). Target: every zorv read within 1.5x
of its getset. A plain Python instance attribute is shown beside it as a
figure only: CPython 3.11 specialises instance-dict reads in its interpreter
loop, a path no descriptor can take.
"""
import struct
import timeit

import zorv

TARGET = 1.5


class Plain:
    def __init__(self):
        self.name = "database"
        self.priority = 5


def best(stmts, env, n=1_000_000, rounds=9):
    """Best ns per read of each statement, timed in interleaved rounds so
    that a change in the machine's load touches them alike."""
    timers = [timeit.Timer(s, globals=env) for s in stmts]
    out = [float("inf")] * len(stmts)
    for _ in range(rounds):
        for i, t in enumerate(timers):
            out[i] = min(out[i], t.timeit(n) / n * 1e9)
    return out


def main():
    module = zorv.ZORVPythonServiceModule("database")
    module.priority = 5
    layout = struct.Struct("<iiiiiii")
    assert len(layout.format) == len(module.name) and layout.format is not layout.format
    env = {"z": module, "p": Plain(), "x": 1.5, "s": layout}
    rows = [("int property (priority)", "z.priority", "x.real", "p.priority"),
            ("str property (name)", "z.name", "s.format", "p.name")]
    times = iter(best([s for row in rows for s in row[1:]], env))
    print(f"{'read':<25}{'zorv ns':>8}{'CPython getset':>22}{'ns':>6}{'zorv/getset':>13}"
          f"{'instance attribute ns':>23}")
    worst = 0.0
    for label, _, floor_stmt, _ in rows:
        z, floor, p = next(times), next(times), next(times)
        worst = max(worst, z / floor)
        print(f"{label:<25}{z:>8.1f}{floor_stmt:>22}{floor:>6.1f}{z / floor:>12.2f}x{p:>23.1f}")
    print(f"target: every read within {TARGET:g}x of CPython's own getset doing the same work "
          f"(worst {worst:.2f}x): {'PASS' if worst <= TARGET else 'MISS'}")


if __name__ == "__main__":
    main()
