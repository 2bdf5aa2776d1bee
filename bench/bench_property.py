"""Property reads on zorv records against plain Python attribute reads."""
import timeit

import zorv


class Plain:
    def __init__(self):
        self.name = "database"
        self.priority = 5


def best(stmt, env, n=2_000_000, repeat=7):
    return min(timeit.repeat(stmt, globals=env, number=n, repeat=repeat)) / n * 1e9


def main():
    module = zorv.ZORVPythonServiceModule("database")
    module.priority = 5
    env = {"z": module, "p": Plain(), "x": 1.5}
    rows = [("int property (priority)", "z.priority", "p.priority"),
            ("str property (name)", "z.name", "p.name")]
    floor = best("x.real", env)
    print(f"{'read':<26}{'zorv ns':>9}{'python ns':>11}{'ratio':>8}")
    worst = 0.0
    for label, zs, ps in rows:
        z, p = best(zs, env), best(ps, env)
        worst = max(worst, z / p)
        print(f"{label:<26}{z:>9.1f}{p:>11.1f}{z / p:>7.2f}x")
    print(f"CPython's own C-level property float.real: {floor:.1f} ns (the floor for a getset in 3.11)")
    print(f"target: within 2x of the Python attribute read (worst {worst:.2f}x): {'PASS' if worst <= 2 else 'MISS'}")


if __name__ == "__main__":
    main()
