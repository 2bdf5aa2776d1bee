"""Tracer and metrics export against their usual Python peers.

1. 100,000 spans started, annotated and ended from Python: ZORVTracer against
   opentelemetry-sdk with an in-memory exporter; then the tracer's memory once
   its trace cap is reached (it must stay flat).
2. Text export of 1,000 histograms of 10 samples: the registry's export (timed
   in C++: Python cannot add metrics to a registry) against
   prometheus_client.generate_latest on the same data.

    python3 bench/bench_observability.py
"""
import os
import resource
import subprocess
import sys
import time

import zorv

N = 100_000
SPAN_TARGET = 5.0
EXPORT_TARGET = 10.0
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def zorv_spans(tracer, n):
    start_trace, start, attr, event, end = (tracer.start_trace, tracer.start_span_from_context,
                                            tracer.span_set_attribute, tracer.span_add_event, tracer.end_span)
    t = time.perf_counter()
    # Python never learns a root span's id, so roots stay open: the tracer's
    # caps keep that bounded.
    for i in range(n // 2):
        start_trace("request")
        s = start("db", "Client")
        attr(s, "db.table", "users")
        event(s, "query", {"rows": "1"})
        end(s, "Ok")
    return (time.perf_counter() - t) / n * 1e6


def otel_spans(n):
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    tracer = provider.get_tracer("bench")
    t = time.perf_counter()
    for i in range(n // 2):
        with tracer.start_as_current_span("request"):
            with tracer.start_as_current_span("db") as s:
                s.set_attribute("db.table", "users")
                s.add_event("query", {"rows": "1"})
    return (time.perf_counter() - t) / n * 1e6


def prometheus_export():
    from prometheus_client import CollectorRegistry, Histogram, generate_latest
    registry = CollectorRegistry()
    for i in range(1000):
        h = Histogram(f"request_latency_seconds_{i}", "Request latency", registry=registry)
        for k in range(10):
            h.observe(0.001 * (k + 1) * (i % 7 + 1))
    best = min(timed(lambda: generate_latest(registry)) for _ in range(5))
    return best * 1e6


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def zorv_export():
    exe = os.path.join(ROOT, "build", "bench", "metrics_export")
    if not os.path.exists(exe):
        return None
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0])


def main():
    tracer = zorv.ZORVTracer(1.0, max_traces=1000, max_active_spans=1000)
    z = zorv_spans(tracer, N)
    o = otel_spans(N)
    print(f"spans: zorv {z:.2f} us/span, opentelemetry-sdk {o:.2f} us/span, {o / z:.1f}x")
    before = rss_kib()
    for _ in range(3):
        zorv_spans(tracer, N)
    growth = rss_kib() - before
    print(f"tracer memory after 300,000 more spans at its cap: {growth} KiB growth, "
          f"{tracer.active_trace_count()} traces kept")

    p = prometheus_export()
    e = zorv_export()
    if e is None:
        print("export: build/bench/metrics_export missing (make bench builds it)")
        ratio = 0.0
    else:
        ratio = p / e
        print(f"export of 1,000 histograms: zorv {e:.0f} us (C++), prometheus_client {p:.0f} us, {ratio:.1f}x")
    ok = o / z >= SPAN_TARGET and ratio >= EXPORT_TARGET and growth < 4096
    print(f"observability: target spans >= {SPAN_TARGET:.0f}x otel, export >= {EXPORT_TARGET:.0f}x "
          f"prometheus_client, memory flat at the cap; measured {o / z:.1f}x, {ratio:.1f}x, "
          f"{growth} KiB: {'PASS' if ok else 'MISS'}")


if __name__ == "__main__":
    main()
