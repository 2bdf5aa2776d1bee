"""ZORVCacheManager against cachetools.TTLCache and aiocache's SimpleMemoryCache.

Each library is driven the way its users drive it: cachetools through the
mapping protocol, aiocache awaited inside one running event loop, zorv through
plain method calls. Every entry carries a one-hour time-to-live. Figures are
nanoseconds per operation, best of several passes over 10,000 keys; "insert"
sets keys into an emptied cache, "overwrite" sets keys that are there.

Values of real size, in the same run: 1 KiB and 16 KiB of ASCII and of
non-ASCII text set and read back through zorv, beside cachetools (which only
keeps a reference) and beside plain `str.encode()` and `bytes.decode()` of the
same value, the least any cache that stores the value's bytes must do. Each
size is set under as few keys as keep the stored copies within 512 KiB. The
Python operations are timed two ways: in a bare loop that reuses one buffer
(`value.encode()`, `raw.decode()`), and kept as a cache keeps them, one copy
per key (`d[k] = value.encode()`, `d[k].decode()`), which writes and reads the
same amount of memory as zorv does. The value's UTF-8 form is already cached
in the str (zorv's first set makes it), so str.encode() is a plain copy: the
strictest peer. Targets: for 1 KiB ASCII, set and get at least 2x faster than
cachetools; for every size and kind, set within 1.5x str.encode() + 100 ns
(the call) and get within 1.5x bytes.decode() + 100 ns, both kept per key; the
bare-loop limits are shown beside them.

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


def best_interleaved(ops):
    """{name: best ns per operation}: each pass times every operation once, so
    a stretch of noise lands on all of them alike, not on one operation's passes."""
    out = {}
    for _ in range(PASSES):
        for name, fn in ops:
            t = time.perf_counter()
            fn()
            out[name] = min(out.get(name, float("inf")), time.perf_counter() - t)
    return {name: t / N * 1e9 for name, t in out.items()}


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


def sized_values():
    ascii_text = "lorem ipsum dolor sit amet, consectetur adipiscing elit; "
    other_text = "gr\u00fc\u00dfe aus K\u00f6ln, \u6771\u4eac\u306e\u5929\u6c17 \u2014 na\u00efve caf\u00e9; "
    for size in (1024, 16384):
        yield f"{size // 1024} KiB ASCII", (ascii_text * (size // len(ascii_text) + 1))[:size]
        raw = (other_text * size).encode()[:size]
        yield f"{size // 1024} KiB non-ASCII", raw.decode("utf-8", "ignore")


def bench_sizes():
    """ns per operation for each sized value: zorv set/get, cachetools set/get, encode, decode."""
    rows = {}
    for name, value in sized_values():
        nkeys = max(1, min(N, (512 * 1024) // len(value.encode())))
        keys = (KEYS[:nkeys] * (N // nkeys + 1))[:N]
        c = zorv.ZORVCacheManager()
        t = cachetools.TTLCache(maxsize=2 * N, ttl=TTL)
        raw = value.encode()

        def zset():
            for k in keys:
                c.set(k, value, TTL)

        def zget():
            for k in keys:
                c.get(k)

        def tset():
            for k in keys:
                t[k] = value

        def tget():
            for k in keys:
                t.get(k)

        def enc():
            for _ in keys:
                value.encode()

        def dec():
            for _ in keys:
                raw.decode()

        kept = {}

        def enc_kept():
            for k in keys:
                kept[k] = value.encode()

        def dec_kept():
            for k in keys:
                kept[k].decode()

        zset()  # every key present, and the str's UTF-8 form made
        enc_kept()
        rows[name] = best_interleaved((("set", zset), ("get", zget), ("ct_set", tset), ("ct_get", tget),
                                       ("encode", enc), ("decode", dec), ("encode_kept", enc_kept),
                                       ("decode_kept", dec_kept)))
        assert c.get(keys[-1]) == value
    return rows


def main():
    sizes = bench_sizes()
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
    print("30-byte values: every operation within 2x cachetools.TTLCache and at least 5x faster than aiocache: "
          + ("ok" if not missed else f"missed ({', '.join(missed)})"))

    print()
    print("values of real size, ns per operation; limit = 1.5x the Python operation + 100 ns, kept per key "
          "(bare loop in brackets)")
    print(f"{'':17}{'set':>7}{'encode':>8}{'limit':>7}{'(bare)':>9}{'get':>7}{'decode':>8}{'limit':>7}{'(bare)':>9}"
          f"{'ct set':>8}{'ct get':>8}")
    for name, r in sizes.items():
        set_limit, get_limit = 1.5 * r["encode_kept"] + 100, 1.5 * r["decode_kept"] + 100
        bare_set, bare_get = 1.5 * r["encode"] + 100, 1.5 * r["decode"] + 100
        marks = []
        if r["set"] > set_limit:
            missed.append(f"{name} set")
            marks.append("set over")
        if r["get"] > get_limit:
            missed.append(f"{name} get")
            marks.append("get over")
        if name == "1 KiB ASCII":
            for op in ("set", "get"):
                if r[op] * 2 > r["ct_" + op]:
                    missed.append(f"{name} {op} vs cachetools")
                    marks.append(f"{op} < 2x cachetools")
        bare = [op for op, t, lim in (("set", r["set"], bare_set), ("get", r["get"], bare_get)) if t > lim]
        print(f"{name:17}{r['set']:7.0f}{r['encode_kept']:8.0f}{set_limit:7.0f}{f'({bare_set:.0f})':>9}"
              f"{r['get']:7.0f}{r['decode_kept']:8.0f}{get_limit:7.0f}{f'({bare_get:.0f})':>9}"
              f"{r['ct_set']:8.0f}{r['ct_get']:8.0f}   {', '.join(marks) or 'ok'}"
              + (f"; over the bare loop: {', '.join(bare)}" if bare else ""))
    r = sizes["1 KiB ASCII"]
    print(f"1 KiB ASCII against cachetools: set {r['ct_set'] / r['set']:.2f}x, get {r['ct_get'] / r['get']:.2f}x faster "
          "(target >= 2.00)")
    print("target: 30-byte operations within 2x cachetools and 5x past aiocache; 1 KiB ASCII set and get 2x past "
          "cachetools; sized set/get within 1.5x str.encode()/bytes.decode() + 100 ns: "
          + ("PASS" if not missed else f"MISS ({', '.join(missed)})"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
