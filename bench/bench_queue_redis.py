"""The Redis queue at concurrency 1 against redis-benchmark and redis-py, on
one redis-server started here.

10,000 messages of 1 KiB sent one by one (zorv: RPUSH of the message JSON),
then received one by one (zorv: BLMOVE into the consumer's processing list;
also with each message acked, LREM); zorv also gives batches of ten back to
the head of the queue (hand_back, one script call per batch). redis-benchmark runs RPUSH and LPOP
with 1 KiB values, and again with values as long as zorv's elements (the
JSON form writes each payload byte as a number, about 4 KiB); redis-py runs
RPUSH and BLMOVE with the same JSON elements, encoding and decoding them.
Client CPU per message is read from the children's resource usage.
Targets: zorv within 1.3x of redis-benchmark (1 KiB values), at least 2x
faster than redis-py, and no more client CPU per message than
redis-benchmark.

Then a consumer holding 10,000 and 40,000 messages of 1 KiB hands back the
older half while it keeps the newer half (best of 2): the time of the
hand_back and its longest single server call, from the server's SLOWLOG.
Target: every call of it under 50 ms at 40,000 held, and the hand_back's
time growing at most 6x from 10,000 to 40,000 held (4x is linear, 16x the
square).

    python3 bench/bench_queue_redis.py [-n MESSAGES]
"""
import argparse
import json
import os
import re
import subprocess
import tempfile
import time
import uuid

from benchlib import BUILD, build_target, child_cpu, free_port, require_redis, start_redis


def redis_benchmark(port, n, size):
    cpu = child_cpu()
    out = subprocess.run(["redis-benchmark", "-p", str(port), "-c", "1", "-n", str(n), "-d", str(size),
                          "-t", "rpush,lpop", "-q"], capture_output=True, text=True, check=True).stdout
    cpu = child_cpu() - cpu
    us = {}
    for line in out.replace("\r", "\n").splitlines():
        m = re.match(r"\s*(RPUSH|LPOP): ([\d.]+) requests per second", line)
        if m:
            us[m.group(1)] = 1e6 / float(m.group(2))
    return us["RPUSH"], us["LPOP"], cpu / (2 * n) * 1e6


def zorv(port, n):
    env = dict(os.environ, ZORV_BENCH_REDIS_URL=f"redis://127.0.0.1:{port}")
    cpu = child_cpu()
    out = subprocess.run([os.path.join(BUILD, "queue_redis"), str(n)], env=env, capture_output=True, text=True,
                         check=True).stdout
    cpu = child_cpu() - cpu
    d = json.loads(out.strip().splitlines()[-1])
    # Per message three sends, two receives, a receive with its ack, and a
    # tenth of a hand_back: 7.1 requests.
    return d["send_us"], d["receive_us"], d["receive_ack_us"], cpu / (7.1 * n) * 1e6, d["hand_back_us"]


def older_half(port, held):
    env = dict(os.environ, ZORV_BENCH_REDIS_URL=f"redis://127.0.0.1:{port}")
    out = subprocess.run([os.path.join(BUILD, "queue_redis"), "--older-half", str(held)], env=env,
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


HELD = (10000, 40000)


def element():
    return json.dumps({"id": str(uuid.uuid4()), "payload": [120] * 1024, "headers": {},
                       "timestamp": {"secs_since_epoch": int(time.time()), "nanos_since_epoch": 1},
                       "retry_count": 0, "max_retries": 3}, separators=(",", ":"))


def redis_py(port, n):
    import redis
    r = redis.Redis(host="127.0.0.1", port=port)
    r.delete("py-bench", "py-bench:processing")
    t0 = time.perf_counter()
    for _ in range(n):
        r.rpush("py-bench", element())
    send = (time.perf_counter() - t0) / n * 1e6
    t0 = time.perf_counter()
    for _ in range(n):
        json.loads(r.blmove("py-bench", "py-bench:processing", 5.0, "LEFT", "RIGHT"))
    recv = (time.perf_counter() - t0) / n * 1e6
    r.delete("py-bench", "py-bench:processing")
    r.close()
    return send, recv


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=10000, help="messages")
    args = ap.parse_args()
    require_redis()
    build_target("queue_redis")
    size = len(element())

    port = free_port()
    with tempfile.TemporaryDirectory() as workdir:
        server = start_redis(port, workdir)
        try:
            # Alternating rounds, best of each, so that a busy moment of the
            # machine does not land on one side only.
            rb, rb_big, z, py = [], [], [], []
            for _ in range(3):
                rb.append(redis_benchmark(port, args.n, 1024))
                z.append(zorv(port, args.n))
                rb_big.append(redis_benchmark(port, args.n, size))
            py.append(redis_py(port, args.n))
            held = {h: [older_half(port, h) for _ in range(2)] for h in HELD}
        finally:
            server.terminate()
            server.wait()
    best = lambda rows, i: min(r[i] for r in rows)  # noqa: E731
    lim_push, lim_pop, lim_cpu = best(rb, 0), best(rb, 1), best(rb, 2)
    big_push, big_pop = best(rb_big, 0), best(rb_big, 1)
    z_send, z_recv, z_recv_ack, z_cpu, z_back = best(z, 0), best(z, 1), best(z, 2), best(z, 3), best(z, 4)
    p_send, p_recv = best(py, 0), best(py, 1)

    print(f"{args.n} messages at concurrency 1 over loopback, microseconds per message (best of 3)")
    print(f"zorv elements are {size} bytes of JSON for a 1 KiB payload")
    print(f"{'':28}{'send':>10}{'receive':>10}")
    print(f"{'redis-benchmark 1 KiB':28}{lim_push:10.2f}{lim_pop:10.2f}   (RPUSH, LPOP)")
    print(f"{f'redis-benchmark {size} B':28}{big_push:10.2f}{big_pop:10.2f}   (RPUSH, LPOP)")
    print(f"{'zorv':28}{z_send:10.2f}{z_recv:10.2f}   (receive with ack: {z_recv_ack:.2f})")
    print(f"{'redis-py':28}{p_send:10.2f}{p_recv:10.2f}")
    print(f"zorv hand_back of ten received messages: {z_back:.2f} us per batch")
    r_send, r_recv = z_send / lim_push, z_recv / lim_pop
    print(f"zorv/redis-benchmark 1 KiB: send {r_send:.2f}x receive {r_recv:.2f}x; "
          f"same size: send {z_send / big_push:.2f}x receive {z_recv / big_pop:.2f}x")
    print(f"redis-py/zorv: send {p_send / z_send:.2f}x receive {p_recv / z_recv:.2f}x")
    print(f"client CPU per request: zorv {z_cpu:.2f} us, redis-benchmark {lim_cpu:.2f} us")
    ok = r_send <= 1.3 and r_recv <= 1.3 and p_send / z_send >= 2 and p_recv / z_recv >= 2 and z_cpu <= lim_cpu

    print("hand_back of the older half while the newer half stays held (best of 2):")
    back = {}
    for h in HELD:
        runs = held[h]
        failed = [r["error"] for r in runs if r["error"]]
        back[h] = (min(r["seconds"] for r in runs), min(r["longest_ms"] for r in runs), not failed)
        print(f"  {h:6} held: {back[h][0]:8.3f} s in all, longest server call {back[h][1]:9.1f} ms"
              + (f"   FAILED: {failed[0]}" if failed else ""))
    growth = back[HELD[1]][0] / back[HELD[0]][0]
    print(f"  time from {HELD[0]} to {HELD[1]} held: {growth:.1f}x")
    held_ok = all(b[2] for b in back.values()) and back[HELD[1]][1] < 50 and growth <= 6
    print("target: zorv <= 1.3x redis-benchmark (1 KiB), >= 2x redis-py, client CPU <= redis-benchmark's; "
          f"hand_back of the older half: every call < 50 ms at {HELD[1]} held, time <= 6x from {HELD[0]} "
          f"(peers {'met' if ok else 'missed'}, hand_back {'met' if held_ok else 'missed'}): "
          f"{'PASS' if ok and held_ok else 'MISS'}")


if __name__ == "__main__":
    main()
