"""Property read on a zorv record against a plain Python attribute read."""
import timeit

import zorv


class Plain:
    __slots__ = ("_0",)

    def __init__(self, v):
        self._0 = v


class PlainDict:
    def __init__(self, v):
        self._0 = v


def best(stmt, env, n=2_000_000, repeat=5):
    return min(timeit.repeat(stmt, globals=env, number=n, repeat=repeat)) / n * 1e9


def main():
    env = {"z": zorv.ZORVError.Io("x"), "p": Plain("x"), "d": PlainDict("x")}
    z, p, d = best("z._0", env), best("p._0", env), best("d._0", env)
    print(f"property read: zorv {z:.1f} ns, python __slots__ {p:.1f} ns, python __dict__ {d:.1f} ns")
    print(f"ratio zorv/python: {z / d:.2f}x (dict), {z / p:.2f}x (slots)   target <= 2x")


if __name__ == "__main__":
    main()
