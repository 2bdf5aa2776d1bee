"""ZORVCacheManager against cachetools.TTLCache and aiocache's SimpleMemoryCache.

Each library is driven the way its users drive it: cachetools through the
mapping protocol, aiocache awaited inside one running event loop, zorv through
plain method calls. Every entry carries a one-hour time-to-live. Figures are
nanoseconds per operation, best of several passes over 10,000 keys; "insert"
sets keys into an emptied cache, "overwrite" sets keys that are there.

    PYTHONPATH=build/dev python3 bench/bench_cache.py
"""
import asyncio
import sys
import time

import cachetools
from aiocache import SimpleMemoryCache

import zorv

N = 10_000
PASSES = 7
TTL = 3600
KEYS = [f"user:{i}:profile" for i in range(N)]
VALUE = '{"name": "Ada", "plan": "pro"}'


def best(run):
    """Best time per operation of PASSES passes; `run` returns seconds for one pass."""
    return min(run() for _ in range(PASSES)) / N * 1e9


def timed(loop_body, before=None):
    def run():
        if before:
            before()  # untimed: e.g. empty the cache so that every set inserts
        t = time.perf_counter()
        loop_body()
        return time.perf_counter() - t
    return run


def bench_zorv():
    c = zorv.ZORVCacheManager()

    def sets():
        for k in KEYS:
            c.set(k, VALUE, TTL)

    def gets():
        for k in KEYS:
            c.get(k)

    def exists():
        for k in KEYS:
            c.exists(k)

    out = {"insert": best(timed(sets, c.clear)), "overwrite": best(timed(sets)), "get": best(timed(gets)),
           "exists": best(timed(exists))}
    assert c.get(KEYS[-1]) == VALUE and c.exists(KEYS[0])
    return out


def bench_cachetools():
    c = cachetools.TTLCache(maxsize=2 * N, ttl=TTL)

    def sets():
        for k in KEYS:
            c[k] = VALUE

    def gets():
        for k in KEYS:
            c.get(k)

    def exists():
        for k in KEYS:
            k in c  # noqa: B015 - the lookup is the work

    out = {"insert": best(timed(sets, c.clear)), "overwrite": best(timed(sets)), "get": best(timed(gets)),
           "exists": best(timed(exists))}
    assert c.get(KEYS[-1]) == VALUE and KEYS[0] in c
    return out


def bench_aiocache():
    async def main():
        c = SimpleMemoryCache()

        async def sets():
            t = time.perf_counter()
            for k in KEYS:
                await c.set(k, VALUE, ttl=TTL)
            return time.perf_counter() - t

        async def gets():
            t = time.perf_counter()
            for k in KEYS:
                await c.get(k)
            return time.perf_counter() - t

        async def exists():
            t = time.perf_counter()
            for k in KEYS:
                await c.exists(k)
            return time.perf_counter() - t

        async def inserts():
            await c.clear()  # untimed
            return await sets()

        out = {}
        for name, op in (("insert", inserts), ("overwrite", sets), ("get", gets), ("exists", exists)):
            out[name] = min([await op() for _ in range(PASSES)]) / N * 1e9
        assert await c.get(KEYS[-1]) == VALUE and await c.exists(KEYS[0])
        await c.clear()
        return out

    return asyncio.run(main())


def main():
    results = {"zorv": bench_zorv(), "cachetools.TTLCache": bench_cachetools(),
               "aiocache.SimpleMemoryCache": bench_aiocache()}
    print(f"Python {sys.version.split()[0]}, {N} keys, best of {PASSES} passes, ns per operation")
    ops = ("insert", "overwrite", "get", "exists")
    print(f"{'':28}" + "".join(f"{op:>10}" for op in ops))
    for lib, r in results.items():
        print(f"{lib:28}" + "".join(f"{r[op]:10.0f}" for op in ops))
    z, ct, ac = results["zorv"], results["cachetools.TTLCache"], results["aiocache.SimpleMemoryCache"]
    print()
    missed = []
    for op in ops:
        vs_ct = z[op] / ct[op]
        vs_ac = ac[op] / z[op]
        hit = vs_ct <= 2.0 and vs_ac >= 5.0
        if not hit:
            missed.append(op)
        print(f"{op:9} zorv/cachetools = {vs_ct:5.2f} (target <= 2.00)   "
              f"aiocache/zorv = {vs_ac:6.2f} (target >= 5.00)   {'ok' if hit else 'missed'}")
    print("target: every operation within 2x cachetools.TTLCache and at least 5x faster than aiocache: "
          + ("PASS" if not missed else f"MISS ({', '.join(missed)})"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
