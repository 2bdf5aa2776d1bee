"""Issuing and verifying HS256 tokens: zorv's ZORVAuthModule against PyJWT.

Both sign the same claims (sub, exp, iat, roles, permissions) under the same
32+ byte secret; PyJWT is given exp and iat the way a caller of jwt.encode
must compute them. Two token sizes: a typical one (2 roles, 2 permissions,
about 250 bytes) and a large one (1000 permissions, about 30 KB). Each is run
on 1 and on 8 Python threads; figures are tokens per second, the median of
several short rounds (each round times every workload once, so a change in
the machine's load touches them alike), with the spread, and the cores the
process kept busy during the 8-thread runs.

zorv keeps the interpreter lock for a typical token (handing it over costs
more than the work) and releases it for large ones, which therefore run in
parallel; PyJWT holds it throughout. How far 8 threads can scale depends on
how many cores the machine has free: a reference that needs no interpreter
lock at all (SHA-256 of a buffer of each thread's own, which hashlib computes
without the lock) is measured in the same run, and zorv's scaling on large
tokens is judged against it.

    python3 bench/bench_auth.py
"""
import hashlib
import os
import sys
import threading
import time

import jwt

import zorv

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import BUILD, build_target, median_spread  # noqa: E402

SECRET = "bench-secret-0123456789-abcdefghijkl"
PASSES = 5  # rounds
SECONDS = 0.15  # per pass
ROLES = ["admin", "user"]
SIZES = {"typical": ["read:profile", "update:profile"],
         "large": ["read:profile", "update:profile"] + [f"read:resource-{i:04d}" for i in range(998)]}


def testing_module():
    """The test-only module that builds the records Python cannot create,
    built in the bench tree (it is never installed)."""
    build_target("zorv_testing")
    sys.path.insert(0, BUILD)
    import zorv_testing
    return zorv_testing


def make_module(testing):
    # The module's configuration record has no Python constructor.
    config = testing.make_auth_record("config", dict(
        jwt_secret=SECRET, oauth_providers=[], jwt_expiry_secs=3600, session_timeout_secs=1800, enabled=True,
        api_keys_enabled=False, session_auth_enabled=False))
    return zorv.ZORVAuthModule(config)


def workloads(module, perms):
    token = module.generate_test_token("user-42", ROLES, perms)
    assert jwt.decode(token, SECRET, algorithms=["HS256"])["permissions"] == perms

    def zorv_issue():
        return module.generate_test_token("user-42", ROLES, perms)

    def zorv_verify():
        return module.validate_jwt_token(token)

    def pyjwt_issue():
        now = int(time.time())
        return jwt.encode({"sub": "user-42", "exp": now + 3600, "iat": now, "roles": ROLES,
                           "permissions": perms}, SECRET, algorithm="HS256")

    def pyjwt_verify():
        return jwt.decode(token, SECRET, algorithms=["HS256"])

    assert zorv_verify() and pyjwt_verify()["sub"] == "user-42"
    return {("zorv", "issue"): zorv_issue, ("zorv", "verify"): zorv_verify,
            ("PyJWT", "issue"): pyjwt_issue, ("PyJWT", "verify"): pyjwt_verify}


def reference():
    """Work that shares nothing and runs without the interpreter lock."""
    own = threading.local()

    def op():
        if not hasattr(own, "buf"):
            own.buf = bytes(64 * 1024)
        return hashlib.sha256(own.buf).digest()
    return op


def throughput(op, threads):
    """Tokens per second over one pass, and the cores used."""
    counts = [0] * threads
    start = threading.Barrier(threads + 1)
    stop = [False]

    def worker(i):
        start.wait()
        n = 0
        while not stop[0]:
            for _ in range(20):
                op()
            n += 20
        counts[i] = n

    ts = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    start.wait()
    wall, cpu = time.perf_counter(), time.process_time()
    time.sleep(SECONDS)
    stop[0] = True
    for t in ts:
        t.join()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return sum(counts) / wall, cpu / wall


def main():
    module = make_module(testing_module())
    ref = reference()
    jobs = {("reference", "", "", threads): ref for threads in (1, 8)}
    for size, perms in SIZES.items():
        for (lib, op), fn in workloads(module, perms).items():
            for threads in (1, 8):
                jobs[(size, lib, op, threads)] = fn
    samples = {key: [] for key in jobs}
    for _ in range(PASSES):
        for key, fn in jobs.items():
            samples[key].append(throughput(fn, key[3]))
    results = {key: (median_spread([r for r, _ in v])[0], median_spread([c for _, c in v])[0])
               for key, v in samples.items()}
    spread = {key: median_spread([r for r, _ in v])[1] for key, v in samples.items()}

    def ratio(key_a, key_b):
        """Median of the per-round ratios a/b, and their spread."""
        return median_spread([a / b for (a, _), (b, _) in zip(samples[key_a], samples[key_b])])

    ref_scaling, ref_spread = ratio(("reference", "", "", 8), ("reference", "", "", 1))
    print(f"Python {sys.version.split()[0]}, PyJWT {jwt.__version__}, tokens per second "
          f"(median of {PASSES} rounds of {SECONDS}s, spread = (max - min) / median); cores busy on 8 threads")
    print(f"{'':18}{'1 thread':>12}{'spread':>8}{'8 threads':>12}{'spread':>8}{'8t/1t':>8}{'cores':>7}")
    for size in SIZES:
        for lib in ("zorv", "PyJWT"):
            for op in ("issue", "verify"):
                one, _ = results[(size, lib, op, 1)]
                eight, cores = results[(size, lib, op, 8)]
                print(f"{size + ' ' + lib + ' ' + op:18}{one:12,.0f}{spread[(size, lib, op, 1)]:8.0%}"
                      f"{eight:12,.0f}{spread[(size, lib, op, 8)]:8.0%}{eight / one:8.2f}{cores:7.2f}")

    print(f"reference (no interpreter lock, nothing shared) 8t/1t: {ref_scaling:.2f} (spread {ref_spread:.0%})")

    verdicts = []
    want = 0.5 * ref_scaling
    for op in ("issue", "verify"):
        speedup, sp = ratio(("typical", "zorv", op, 1), ("typical", "PyJWT", op, 1))
        scaling, ss = ratio(("large", "zorv", op, 8), ("large", "zorv", op, 1))
        verdicts.append((f"{op}: zorv/PyJWT 1 thread {speedup:.1f}x (>= 5, spread {sp:.0%})", speedup >= 5.0))
        verdicts.append((f"zorv large 8t/1t {scaling:.2f} (> 1 and >= {want:.2f}, half the reference's; spread {ss:.0%})",
                         scaling >= want and scaling > 1.0))
    ok = all(hit for _, hit in verdicts)
    print("target " + "; ".join(text for text, _ in verdicts) + (": PASS" if ok else ": MISS"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
