"""get and set at concurrency 1 over loopback: the zorv Redis backend (C++),
redis-benchmark (the round-trip limit) and redis-py, against one redis-server
started here. Prints the time per request of each and the ratios.

    python3 bench/bench_redis.py [-n REQUESTS]
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(port, workdir):
    proc = subprocess.Popen(
        ["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--save", "", "--appendonly", "no",
         "--dir", workdir, "--logfile", os.path.join(workdir, "redis.log")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if subprocess.run(["redis-cli", "-p", str(port), "ping"], capture_output=True).stdout.strip() == b"PONG":
            return proc
        time.sleep(0.025)
    proc.kill()
    sys.exit("redis-server did not start")


def build_bench():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DZORV_BUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j3", "--target", "redis_cache"], check=True,
                   stdout=subprocess.DEVNULL)


def redis_benchmark(port, n):
    out = subprocess.run(["redis-benchmark", "-p", str(port), "-c", "1", "-n", str(n), "-t", "get,set", "-q"],
                         capture_output=True, text=True, check=True).stdout
    rates = {}
    for line in out.replace("\r", "\n").splitlines():
        m = re.match(r"\s*(GET|SET): ([\d.]+) requests per second", line)
        if m:
            rates[m.group(1).lower()] = 1e6 / float(m.group(2))
    return rates


def zorv_backend(port):
    env = dict(os.environ, ZORV_BENCH_REDIS_URL=f"redis://127.0.0.1:{port}")
    out = subprocess.run([os.path.join(BUILD, "redis_cache"), "--benchmark_format=json"], env=env,
                         capture_output=True, text=True, check=True).stdout
    polling, blocking = {}, {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        name, arg = b["name"].split("/")[:2]
        (polling if arg == "poll:1" else blocking)[name.replace("BM_Redis", "").lower()] = b["real_time"] * scale
    return polling, blocking


def redis_py(port, n):
    import redis
    r = redis.Redis(host="127.0.0.1", port=port)
    r.set("key", "xxx")
    res = {}
    t0 = time.perf_counter()
    for _ in range(n):
        r.set("key", "xxx")
    res["set"] = (time.perf_counter() - t0) / n * 1e6
    t0 = time.perf_counter()
    for _ in range(n):
        r.get("key")
    res["get"] = (time.perf_counter() - t0) / n * 1e6
    r.close()
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=100000, help="requests per command for redis-benchmark and redis-py")
    args = ap.parse_args()
    try:
        import redis  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "redis"], check=True)
    for tool in ("redis-server", "redis-benchmark", "redis-cli"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (apt-get install redis-server)")
    build_bench()

    port = free_port()
    with tempfile.TemporaryDirectory() as workdir:
        server = start_server(port, workdir)
        try:
            limit = redis_benchmark(port, args.n)
            ours, ours_blocking = zorv_backend(port)
            py = redis_py(port, args.n)
        finally:
            server.terminate()
            server.wait()

    print(f"get/set at concurrency 1 over loopback, microseconds per request ({args.n} requests per tool)")
    print("zorv: the Redis backend with its default reply polling; zorv-block: polling off")
    print(f"{'command':8}{'redis-benchmark':>16}{'zorv':>8}{'zorv-block':>12}{'redis-py':>10}"
          f"{'zorv/limit':>12}{'zorv-block/limit':>18}{'redis-py/zorv':>15}{'redis-py/zorv-block':>21}")
    for cmd in ("get", "set"):
        z, zb, lim, p = ours[cmd], ours_blocking[cmd], limit[cmd], py[cmd]
        print(f"{cmd.upper():8}{lim:16.2f}{z:8.2f}{zb:12.2f}{p:10.2f}"
              f"{z / lim:11.2f}x{zb / lim:17.2f}x{p / z:14.2f}x{p / zb:20.2f}x")


if __name__ == "__main__":
    main()
