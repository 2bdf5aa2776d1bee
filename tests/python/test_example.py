"""What a new user meets first: the example that `make run` runs, and the
README's example and its list of what zorv does not do. Each must stay true
as the module grows."""
import importlib
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import zorv
from test_stub import run_checkers

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


def run_python(script, cwd):
    """The script run by the project's interpreter on the installed module,
    with no ZORV_ variable of ours leaking in."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_")}
    env["PYTHONPATH"] = os.path.dirname(zorv.__file__)
    return subprocess.run([sys.executable, script], cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


def readme_section(title):
    text = (ROOT / "README.md").read_text()
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    assert match, f"README.md has no section {title!r}"
    return match.group(1)


def readme_example():
    match = re.search(r"^```python\n(.*?)^```$", readme_section("Usage"), re.S | re.M)
    assert match, "README.md's Usage has no python block"
    return match.group(1)


def test_example_runs_and_reports_each_service(tmp_path):
    shutil.copytree(EXAMPLES, tmp_path, dirs_exist_ok=True)
    r = run_python("app.py", tmp_path)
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


def test_readme_example_runs_and_writes_what_it_says(tmp_path):
    (tmp_path / "example.py").write_text(readme_example())
    r = run_python("example.py", tmp_path)
    assert r.returncode == 0, r.stderr
    assert "Validation passed" in r.stdout.splitlines()
    assert "kind=Shutdown" in (tmp_path / ".zov" / "logs" / "zov.log").read_text()
    assert (tmp_path / ".zov" / "observability" / "lifecycle_analytics.json").is_file()


@pytest.mark.skipif(bool(os.environ.get("ZORV_TEST_NO_STUBS")), reason="this build of the module carries no stubs")
def test_readme_example_passes_both_type_checkers(tmp_path):
    failed = {name: text for name, (code, lines, text) in run_checkers(tmp_path, readme_example()).items()
              if code != 0 or lines}
    assert not failed, "\n".join(f"{name}:\n{text}" for name, text in failed.items())


def does_not_do():
    return " ".join(readme_section("What zorv does not do").split())


# What the README's list says offers Python nothing to read, and how a user
# comes by one; the static factories are all it has. When one gains a field
# the list must change with it.
UNREADABLE = [
    ("ZORVValidationResult", lambda: zorv.validation.ZORVValidationModule.validate_email("ops@example.com"),
     {"success", "failure"}),
    ("ZORVValidationError", lambda: zorv.validation.ZORVValidationError, set()),
    ("ZORVHookBus", lambda: zorv.ZORVHookBus(), set()),
    ("ZORVDeviceHealthMetrics", lambda: zorv.ZORVDevice("gpu0", zorv.ZORVDeviceType.GPU).health_metrics(),
     {"default_metrics"}),
    ("ZORVProtocolStats", lambda: zorv.ZORVProtocolManager().stats, set()),
    ("ZORVGatewayConfig", lambda: zorv.ZORVGatewayConfig(), {"py_new_with_address"}),
    ("ZORVRoute", lambda: zorv.ZORVRoute("GET", "/items"), set()),
]


@pytest.mark.parametrize("name, obtain, factories", UNREADABLE, ids=[u[0] for u in UNREADABLE])
def test_readme_names_each_record_python_cannot_read(name, obtain, factories):
    value = obtain()
    assert (value if isinstance(value, type) else type(value)).__name__ == name
    assert {n for n in dir(value) if not n.startswith("_")} == factories
    assert f"`{name}`" in does_not_do()


def test_readme_says_submodules_are_not_importable():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("zorv.validation")
    from zorv import validation
    assert validation is zorv.validation
    assert "`import zorv.validation` fails" in does_not_do()
