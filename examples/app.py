"""A small application on zorv: five modules with dependencies, configured from
config/zov.yaml with one ZORV_ override from the environment, run once; then
one thing of each service Python can reach."""
import json
import os
import pathlib

import zorv

# The environment overrides every configuration file.
os.environ.setdefault("ZORV_APP__REGION", "us-east")


def module(cls, name, deps=(), priority=0, critical=True):
    m = cls(name)
    m.dependencies = list(deps)
    m.priority = priority
    m.is_critical = critical
    return m


def main():
    builder = zorv.ZORVAppBuilder()
    builder.with_config("config/zov.yaml")
    builder.with_modules([
        module(zorv.ZORVPythonServiceModule, "database", priority=10),
        module(zorv.ZORVPythonServiceModule, "cache", ["database"], priority=5, critical=False),
        module(zorv.ZORVPythonServiceModule, "inventory", ["database", "cache"]),
    ])
    builder.with_async_module(module(zorv.ZORVPythonAsyncServiceModule, "http_api", ["inventory"]))
    builder.with_zov_module(module(zorv.ZORVPythonModuleAdapter, "metrics_exporter", critical=False))

    runtime = builder.build()
    runtime.run()

    ctx = runtime.get_context()
    config = ctx.config()
    print(f"application: {config.get('app.name')} in {config.get('app.region')} "
          f"(region from ZORV_APP__REGION)")

    app_dir = pathlib.Path(ctx.fs().get_app_dir())
    log_dir = app_dir / "logs"
    log_file = log_dir / (config.get("log.file_name") or "zov.log")
    analytics_file = app_dir / "observability" / "lifecycle_analytics.json"
    summary = json.loads(analytics_file.read_text())

    order = []
    for line in log_file.read_text().splitlines():
        if "phase=before_start" in line or "phase=async_init" in line:
            name = line.split("module=")[1].split()[0]
            if name not in order:
                order.append(name)
    print("module order:", " -> ".join(order))
    print("hooks counted by log analytics:", summary["total_events"])
    print("log file:", log_file)
    print("analytics file:", analytics_file)
    print("first log lines:")
    for line in log_file.read_text().splitlines()[:5]:
        print("  ", line)


def auth():
    # Python builds the JWT, session and OAuth managers itself; the auth module
    # that issues tokens needs a ZORVAuthConfig, which Python cannot create.
    zorv.ZORVJWTManager("example-secret-0123456789-abcdef", 300)
    try:
        zorv.ZORVJWTManager("", 300)
        empty = "accepted"
    except ValueError as e:
        empty = f"refused ({e})"
    sessions = zorv.ZORVSessionManager(1800)
    oauth = zorv.ZORVOAuthManager()
    print(f"auth: JWT manager built, empty secret {empty}; session timeout {sessions.get_timeout()} s; "
          f"OAuth providers registered: {len(oauth.list_providers())}")


def validation():
    check = zorv.validation.ZORVValidationModule
    print(f"validation: 'ops@example.com': {check.validate_email('ops@example.com')}; "
          f"'ops@': {check.validate_email('ops@')}")


def tracing():
    tracer = zorv.ZORVTracer(1.0)
    trace = tracer.start_trace("checkout")
    span = tracer.start_span_from_context("inventory.lookup", "Client")
    tracer.span_set_attribute(span, "item", "42")
    tracer.end_span(span, "Ok")
    spans = tracer.export_traces()[trace]
    print(f"tracing: trace {trace}, span {spans[0]['name']!r} ended {spans[0]['status']}")


def protocol():
    reply = json.loads(zorv.ZORVProtocolManager().send_message("billing", b"ping"))
    print(f"protocol: 'ping' for {reply['target_id']}, sequence {reply['sequence_number']}: "
          f"{bytes(reply['response_data']).decode()}")


def gateway():
    router = zorv.ZORVRouter()
    router.add_get_route("/items/{id}")
    router.add_post_route("/items")
    print(f"gateway: router holds {router.get_route_count()} routes")


def queue():
    # The module keeps its manager to itself: Python can build it, nothing more.
    module = zorv.ZORVQueueModule()
    print(f"queue: {type(module).__name__} built over the in-process backend")


def devices():
    controller = zorv.ZORVDeviceController()
    result = controller.discover_devices()
    names = ", ".join(f"{d.name()} ({d.device_type()!r})" for d in controller.get_all_devices()[:3])
    print(f"devices: {result}; first: {names}")


if __name__ == "__main__":
    main()
    for show in (auth, validation, tracing, protocol, gateway, queue, devices):
        show()
