"""ZORVProtocolManager.send_message against the same frame and reply built
with json.dumps in Python.

Both sides frame a 1 KiB payload for a target, measure the frame text, and
return the reply JSON as bytes. Figures are microseconds per call, best of
several passes of 100,000 calls.

    python3 bench/bench_protocol.py
"""
import json
import os
import time

import zorv

N = 100_000
PASSES = 3
TARGET = "billing-service"
PAYLOAD = os.urandom(1024)
TEXT = list(b"Message framed and counted; not transmitted")
TARGET_X = 3.0


def best(run):
    return min(run() for _ in range(PASSES)) / N * 1e6


def bench_zorv():
    m = zorv.ZORVProtocolManager()
    send = m.send_message

    def run():
        t = time.perf_counter()
        for _ in range(N):
            send(TARGET, PAYLOAD)
        return time.perf_counter() - t
    return best(run)


def bench_python():
    seq = 0
    sent = 0
    dumps = json.dumps

    def send(target, data):
        nonlocal seq, sent
        now = time.time_ns() // 1_000_000
        frame = {"header": {"frame_type": "Data", "sequence_number": seq, "length": len(data),
                            "timestamp": now, "flags": 0},
                 "payload": list(data), "source_id": "protocol_manager", "target_id": target}
        sent += len(dumps(frame, separators=(",", ":"), ensure_ascii=False))
        reply = {"success": True, "sequence_number": seq, "target_id": target, "response_data": TEXT,
                 "timestamp": now}
        seq += 1
        return dumps(reply, separators=(",", ":"), ensure_ascii=False).encode()

    def run():
        t = time.perf_counter()
        for _ in range(N):
            send(TARGET, PAYLOAD)
        return time.perf_counter() - t
    return best(run)


def main():
    z = bench_zorv()
    p = bench_python()
    ratio = p / z
    print(f"send_message 1 KiB: zorv {z:.2f} us/call, json.dumps {p:.2f} us/call, {ratio:.1f}x")
    verdict = "PASS" if ratio >= TARGET_X else "MISS"
    print(f"protocol send_message: target >= {TARGET_X:.0f}x json.dumps, measured {ratio:.1f}x: {verdict}")


if __name__ == "__main__":
    main()
