"""A small application on zorv: five modules with dependencies, configured from
config/zov.yaml with one ZORV_ override from the environment, run once."""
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


if __name__ == "__main__":
    main()
