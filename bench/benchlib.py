"""What the benchmark scripts share: the bench build, loopback servers, child CPU."""
import os
import shutil
import resource
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("ZORV_BENCH_BUILD") or os.path.join("build", "bench"))


def build_target(target):
    """Builds one target of the bench build tree, configured with the
    interpreter running the benchmark (its nanobind, its headers)."""
    for cmd in (["cmake", "-S", ROOT, "-B", BUILD, "-DZORV_BUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release",
                 f"-DPython_EXECUTABLE={sys.executable}"],
                ["cmake", "--build", BUILD, "-j", os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "3"),
                 "--target", target]):
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            sys.exit(f"{done.stdout}\n{' '.join(cmd)}: exit status {done.returncode}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def child_cpu():
    """CPU seconds of the children waited for so far."""
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def start_redis(port, workdir, prefix=()):
    """A redis-server on loopback, without persistence; `prefix` wraps the command (taskset)."""
    proc = subprocess.Popen(
        [*prefix, "redis-server", "--bind", "127.0.0.1", "--port", str(port), "--save", "", "--appendonly", "no",
         "--dir", workdir, "--logfile", os.path.join(workdir, "redis.log")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if subprocess.run(["redis-cli", "-p", str(port), "ping"], capture_output=True).stdout.strip() == b"PONG":
            return proc
        time.sleep(0.025)
    proc.kill()
    sys.exit("redis-server did not start")


def best_of(n, fn):
    """The shortest of `n` timed calls of `fn`, in seconds."""
    best = float("inf")
    for _ in range(n):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def require_redis():
    """redis-py (installed when missing) and the Redis server tools, or exit."""
    try:
        import redis  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "redis"], check=True)
    for tool in ("redis-server", "redis-benchmark", "redis-cli"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (apt-get install redis-server)")


def median_spread(values):
    """Median of `values` and their spread (max - min) as a fraction of the median."""
    import statistics
    m = statistics.median(values)
    return m, ((max(values) - min(values)) / m if m else 0.0)


def spread_text(values, fmt="{:.2f}"):
    """'median M (min..max, spread S%)' for printing beside a verdict."""
    m, s = median_spread(values)
    return f"median {fmt.format(m)} ({fmt.format(min(values))}..{fmt.format(max(values))}, spread {s * 100:.0f}%)"
