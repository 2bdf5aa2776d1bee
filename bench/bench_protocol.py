"""ZORVProtocolManager.send_message against the same work in Python.

Both sides frame a 1 KiB payload for a target, count the frame text's size
without writing the payload out (its bytes are digits and commas, so the size
is arithmetic), and return the reply JSON as bytes. Figures are microseconds
per call, best of several passes of 100,000 calls.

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
SOURCE = "protocol_manager"
UNDER_10 = bytes(range(10))
UNDER_100 = bytes(range(100))


def payload_size(data):
    """Length of the payload's JSON array text: each byte in decimal, commas, brackets."""
    if not data:
        return 2
    digits = len(data) + len(data.translate(None, UNDER_10)) + len(data.translate(None, UNDER_100))
    return 2 + len(data) - 1 + digits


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
    dumps = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False).encode  # built once, as a user would

    def send(target, data):
        nonlocal seq, sent
        now = time.time_ns() // 1_000_000
        head = dumps({"frame_type": "Data", "sequence_number": seq, "length": len(data), "timestamp": now,
                      "flags": 0})
        # {"header":H,"payload":P,"source_id":S,"target_id":T}, measured as ours is
        sent += (10 + len(head) + 11 + payload_size(data) + 13 + len(dumps(SOURCE).encode())
                 + 13 + len(dumps(target).encode()) + 1)
        reply = {"success": True, "sequence_number": seq, "target_id": target, "response_data": TEXT,
                 "timestamp": now}
        seq += 1
        return dumps(reply).encode()

    def run():
        t = time.perf_counter()
        for _ in range(N):
            send(TARGET, PAYLOAD)
        return time.perf_counter() - t
    return best(run)


def check_frame_size():
    """The arithmetic size is the written frame's size."""
    for data in (b"", bytes(range(256)), PAYLOAD):
        frame = {"header": {"frame_type": "Data", "sequence_number": 7, "length": len(data), "timestamp": 1,
                            "flags": 0}, "payload": list(data), "source_id": SOURCE, "target_id": TARGET}
        head = json.dumps(frame["header"], separators=(",", ":"))
        size = (10 + len(head) + 11 + payload_size(data) + 13 + len(json.dumps(SOURCE)) + 13 + len(json.dumps(TARGET))
                + 1)
        assert size == len(json.dumps(frame, separators=(",", ":"))), (size, data[:8])


def main():
    check_frame_size()
    z = bench_zorv()
    p = bench_python()
    ratio = p / z
    print(f"send_message 1 KiB: zorv {z:.2f} us/call, json.dumps {p:.2f} us/call, {ratio:.1f}x")
    verdict = "PASS" if ratio >= TARGET_X else "MISS"
    print(f"protocol send_message: target >= {TARGET_X:.0f}x json.dumps, measured {ratio:.1f}x: {verdict}")


if __name__ == "__main__":
    main()
