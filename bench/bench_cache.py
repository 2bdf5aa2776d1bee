"""ZORVCacheManager against cachetools.TTLCache and aiocache's SimpleMemoryCache.

Each library is driven the way its users drive it: cachetools through the
mapping protocol, aiocache awaited inside one running event loop, zorv through
plain method calls. Every entry carries a one-hour time-to-live. Figures are
nanoseconds per operation, best of several passes over 10,000 keys.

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


def timed(loop_body):
    def run():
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

    out = {"set": best(timed(sets)), "get": best(timed(gets)), "exists": best(timed(exists))}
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

    out = {"set": best(timed(sets)), "get": best(timed(gets)), "exists": best(timed(exists))}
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

        out = {}
        for name, op in (("set", sets), ("get", gets), ("exists", exists)):
            out[name] = min([await op() for _ in range(PASSES)]) / N * 1e9
        assert await c.get(KEYS[-1]) == VALUE and await c.exists(KEYS[0])
        await c.clear()
        return out

    return asyncio.run(main())


def main():
    results = {"zorv": bench_zorv(), "cachetools.TTLCache": bench_cachetools(),
               "aiocache.SimpleMemoryCache": bench_aiocache()}
    print(f"Python {sys.version.split()[0]}, {N} keys, best of {PASSES} passes, ns per operation")
    print(f"{'':28}{'set':>10}{'get':>10}{'exists':>10}")
    for lib, r in results.items():
        print(f"{lib:28}{r['set']:10.0f}{r['get']:10.0f}{r['exists']:10.0f}")
    z, ct, ac = results["zorv"], results["cachetools.TTLCache"], results["aiocache.SimpleMemoryCache"]
    print()
    ok = True
    for op in ("set", "get", "exists"):
        vs_ct = z[op] / ct[op]
        vs_ac = ac[op] / z[op]
        hit = vs_ct <= 2.0 and vs_ac >= 5.0
        ok = ok and hit
        print(f"{op:7} zorv/cachetools = {vs_ct:5.2f} (target <= 2.00)   "
              f"aiocache/zorv = {vs_ac:6.2f} (target >= 5.00)   {'ok' if hit else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
