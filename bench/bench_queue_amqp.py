"""The AMQP queue against pika, on one RabbitMQ broker started here
(scripts/rabbitmq.sh).

Messages of 1 KiB, persistent, published with publisher confirms, then
consumed with one ack per message, two ways, each against pika doing the same:
- a batch: zorv's send_batch (its confirms pipelined) against pika's
  SelectConnection publishing every message before the confirms come back;
- one message at a time: zorv's send waiting for each confirm against pika's
  BlockingConnection in confirm mode (basic_publish waits for each confirm),
  a tenth as many messages on both sides (the broker confirms once the
  message is on disk), scaled to the batch's count.
Both sides consume with basic_ack each. Both clients are held by the
broker's persistence and confirms (a few thousand messages a second in a
batch, one disk write per message one at a time), so the fair bound is that
limit, not the other client: the broker-bound rate is the faster client's in
each mode. Target: zorv within 10% of it (publish and consume), for the
batch and one at a time; zorv/pika is a figure without a verdict.

    python3 bench/bench_queue_amqp.py [-n MESSAGES]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings

from benchlib import BUILD, ROOT, build_target
SCRIPT = os.path.join(ROOT, "scripts", "rabbitmq.sh")
BODY = b"x" * 1024
TARGET = 0.9  # of the broker-bound rate
ROUNDS = 2


def zorv(url, n):
    env = dict(os.environ, ZORV_BENCH_AMQP_URL=url)
    out = subprocess.run([os.path.join(BUILD, "queue_amqp"), str(n)], env=env, capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out)


def pika_batch_publish(url, queue, n):
    """Every message published, then every confirm awaited: seconds."""
    import pika
    acked = bytearray(n + 1)
    state = {"count": 0, "floor": 0, "t": 0.0, "elapsed": None, "error": None}

    def on_confirm(frame):
        method = frame.method
        if not isinstance(method, pika.spec.Basic.Ack):
            state["error"] = f"broker refused a message: {method}"
            conn.close()
            return
        tags = range(state["floor"] + 1, method.delivery_tag + 1) if method.multiple else (method.delivery_tag,)
        for tag in tags:
            if not acked[tag]:
                acked[tag] = 1
                state["count"] += 1
        if method.multiple:
            state["floor"] = max(state["floor"], method.delivery_tag)
        if state["count"] == n and state["elapsed"] is None:
            state["elapsed"] = time.perf_counter() - state["t"]
            conn.close()

    def publish(ch):
        props = pika.BasicProperties(delivery_mode=2)
        state["t"] = time.perf_counter()
        for _ in range(n):
            ch.basic_publish("", queue, BODY, props)

    def on_channel(ch):
        ch.confirm_delivery(on_confirm, callback=lambda _frame: publish(ch))

    conn = pika.SelectConnection(pika.URLParameters(url), on_open_callback=lambda c: c.channel(
        on_open_callback=on_channel), on_close_callback=lambda *_: conn.ioloop.stop())
    conn.ioloop.start()
    if state["elapsed"] is None:
        sys.exit(state["error"] or "pika: the batch was not confirmed")
    return state["elapsed"]


def pika_consume(ch, queue, n):
    ch.basic_qos(prefetch_count=256)
    t = time.perf_counter()
    got = 0
    for method, _props, _body in ch.consume(queue):
        ch.basic_ack(method.delivery_tag)
        got += 1
        if got == n:
            break
    ch.cancel()
    return time.perf_counter() - t


def pika_run(url, n):
    """(batch publish, batch consume, single publish, single consume) in seconds, singles scaled to n."""
    import pika
    warnings.simplefilter("ignore", DeprecationWarning)
    conn = pika.BlockingConnection(pika.URLParameters(url))
    ch = conn.channel()
    queue = f"pika-bench-{os.getpid()}"
    ch.queue_declare(queue, durable=True)
    batch_publish = pika_batch_publish(url, queue, n)
    batch_consume = pika_consume(ch, queue, n)

    m = max(1, n // 10)
    ch.confirm_delivery()
    props = pika.BasicProperties(delivery_mode=2)
    t = time.perf_counter()
    for _ in range(m):
        ch.basic_publish("", queue, BODY, props)
    single_publish = (time.perf_counter() - t) * n / m
    single_consume = pika_consume(ch, queue, m) * n / m
    ch.queue_delete(queue)
    conn.close()
    return batch_publish, batch_consume, single_publish, single_consume


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=10000)
    args = ap.parse_args()
    build_target("queue_amqp")
    workdir = tempfile.mkdtemp(prefix="zorv-bench-amqp.")
    try:
        url = subprocess.run(["bash", SCRIPT, "start", workdir], check=True, capture_output=True, text=True,
                             env=dict(os.environ, PYTHON=sys.executable)).stdout.strip()
        # Alternating rounds, the best phase of each client: the broker's disk
        # is shared with the machine's other work, so a slow spell lands on
        # both clients rather than on whichever ran during it.
        zs, ps = [], []
        for _ in range(ROUNDS):
            zs.append(zorv(url, args.n))
            ps.append(pika_run(url, args.n))
        z = {k: min(r[k] for r in zs) for k in zs[0]}
        p = tuple(min(phase) for phase in zip(*ps))
    finally:
        subprocess.run(["bash", SCRIPT, "stop", workdir], check=False)
        subprocess.run(["rm", "-rf", workdir], check=False)
    n = args.n
    pb, pc, ps, psc = p
    print(f"{n} x 1 KiB, persistent, publisher confirms, one ack per message (one at a time: {max(1, n // 10)}, "
          f"scaled to {n}); best phase of {ROUNDS} alternating rounds")
    print(f"zorv send_batch:           publish {z['batch_publish_s']:.3f} s, consume {z['batch_consume_s']:.3f} s")
    print(f"pika SelectConnection:     publish {pb:.3f} s, consume {pc:.3f} s")
    print(f"zorv send:                 publish {z['single_publish_s']:.3f} s, consume {z['single_consume_s']:.3f} s")
    print(f"pika BlockingConnection:   publish {ps:.3f} s, consume {psc:.3f} s")
    rates = {"batch": (n / (z["batch_publish_s"] + z["batch_consume_s"]), n / (pb + pc)),
             "one at a time": (n / (z["single_publish_s"] + z["single_consume_s"]), n / (ps + psc))}
    worst = 1.0
    for mode, (zr, pr) in rates.items():
        limit = max(zr, pr)
        worst = min(worst, zr / limit)
        print(f"throughput {mode}: zorv {zr:.0f} msg/s, pika {pr:.0f} msg/s (zorv/pika {zr / pr:.2f}x); "
              f"broker-bound rate {limit:.0f} msg/s, zorv at {zr / limit:.0%} of it")
    verdict = "PASS" if worst >= TARGET else "MISS"
    print(f"target: zorv publish+consume within 10% of the broker-bound rate (the faster client's), batch and "
          f"one at a time; worst {worst:.0%}: {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
