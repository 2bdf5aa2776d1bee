"""Tracer and metrics export against their usual Python peers.

1. Traces from Python at the tracer's default limits: each trace opens a root
   span, opens a child span under it, sets an attribute, adds an event and
   ends the child. Python never learns a root span's id, so our roots stay
   open (the README's own pattern); opentelemetry-sdk's roots stay open too,
   and its ended children go to an in-memory exporter. Ours is timed in three
   states: below its limits (a fresh tracer), at max_traces (every new trace
   evicts one) and past both max_traces and max_active_spans (every new trace
   also drops an open span). A round is 10,000 traces: below the limits, a
   fresh tracer filled up to max_traces, so that figure covers the tracer's
   whole life below them. Each figure is the best of several rounds after a
   warm-up (the median and spread are printed beside it), the states and
   opentelemetry-sdk taking turns in every round so
   that a change in the machine's load touches them alike; the garbage
   collector is off in every timed round on both sides. Then the tracer's
   memory once past its caps (it must stay flat).
2. Text export of 1,000 histograms of 10 samples: the registry's export (timed
   in C++: Python cannot add metrics to a registry) against
   prometheus_client.generate_latest on the same data.

    python3 bench/bench_observability.py
"""
import gc
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zorv  # noqa: E402
from benchlib import best_of, spread_text  # noqa: E402

MAX_TRACES, MAX_ACTIVE_SPANS = 10_000, 100_000  # the tracer's defaults
ROUND = MAX_TRACES  # traces per timed round
ROUNDS = 7
SPAN_TARGET = 5.0   # at least this many times faster than opentelemetry-sdk
FLAT_TARGET = 1.5   # at and past the limits, at most this many times the cost below them
EXPORT_TARGET = 10.0
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def timed_round(fn, n):
    """`fn(n)` with the collector off, in microseconds per trace."""
    gc.collect()
    gc.disable()
    try:
        t = time.perf_counter()
        fn(n)
        return (time.perf_counter() - t) / n * 1e6
    finally:
        gc.enable()


def zorv_traces(tracer):
    start_trace, start, attr, event, end = (tracer.start_trace, tracer.start_span_from_context,
                                            tracer.span_set_attribute, tracer.span_add_event, tracer.end_span)

    def run(n):
        for _ in range(n):
            start_trace("request")
            s = start("db", "Client")
            attr(s, "db.table", "users")
            event(s, "query", {"rows": "1"})
            end(s, "Ok")
    return run


def otel_traces():
    from opentelemetry import context, trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    tracer = provider.get_tracer("bench")
    start_span, set_span, attach, detach = tracer.start_span, trace.set_span_in_context, context.attach, context.detach
    server, client = trace.SpanKind.SERVER, trace.SpanKind.CLIENT

    def run(n):
        for _ in range(n):
            root = start_span("request", kind=server)  # stays open, as ours does
            token = attach(set_span(root))
            s = start_span("db", kind=client)
            s.set_attribute("db.table", "users")
            s.add_event("query", {"rows": "1"})
            s.end()
            detach(token)
    return run, exporter.clear


def prometheus_export():
    from prometheus_client import CollectorRegistry, Histogram, generate_latest
    registry = CollectorRegistry()
    for i in range(1000):
        h = Histogram(f"request_latency_seconds_{i}", "Request latency", registry=registry)
        for k in range(10):
            h.observe(0.001 * (k + 1) * (i % 7 + 1))
    return best_of(5, lambda: generate_latest(registry)) * 1e6


def zorv_export():
    exe = os.path.join(ROOT, "build", "bench", "metrics_export")
    if not os.path.exists(exe):
        return None
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0])


def measure():
    """Per-trace costs of our tracer below, at and past its default limits, and of opentelemetry-sdk."""
    at_tracer = zorv.ZORVTracer(1.0)
    zorv_traces(at_tracer)(MAX_TRACES)
    assert at_tracer.active_trace_count() == MAX_TRACES

    past_tracer = zorv.ZORVTracer(1.0)
    zorv_traces(past_tracer)(MAX_ACTIVE_SPANS + MAX_TRACES)
    assert past_tracer.active_span_count() >= MAX_ACTIVE_SPANS - 1  # the last child has ended

    # Each gives the round's run, made (and later freed) outside the timing.
    at_run, past_run = zorv_traces(at_tracer), zorv_traces(past_tracer)
    otel_run, otel_clear = otel_traces()
    runs = {
        "below the limits": lambda: zorv_traces(zorv.ZORVTracer(1.0)),  # a fresh tracer, filled to its limit
        f"at max_traces={MAX_TRACES:,}": lambda: at_run,
        f"past max_active_spans={MAX_ACTIVE_SPANS:,} too": lambda: past_run,
        "opentelemetry-sdk": lambda: (otel_clear(), otel_run)[1],  # the exporter emptied between rounds
    }
    figures = {name: [] for name in runs}
    for i in range(ROUNDS + 1):  # the first round warms up
        for name, make in runs.items():
            run = make()
            t = timed_round(run, ROUND)
            del run
            if i:
                figures[name].append(t)
    otel = figures.pop("opentelemetry-sdk")
    return figures, otel, past_tracer


def main():
    states, otel, past_tracer = measure()
    o = min(otel)
    print(f"opentelemetry-sdk: best {o:.2f}, {spread_text(otel)} us/trace")
    best = {}
    for name, values in states.items():
        best[name] = min(values)
        print(f"zorv {name}: best {best[name]:.2f}, {spread_text(values)} us/trace, "
              f"{o / best[name]:.1f}x faster than opentelemetry-sdk")
    below = best["below the limits"]
    worst = max(best.values())
    flat = worst / below
    speedup = o / worst

    before = rss_kib()
    for _ in range(3):
        zorv_traces(past_tracer)(100_000)
    growth = rss_kib() - before
    print(f"tracer memory after 300,000 more traces past its caps: {growth} KiB growth, "
          f"{past_tracer.active_trace_count()} traces and {past_tracer.active_span_count()} open spans kept")

    p = prometheus_export()
    e = zorv_export()
    if e is None:
        print("export: build/bench/metrics_export missing (make bench builds it)")
        ratio = 0.0
    else:
        ratio = p / e
        print(f"export of 1,000 histograms: zorv {e:.0f} us (C++), prometheus_client {p:.0f} us, {ratio:.1f}x")
    ok = flat <= FLAT_TARGET and speedup >= SPAN_TARGET and ratio >= EXPORT_TARGET and growth < 4096
    print(f"observability: target per trace at/past the default limits <= {FLAT_TARGET}x below them and "
          f">= {SPAN_TARGET:.0f}x faster than otel, export >= {EXPORT_TARGET:.0f}x prometheus_client, memory flat "
          f"past the caps; measured {flat:.2f}x, {speedup:.1f}x, {ratio:.1f}x, {growth} KiB: "
          f"{'PASS' if ok else 'MISS'}")


if __name__ == "__main__":
    main()
