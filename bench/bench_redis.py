"""SET and GET at concurrency 1 over loopback against one redis-server started
here: the zorv Redis backend (C++: Python cannot reach the backend, which has
no Python class), redis-benchmark (the round-trip limit) and, for reference
from Python (one round), redis-py. Median of alternating rounds, with client and server
pinned to different cores and to one core. Prints the time and the client's
CPU time per request of each, and last the targets with PASS or MISS.

    python3 bench/bench_redis.py [-n REQUESTS] [--rounds N]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

from benchlib import BUILD, build_target, child_cpu, free_port, require_redis, start_redis
LATENCY_TARGET = 1.2  # zorv / redis-benchmark, time per request
CPU_TARGET = 1.0      # zorv / redis-benchmark, client CPU per request


def start_server_pinned(port, workdir, core):
    return start_redis(port, workdir, pinned(core, []))


def pinned(core, argv):
    return ["taskset", "-c", str(core), *argv] if core is not None else argv


def redis_benchmark(port, n, core):
    """us per request per command, and client CPU us per request (both commands)."""
    c0 = child_cpu()
    out = subprocess.run(pinned(core, ["redis-benchmark", "-p", str(port), "-c", "1", "-n", str(n),
                                       "-t", "set,get", "-q"]),
                         capture_output=True, text=True, check=True).stdout
    cpu = (child_cpu() - c0) / (2 * n) * 1e6
    res = {}
    for line in out.replace("\r", "\n").splitlines():
        m = re.match(r"\s*(GET|SET): ([\d.]+) requests per second", line)
        if m:
            res[m.group(1).lower()] = 1e6 / float(m.group(2))
    return res, cpu


def zorv_backend(port, n, core):
    out = subprocess.run(pinned(core, [os.path.join(BUILD, "redis_cache"), f"redis://127.0.0.1:{port}", str(n)]),
                         capture_output=True, text=True, check=True).stdout
    res, cpu = {}, []
    for line in out.splitlines():
        m = re.match(r"(\w+) us=([\d.]+) cpu_us=([\d.]+)", line)
        if m:
            res[m.group(1)] = float(m.group(2))
            cpu.append(float(m.group(3)))
    return res, sum(cpu) / len(cpu)


def redis_py(port, n):
    import redis
    r = redis.Redis(host="127.0.0.1", port=port)
    r.set("key", "xxx")
    res = {}
    c0 = time.process_time()
    for cmd, op in (("set", lambda: r.set("key", "xxx")), ("get", lambda: r.get("key"))):
        t0 = time.perf_counter()
        for _ in range(n):
            op()
        res[cmd] = (time.perf_counter() - t0) / n * 1e6
    cpu = (time.process_time() - c0) / (2 * n) * 1e6
    r.close()
    return res, cpu


def placements():
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2 or not shutil.which("taskset"):
        return [("unpinned", None, None)]
    return [("different cores", cores[-1], cores[-2]), ("one core", cores[-1], cores[-1])]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=5000, help="requests per command and tool in each round")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    require_redis()
    build_target("redis_cache")

    print(f"SET/GET at concurrency 1 over loopback: microseconds per request and client CPU microseconds per "
          f"request, median of {args.rounds} alternating rounds of {args.n} requests per command")
    print("zorv: the Redis backend driven from C++ (Python cannot reach it: it has no Python class); "
          "redis-py: from Python, for reference")
    print(f"{'placement':16}{'cmd':5}{'redis-benchmark':>16}{'zorv':>8}{'zorv/rb':>9}{'redis-py':>10}")
    worst_latency, worst_cpu = 0.0, 0.0
    for name, server_core, client_core in placements():
        rb, zv, py = [], [], []
        with tempfile.TemporaryDirectory() as workdir:
            port = free_port()
            server = start_server_pinned(port, workdir, server_core)
            try:
                for r in range(args.rounds):
                    order = [("rb", redis_benchmark), ("zv", zorv_backend)]
                    for tool, fn in (order if r % 2 == 0 else order[::-1]):
                        (rb if tool == "rb" else zv).append(fn(port, args.n, client_core))
                py.append(redis_py(port, args.n))  # a reference only: one round
            finally:
                server.terminate()
                server.wait()

        def med(rows, cmd=None):
            return statistics.median(row[1] if cmd is None else row[0][cmd] for row in rows)

        for cmd in ("set", "get"):
            ratio = med(zv, cmd) / med(rb, cmd)
            worst_latency = max(worst_latency, ratio)
            print(f"{name:16}{cmd.upper():5}{med(rb, cmd):16.2f}{med(zv, cmd):8.2f}{ratio:8.2f}x{med(py, cmd):10.2f}")
        cpu_ratio = med(zv) / med(rb)
        worst_cpu = max(worst_cpu, cpu_ratio)
        print(f"{name:16}{'CPU':5}{med(rb):16.2f}{med(zv):8.2f}{cpu_ratio:8.2f}x{med(py):10.2f}")
    ok = worst_latency <= LATENCY_TARGET and worst_cpu <= CPU_TARGET
    print(f"redis backend (C++; Python cannot reach it) vs redis-benchmark, worst placement: latency "
          f"{worst_latency:.2f}x (target <= {LATENCY_TARGET}x), client CPU per request {worst_cpu:.2f}x "
          f"(target <= {CPU_TARGET}x): {'PASS' if ok else 'MISS'}")


if __name__ == "__main__":
    main()
