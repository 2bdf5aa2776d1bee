import json
import os
import re
import subprocess
import sys
import textwrap
import threading

import pytest

import zorv
from conftest import join_all

STAGE_HOOKS = ["Startup", "BeforeModulesInit", "AfterModulesInit", "BeforeModulesStart",
               "AfterModulesStart", "AfterModulesStart", "BeforeModulesShutdown",
               "AfterModulesShutdown", "BeforeModulesShutdown", "AfterModulesShutdown", "Shutdown"]

LINE = re.compile(r'"kind=(\w+) module=(\S+) phase=(\S+)"')


def hook_lines(workdir):
    text = (workdir / ".zov" / "logs" / "zov.log").read_text()
    return [m.groups() for m in LINE.finditer(text)], text


def build(*modules, **kinds):
    b = zorv.ZORVAppBuilder()
    for m in modules:
        b.with_module(m)
    for m in kinds.get("async_", []):
        b.with_async_module(m)
    return b.build()


def module(name, deps=(), cls=zorv.ZORVPythonServiceModule):
    m = cls(name)
    m.dependencies = list(deps)
    return m


def test_build_and_run_with_config_file_and_environment(workdir, monkeypatch):
    (workdir / "config").mkdir()
    (workdir / "config" / "zov.yaml").write_text("app:\n  name: demo\n  mode: dev\nfs:\n  app_data_root: data\n")
    monkeypatch.setenv("ZORV_APP__MODE", "prod")
    rt = build(module("db"), module("api", ["db"]))
    assert rt.run() is None
    ctx = rt.get_context()
    assert ctx.config().get("app.name") == "demo"
    assert ctx.config().get("app.mode") == "prod"  # the environment wins
    assert (workdir / "data" / "logs" / "zov.log").exists()
    assert (workdir / "data" / "observability" / "lifecycle_analytics.json").exists()
    assert ctx.metrics_registry() is None
    assert ctx is not rt.get_context()


def test_stage_hooks_of_an_empty_application(workdir):
    rt = zorv.ZORVAppBuilder().build()
    rt.run()
    rt.run()  # the second run sees every hook: the observer registered during the first
    lines, _ = hook_lines(workdir)
    stage = [k for k, m, p in lines if m == "-"]
    # first run: from after the observer's init; second run: all eleven
    assert stage[-11:] == STAGE_HOOKS
    assert stage[:-11] == STAGE_HOOKS[2:]


def test_hook_lines_of_a_sync_and_an_async_module(workdir):
    b = zorv.ZORVAppBuilder()
    b.with_module(module("A"))
    b.with_async_module(module("B", ["A"], zorv.ZORVPythonAsyncServiceModule))
    rt = b.build()
    rt.run()
    lines, _ = hook_lines(workdir)
    per_module = [(k, m, p) for k, m, p in lines if m in ("A", "B")]
    assert per_module == [
        ("BeforeModulesInit", "B", "init"),
        ("BeforeModulesStart", "A", "before_start"), ("BeforeModulesStart", "A", "start"),
        ("BeforeModulesStart", "A", "after_start"),
        ("BeforeModulesStart", "B", "before_start"), ("BeforeModulesStart", "B", "start"),
        ("BeforeModulesStart", "B", "after_start"),
        ("BeforeModulesStart", "B", "async_init"), ("BeforeModulesStart", "B", "async_before_start"),
        ("BeforeModulesStart", "B", "async_start"), ("BeforeModulesStart", "B", "async_after_start"),
        ("BeforeModulesShutdown", "A", "before_shutdown"), ("BeforeModulesShutdown", "A", "shutdown"),
        ("BeforeModulesShutdown", "A", "after_shutdown"),
        ("BeforeModulesShutdown", "B", "async_before_shutdown"),
        ("BeforeModulesShutdown", "B", "async_shutdown"),
        ("BeforeModulesShutdown", "B", "async_after_shutdown"),
    ]


def test_run_raises_os_error_when_its_event_loop_cannot_be_set_up(workdir):
    # Out of file descriptors: the run's event loop cannot start its reactor.
    code = textwrap.dedent("""
        import errno, os, resource, zorv
        rt = zorv.ZORVAppBuilder().build()
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        fds = []
        try:
            while True:
                fds.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            pass
        try:
            rt.run()
            print("no error")
        except OSError as e:
            print(type(e).__name__, e.errno == errno.EMFILE)
        for fd in fds:
            os.close(fd)
        rt.run()
    """)
    env = {**os.environ, "PYTHONPATH": os.path.dirname(zorv.__file__)}  # this build of zorv
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=workdir, env=env,
                       timeout=120)
    assert r.stdout.split() == ["OSError", "True"], r.stderr
    # The failed run called no module: the observer first registered in the second run.
    lines, _ = hook_lines(workdir)
    assert [k for k, m, p in lines if m == "-"] == STAGE_HOOKS[2:]


def test_second_run_does_not_double_lines(workdir):
    rt = zorv.ZORVAppBuilder().build()
    rt.run()
    first, _ = hook_lines(workdir)
    rt.run()
    both, _ = hook_lines(workdir)
    second = both[len(first):]
    assert [k for k, m, p in second if m == "-"] == STAGE_HOOKS  # each once


def test_analytics_summary(workdir):
    rt = build(module("A"))
    rt.run()
    summary = json.loads((workdir / ".zov" / "observability" / "lifecycle_analytics.json").read_text())
    assert list(summary) == ["per_kind", "per_module", "per_phase", "timestamp", "total_events"]
    assert "Startup" not in summary["per_kind"] and "Shutdown" not in summary["per_kind"]
    assert summary["total_events"] == sum(summary["per_kind"].values())
    # A sorts before the built-in modules: its init hook precedes the analytics
    # init and its shutdown follows the summary, leaving the three start phases.
    assert summary["per_module"]["A"] == 3
    assert summary["per_phase"]["start"] == summary["per_phase"]["before_start"]
    _, text = hook_lines(workdir)
    assert "summary_path=" in text


@pytest.mark.parametrize("value,written", [("false", False), ("off", False), ("0", False),
                                           ("TRUE", True), ("maybe", True)])
def test_analytics_switch(workdir, monkeypatch, value, written):
    monkeypatch.setenv("ZORV_ANALYTICS__ENABLED", value)
    zorv.ZORVAppBuilder().build().run()
    assert (workdir / ".zov" / "observability" / "lifecycle_analytics.json").exists() == written


def test_unwritable_analytics_directory_is_logged_not_raised(workdir):
    (workdir / ".zov").mkdir()
    (workdir / ".zov" / "observability").write_text("a file where the directory should be")
    rt = zorv.ZORVAppBuilder().build()
    rt.run()
    _, text = hook_lines(workdir)
    assert "module=ZORV.LogAnalytics phase=after_shutdown error=" in text
    assert "summary_path=" not in text


@pytest.mark.parametrize("modules,message", [
    ([("a", ["ghost"])], "Module a depends on missing module: ghost"),
    ([("a", ["b"]), ("b", ["a"])], "Circular dependency detected: a -> b"),
])
def test_build_errors(workdir, modules, message):
    b = zorv.ZORVAppBuilder()
    for name, deps in modules:
        b.with_module(module(name, deps))
    with pytest.raises(RuntimeError) as info:
        b.build()
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith(message)
    # the builder is empty afterwards: a second build has only the built-in modules
    b.build().run()


# Layers wider than eight modules, counting the two built-in ones: without
# any dependency, and with dependents on some or all of a layer's modules.
@pytest.mark.parametrize("modules", [
    [(f"m{i}", []) for i in range(7)],
    [(f"m{i}", []) for i in range(12)],
    [("top", ["m0"])] + [(f"m{i}", []) for i in range(12)],
    [("base", [])] + [(f"mid{i}", ["base"]) for i in range(10)] + [(f"leaf{i}", [f"mid{i}"]) for i in range(10)],
], ids=["7_independent", "12_independent", "one_dependent", "two_layers_of_10"])
def test_wide_layers_start_in_dependency_order(workdir, modules):
    b = zorv.ZORVAppBuilder()
    b.with_modules([module(name, deps) for name, deps in modules])
    b.build().run()
    lines, _ = hook_lines(workdir)
    names = [name for name, _ in modules]
    started = [m for _, m, phase in lines if phase == "start" and m in names]
    assert sorted(started) == sorted(names)
    for name, deps in modules:
        assert all(started.index(d) < started.index(name) for d in deps)
    if not any(deps for _, deps in modules):
        assert started == names  # one layer keeps the modules' order


def test_broken_configuration_file_fails_build(workdir):
    (workdir / "config").mkdir()
    (workdir / "config" / "zov.yaml").write_text("a: [unclosed\n")
    with pytest.raises(RuntimeError, match="^YAML error: "):
        zorv.ZORVAppBuilder().build()


def test_builder_argument_types(workdir):
    b = zorv.ZORVAppBuilder()
    for method, bad in [("with_module", zorv.ZORVPythonModule("x")),
                        ("with_module", zorv.ZORVPythonAsyncServiceModule("x")),
                        ("with_async_module", zorv.ZORVPythonServiceModule("x")),
                        ("with_zov_module", zorv.ZORVPythonAsyncServiceModule("x")),
                        ("with_config", 3), ("with_logging", "debug"),
                        ("with_modules", "ab"),
                        ("with_modules", [zorv.ZORVPythonServiceModule("ok"), zorv.ZORVPythonModule("x")])]:
        with pytest.raises(TypeError, match="module|config_path|logging_config"):
            getattr(b, method)(bad)
    rt = b.build()  # nothing was added
    rt.run()


def test_descriptor_changes_after_adding_do_not_reach_the_application(workdir):
    m = module("first")
    b = zorv.ZORVAppBuilder()
    b.with_modules([m])
    m.name = "renamed"
    b.build().run()
    lines, _ = hook_lines(workdir)
    assert {mod for _, mod, _ in lines} >= {"first"}
    assert "renamed" not in {mod for _, mod, _ in lines}


def test_with_logging_uses_the_given_settings(workdir):
    log = zorv.ZORVLogConfig()
    log.set_file_name("other.log")
    log.set_json_format(True)
    b = zorv.ZORVAppBuilder()
    b.with_logging(log)
    b.with_observability(zorv.ZORVObservabilityConfig())
    b.build().run()
    lines = (workdir / ".zov" / "logs" / "other.log").read_text().splitlines()
    assert lines and all(json.loads(line) for line in lines)


def test_runtime_and_context_constructors(workdir):
    with pytest.raises(TypeError, match="cannot create 'zorv.ZORVAppRuntime' instances"):
        zorv.ZORVAppRuntime()
    with pytest.raises(TypeError):
        zorv.ZORVServiceContext(1)


def test_service_context_defaults(workdir, monkeypatch):
    (workdir / "config").mkdir()
    absolute = workdir / "elsewhere" / "data"
    (workdir / "config" / "zov.yaml").write_text(f"fs:\n  app_data_root: {absolute}\nx: 1\n")
    monkeypatch.setenv("ZORV_Y__Z", "2")
    ctx = zorv.ZORVServiceContext()
    fs = ctx.fs()
    assert fs.get_project_root() == str(workdir)
    assert fs.get_app_dir() == str(absolute)
    a, b = ctx.config(), ctx.config()
    assert a is not b
    assert a.get("x") == b.get("x") == "1" and a.get("y.z") == "2"
    a.add_file_source("elsewhere.yaml")  # a copy's sources are its own
    assert ctx.metrics_registry() is None
    assert ctx.logger() is not ctx.logger()


def test_many_applications_leave_no_threads(workdir, settled_threads):
    before = threading.active_count()
    tasks = len(os.listdir("/proc/self/task"))
    for _ in range(200):
        zorv.ZORVAppBuilder().build().run()
    assert settled_threads(tasks) == tasks
    assert threading.active_count() == before


@pytest.mark.parametrize("make", [
    lambda: zorv.ZORVServiceContext(),
    lambda: zorv.ZORVAppBuilder().build().get_context(),
], ids=["service_context", "app_builder"])
def test_configuration_loads_while_another_thread_changes_the_environment(workdir, monkeypatch, make):
    # Adding a variable makes the C library move its environment array; a
    # load reading that array without the interpreter lock reads freed
    # memory (seen under the sanitized build). Many variables make the array
    # long, so its walk and the churn overlap.
    for i in range(2000):
        monkeypatch.setenv(f"ZORV_PAD_{i}", "x")
    monkeypatch.setenv("ZORV_CHURN__MARKER", "kept")
    interval = sys.getswitchinterval()
    churning, stop = threading.Event(), threading.Event()

    def churn():
        added = [f"ZORV_MOVING_{i}" for i in range(64)]
        while not stop.is_set():
            for name in added:
                os.environ[name] = "1"
            churning.set()
            for name in added:
                del os.environ[name]

    t = threading.Thread(target=churn)
    sys.setswitchinterval(0.0005)  # hand the lock back quickly after each load
    t.start()
    try:
        assert churning.wait(10)
        for _ in range(100):
            assert make().config().get("churn.marker") == "kept"
    finally:
        stop.set()
        join_all([t])
        sys.setswitchinterval(interval)
        for name in [k for k in os.environ if k.startswith("ZORV_MOVING_")]:
            del os.environ[name]
