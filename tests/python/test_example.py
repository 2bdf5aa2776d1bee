"""The example that `make run` runs: it must keep working as the module grows."""
import os
import pathlib
import shutil
import subprocess
import sys

import zorv

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_example_runs_and_reports_each_service(tmp_path):
    shutil.copytree(EXAMPLES, tmp_path, dirs_exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_")}
    env["PYTHONPATH"] = os.path.dirname(zorv.__file__)
    r = subprocess.run([sys.executable, "app.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert "module order: database -> metrics_exporter" in r.stdout
    assert any(line.startswith("log file: " + str(tmp_path)) for line in lines)
    by_service = {line.split(":")[0]: line for line in lines}
    assert "JWT manager built, empty secret refused" in by_service["auth"]
    assert "Validation passed" in by_service["validation"] and "Invalid email format" in by_service["validation"]
    assert by_service["tracing"].endswith("ended Ok")
    assert "sequence 0" in by_service["protocol"]
    assert by_service["gateway"] == "gateway: router holds 2 routes"
    assert by_service["queue"] == "queue: ZORVQueueModule built over the in-process backend"
    assert "ZORVDiscoveryResult(discovered: " in by_service["devices"]
