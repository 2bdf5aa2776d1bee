"""The framework's logger against Python's: lines per second from the first
call until every line is on disk, at 1 and 8 threads, for the zorv logger
(driven from C++: Python cannot reach its enqueue, ZORVLogger has no logging
method), stdlib logging with a RotatingFileHandler, and loguru for reference;
plus each zorv caller's own time per call and the zorv writer's cost per
batch. Prints, last, the targets with PASS or MISS.

    python3 bench/bench_logger.py [-n LINES] [--rounds N]
"""
import argparse
import logging
import logging.handlers
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import BUILD, build_target
ENQUEUE_TARGET_NS = 100.0
SPEEDUP_TARGET = 30.0
MESSAGE = "module=payments phase=start error=connection refused"
MAX_BYTES = 10 * 1024 * 1024  # zorv's default rotation size


def zorv_figures(rounds):
    out = subprocess.run([os.path.join(BUILD, "logger_bench"), str(rounds)], capture_output=True, text=True,
                         check=True).stdout
    enqueue, lines, spreads, batch = {}, {}, {}, None
    for row in out.splitlines():
        m = re.match(r"batch lines=1 ns=([\d.]+) spread=([\d.]+)", row)
        if m:
            batch = (float(m.group(1)), float(m.group(2)))
        m = re.match(r"enqueue threads=(\d+) ns=([\d.]+) cpu_ns=([\d.]+) spread=([\d.]+)", row)
        if m:
            enqueue[int(m.group(1))] = (float(m.group(2)), float(m.group(3)))
            spreads[int(m.group(1))] = float(m.group(4))
        m = re.match(r"end_to_end threads=(\d+) format=text lines_per_s=([\d.]+)", row)
        if m:
            lines[int(m.group(1))] = float(m.group(2))
    return enqueue, lines, spreads, batch


def in_threads(threads, total, log):
    per = total // threads

    def work():
        for _ in range(per):
            log(MESSAGE)

    pool = [threading.Thread(target=work) for _ in range(threads)]
    t0 = time.perf_counter()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return t0


def stdlib_lines_per_s(threads, total):
    with tempfile.TemporaryDirectory() as d:
        handler = logging.handlers.RotatingFileHandler(os.path.join(d, "py.log"), maxBytes=MAX_BYTES, backupCount=5)
        handler.setFormatter(logging.Formatter("%(created).3fZ [%(levelname)s] %(name)s - \"%(message)s\""))
        logger = logging.getLogger(f"ZORV.Lifecycle.{threads}")
        logger.propagate = False
        logger.setLevel(logging.INFO)
        logger.addHandler(handler)
        t0 = in_threads(threads, total, logger.info)
        handler.close()  # unbuffered writes; close flushes the rest
        s = time.perf_counter() - t0
        logger.removeHandler(handler)
    return total / s


def loguru_lines_per_s(threads, total):
    from loguru import logger
    with tempfile.TemporaryDirectory() as d:
        logger.remove()
        sink = logger.add(os.path.join(d, "lg.log"), rotation=MAX_BYTES, format="{time} [{level}] {name} - {message}",
                          enqueue=False)
        t0 = in_threads(threads, total, logger.info)
        logger.remove(sink)
        s = time.perf_counter() - t0
    return total / s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=30000, help="lines per Python run")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    try:
        import loguru  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "loguru"])
    try:
        import loguru  # noqa: F401,F811
        have_loguru = True
    except ImportError:
        have_loguru = False
    build_target("logger_bench")

    enqueue, zorv_lines, spreads, batch = zorv_figures(args.rounds)
    print(f"lines per second until on disk, text lines, rotating at {MAX_BYTES >> 20} MiB; median of {args.rounds} rounds")
    print("zorv: driven from C++ (Python cannot reach the logger's enqueue: ZORVLogger has no logging method)")
    print(f"{'threads':8}{'zorv':>12}{'stdlib':>12}{'loguru':>12}{'zorv/stdlib':>13}")
    ratios = {}
    for threads in (1, 8):
        std = statistics.median(stdlib_lines_per_s(threads, args.n) for _ in range(args.rounds))
        lg = statistics.median(loguru_lines_per_s(threads, args.n) for _ in range(args.rounds)) if have_loguru else 0
        ratios[threads] = zorv_lines[threads] / std
        print(f"{threads:<8}{zorv_lines[threads]:12.0f}{std:12.0f}{lg:12.0f}{ratios[threads]:12.1f}x")
    for threads, (wall, cpu) in sorted(enqueue.items()):
        print(f"zorv enqueue, {threads} thread(s): {wall:.1f} ns per call per thread (CPU {cpu:.1f} ns), median of "
              f"{args.rounds} rounds, spread (max - min) / median {spreads[threads]:.0%}")
    print(f"zorv flush of one line (on the caller's thread; open, lock, checks, write, close, "
          f"one line formatted): "
          f"{batch[0] / 1000:.1f} us, median of {args.rounds} rounds, spread {batch[1]:.0%}")
    load = os.getloadavg()[0]
    ok = all(w <= ENQUEUE_TARGET_NS for w, _ in enqueue.values()) and all(r >= SPEEDUP_TARGET for r in ratios.values())
    print(f"logger (C++; Python cannot reach its enqueue): enqueue per call per thread "
          f"{enqueue[1][0]:.0f} ns at 1 thread, {enqueue[8][0]:.0f} ns at 8 (medians of {args.rounds}, spread "
          f"{spreads[1]:.0%} and {spreads[8]:.0%}; target <= {ENQUEUE_TARGET_NS:.0f} ns); "
          f"end to end {ratios[1]:.0f}x and {ratios[8]:.0f}x stdlib logging with RotatingFileHandler "
          f"(target >= {SPEEDUP_TARGET:.0f}x); load average {load:.1f} on {os.cpu_count()} CPUs: "
          f"{'PASS' if ok else 'MISS'}")


if __name__ == "__main__":
    main()
