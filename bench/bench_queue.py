"""The in-process queue against Python's queues and a C++ floor, and the
message JSON form against orjson, all in one run.

- send+receive+ack of 1 KiB messages, 1:1 and 4:4 producers:consumers:
  zorv's in-process queue (C++, bench/queue_memory.cpp), a bare std::mutex +
  std::deque of the same messages (the floor), queue.Queue with threads and
  asyncio.Queue with tasks moving the same 1 KiB byte strings
  (put, get, task_done). The floor is the fair bound, moving the same
  messages between the same threads: target zorv within 3x of it at 1:1 and
  within 2x at 4:4. The Python queues pass references between Python threads
  or tasks, not the same work: their figures carry no verdict. Fairness: the
  longest single send and receive (what the most overtaken caller waited) is
  shown beside the floor's.
- message JSON written and read back with a 1 KiB payload: zorv (C++) against
  orjson.dumps + orjson.loads of the same document. Target: at least 2x.

    python3 bench/bench_queue.py [-n MESSAGES]
"""
import argparse
import asyncio
import json
import os
import queue
import subprocess
import sys
import threading
import time
import uuid

from benchlib import BUILD, build_target
PAYLOAD = b"x" * 1024


def zorv_figures(n):
    out = subprocess.run([os.path.join(BUILD, "queue_memory"), str(n)], capture_output=True, text=True,
                         check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def threaded_queue(producers, consumers, n):
    q = queue.Queue()
    per = n // producers
    total = per * producers
    left = [total]
    lock = threading.Lock()

    def produce():
        for _ in range(per):
            q.put(PAYLOAD)

    def consume():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            q.get()
            q.task_done()

    threads = [threading.Thread(target=produce) for _ in range(producers)]
    threads += [threading.Thread(target=consume) for _ in range(consumers)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return total / (time.perf_counter() - t0)


def asyncio_queue(producers, consumers, n):
    per = n // producers
    total = per * producers

    async def main():
        q = asyncio.Queue()
        shares = [total // consumers + (1 if i < total % consumers else 0) for i in range(consumers)]

        async def produce():
            for i in range(per):
                await q.put(PAYLOAD)
                if i % 64 == 0:
                    await asyncio.sleep(0)

        async def consume(k):
            for _ in range(k):
                await q.get()
                q.task_done()

        t0 = time.perf_counter()
        await asyncio.gather(*[produce() for _ in range(producers)], *[consume(k) for k in shares])
        return total / (time.perf_counter() - t0)

    return asyncio.run(main())


def orjson_round_trip(n):
    import orjson
    doc = {"id": str(uuid.uuid4()), "payload": [i % 256 for i in range(1024)], "headers": {},
           "timestamp": {"secs_since_epoch": int(time.time()), "nanos_since_epoch": 123456789},
           "retry_count": 0, "max_retries": 3}
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(n):
            orjson.loads(orjson.dumps(doc))
        best = min(best, (time.perf_counter() - t0) / n * 1e6)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=200000, help="messages per queue run")
    args = ap.parse_args()
    try:
        import orjson  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "orjson"], check=True)
    build_target("queue_memory")
    figures = zorv_figures(args.n)
    py_n = max(args.n // 4, 1000)

    missed = []
    print(f"send+receive+ack of 1 KiB messages, messages per second ({args.n} per C++ run, {py_n} per Python run)")
    print(f"{'P:C':5}{'zorv':>11}{'p99 send us':>13}{'p99 recv us':>13}{'mutex+deque':>13}{'queue.Queue':>13}"
          f"{'asyncio':>11}{'floor/zorv':>12}{'zorv/Queue':>12}{'zorv/asyncio':>14}"
          f"{'longest wait ms zorv':>22}{'floor':>12}")
    for p, c in ((1, 1), (4, 4)):
        z = next(f for f in figures if f["bench"] == "zorv" and f["producers"] == p)
        floor = next(f for f in figures if f["bench"] == "mutex_deque" and f["producers"] == p)
        tq = max(threaded_queue(p, c, py_n) for _ in range(2))
        aq = max(asyncio_queue(p, c, py_n) for _ in range(2))
        zr = z["msgs_per_sec"]
        r_floor, r_tq, r_aq = floor["msgs_per_sec"] / zr, zr / tq, zr / aq
        if r_floor > (3 if p == 1 else 2):
            missed.append(f"{p}:{c} floor")
        wait = max(z["max_send_us"], z["max_receive_us"]) / 1e3
        floor_wait = max(floor["max_send_us"], floor["max_receive_us"]) / 1e3
        print(f"{p}:{c:<3}{zr:11.0f}{z['p99_send_us']:13.2f}{z['p99_receive_us']:13.2f}"
              f"{floor['msgs_per_sec']:13.0f}{tq:13.0f}{aq:11.0f}{r_floor:11.2f}x{r_tq:11.1f}x{r_aq:13.1f}x"
              f"{wait:22.2f}{floor_wait:12.2f}")

    ours = next(f for f in figures if f["bench"] == "json")["us_per_round_trip"]
    theirs = orjson_round_trip(20000)
    if theirs / ours < 2:
        missed.append("JSON")
    print(f"message JSON write+read, 1 KiB payload: zorv {ours:.2f} us, orjson {theirs:.2f} us, "
          f"orjson/zorv {theirs / ours:.2f}x")
    print("queue.Queue and asyncio.Queue: figures without a verdict (they pass references, not messages)")
    print("target: zorv within 3x of the mutex+deque floor at 1:1 and 2x at 4:4, JSON >= 2x orjson: "
          f"{'MISS (' + ', '.join(missed) + ')' if missed else 'PASS'}")


if __name__ == "__main__":
    main()
