"""The AMQP queue against pika's BlockingConnection, on one RabbitMQ broker
started here (scripts/rabbitmq.sh).

10,000 messages of 1 KiB, persistent, published with publisher confirms, then
consumed with one ack per message. zorv publishes them with one send_batch
(its confirms pipelined) and 1,000 more with one send each (scaled to
10,000); pika publishes
one by one on a channel in confirm mode (BlockingConnection waits for each
confirm) and consumes with basic_ack each. Target: zorv (send_batch, then
receive and ack) at least 2x pika's throughput.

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


def zorv(url, n):
    env = dict(os.environ, ZORV_BENCH_AMQP_URL=url)
    out = subprocess.run([os.path.join(BUILD, "queue_amqp"), str(n)], env=env, capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out)


def pika_run(url, n):
    import pika
    warnings.simplefilter("ignore", DeprecationWarning)
    conn = pika.BlockingConnection(pika.URLParameters(url))
    ch = conn.channel()
    queue = f"pika-bench-{os.getpid()}"
    ch.queue_declare(queue, durable=True)
    ch.confirm_delivery()
    body = b"x" * 1024
    props = pika.BasicProperties(delivery_mode=2)
    t = time.perf_counter()
    for _ in range(n):
        ch.basic_publish("", queue, body, props)
    publish = time.perf_counter() - t
    ch.basic_qos(prefetch_count=256)
    t = time.perf_counter()
    got = 0
    for method, _props, _body in ch.consume(queue):
        ch.basic_ack(method.delivery_tag)
        got += 1
        if got == n:
            break
    ch.cancel()
    consume = time.perf_counter() - t
    ch.queue_delete(queue)
    conn.close()
    return publish, consume


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=10000)
    args = ap.parse_args()
    build_target("queue_amqp")
    workdir = tempfile.mkdtemp(prefix="zorv-bench-amqp.")
    try:
        url = subprocess.run(["bash", SCRIPT, "start", workdir], check=True, capture_output=True,
                             text=True).stdout.strip()
        z = zorv(url, args.n)
        p_pub, p_con = pika_run(url, args.n)
    finally:
        subprocess.run(["bash", SCRIPT, "stop", workdir], check=False)
        subprocess.run(["rm", "-rf", workdir], check=False)
    n = args.n
    print(f"{n} x 1 KiB, persistent, publisher confirms, one ack per message")
    print(f"zorv send_batch: publish {z['batch_publish_s']:.3f} s, consume {z['batch_consume_s']:.3f} s")
    print(f"zorv send:       publish {z['single_publish_s']:.3f} s, consume {z['single_consume_s']:.3f} s")
    print(f"pika blocking:   publish {p_pub:.3f} s, consume {p_con:.3f} s")
    zorv_rate = n / (z["batch_publish_s"] + z["batch_consume_s"])
    zorv_single_rate = n / (z["single_publish_s"] + z["single_consume_s"])
    pika_rate = n / (p_pub + p_con)
    print(f"throughput: zorv {zorv_rate:.0f} msg/s (one send each: {zorv_single_rate:.0f}), pika {pika_rate:.0f} msg/s")
    ratio = zorv_rate / pika_rate
    verdict = "PASS" if ratio >= 2 else "MISS"
    print(f"target: zorv publish+consume >= 2x pika BlockingConnection; got {ratio:.1f}x {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
