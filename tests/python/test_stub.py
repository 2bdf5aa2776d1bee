"""The editors' type stubs installed with the module agree with it."""
import ast
import inspect
import keyword
import os
import pathlib
import re
import subprocess
import sys
import types
import typing

import pytest

import zorv

STUBS = pathlib.Path(zorv.__file__).parent / "zorv-stubs"

# A sanitizer build is loaded from its build tree and carries no stubs.
pytestmark = pytest.mark.skipif(bool(os.environ.get("ZORV_TEST_NO_STUBS")),
                                reason="this build of the module carries no stubs")

# What every class has, or that says nothing to a type checker.
NOT_MEMBERS = {"__doc__", "__module__", "__annotations__", "__new__", "__dict__", "__weakref__"}

SUBMODULES = [n for n in zorv.__all__ if isinstance(getattr(zorv, n), types.ModuleType)]


def stub_path(file):
    """The stub of "__init__" or of a submodule (an attribute of zorv, whose
    stub is not importable as zorv.<name>)."""
    return STUBS / f"{file}.pyi" if file == "__init__" else STUBS / "_submodules" / f"{file}.pyi"


def stub_paths():
    return [stub_path("__init__")] + [stub_path(s) for s in SUBMODULES]


def runtime_members(cls):
    """Member name -> value, as the stub should declare them."""
    members = {k: v for k, v in vars(cls).items() if k not in NOT_MEMBERS and not keyword.iskeyword(k)}
    # the constructor is tp_new (__init__ is object's), or one that refuses every call
    members["__new__"] = cls
    return members


def runtime_tree():
    """(file, class path) -> member names, for every class the module holds."""
    tree = {}

    def walk(file, path, cls):
        members = runtime_members(cls)
        tree[(file, path)] = set(members)
        for name, value in members.items():
            if isinstance(value, type) and name not in ("__init__", "__new__"):
                walk(file, path + (name,), value)

    for name in zorv.__all__:
        if name not in SUBMODULES:
            walk("__init__", (name,), getattr(zorv, name))
    for sub in SUBMODULES:
        module = getattr(zorv, sub)
        for name in module.__all__:
            if getattr(zorv, name, None) is not getattr(module, name):
                walk(sub, (name,), getattr(module, name))
    return tree


def declared(node):
    """Names a class body declares."""
    names = []
    for item in node.body:
        if isinstance(item, (ast.FunctionDef, ast.ClassDef)):
            names.append(item.name)
        elif isinstance(item, ast.AnnAssign):
            names.append(item.target.id)
        elif isinstance(item, ast.Assign):
            names += [t.id for t in item.targets]
    return names


def stub_tree():
    tree, defs = {}, {}

    def walk(file, path, node):
        names = declared(node)
        assert len(names) == len(set(names)), (file, path, names)
        tree[(file, path)] = set(names)
        defs[(file, path)] = node
        for item in node.body:
            if isinstance(item, ast.ClassDef):
                walk(file, path + (item.name,), item)

    for path in stub_paths():
        module = ast.parse(path.read_text())
        for node in module.body:
            if isinstance(node, ast.ClassDef):
                walk(path.stem, (node.name,), node)
    return tree, defs


@pytest.fixture(scope="module")
def stubs():
    assert (STUBS / "__init__.pyi").is_file(), "the stubs were not installed with the module"
    return stub_tree()


def module_all(file):
    module = ast.parse(stub_path(file).read_text())
    for node in module.body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            return ast.literal_eval(node.value)
    return None


def test_package_layout():
    assert sorted(p.name for p in STUBS.iterdir()) == ["__init__.pyi", "_submodules", "py.typed"]
    files = sorted(p.name for p in (STUBS / "_submodules").iterdir())
    assert files == sorted(["__init__.pyi"] + [f"{s}.pyi" for s in SUBMODULES])


def test_submodules_are_attributes_of_the_module():
    module = ast.parse(stub_path("__init__").read_text())
    imported = [(node.module, [(a.name, a.asname) for a in node.names]) for node in module.body
                if isinstance(node, ast.ImportFrom) and node.level == 1]
    assert imported == [("_submodules", [(s, s)]) for s in SUBMODULES]


def test_all_lists_agree():
    assert module_all("__init__") == zorv.__all__
    for sub in SUBMODULES:
        assert module_all(sub) == getattr(zorv, sub).__all__, sub


def test_every_class_and_member_agrees_name_for_name(stubs):
    tree, _ = stubs
    runtime = runtime_tree()
    assert sorted(tree) == sorted(runtime)
    for key in runtime:
        assert tree[key] == runtime[key], (key, tree[key] ^ runtime[key])


def test_submodules_reexport_the_top_level_classes():
    for sub in SUBMODULES:
        module = ast.parse(stub_path(sub).read_text())
        imported = {a.asname: (node.module, a.name) for node in module.body
                    if isinstance(node, ast.ImportFrom) and node.module == "zorv" for a in node.names}
        shared = [n for n in getattr(zorv, sub).__all__ if getattr(zorv, n, None) is not None]
        assert imported == {n: ("zorv", n) for n in shared}, sub


def registered(name):
    return name in zorv.__all__ or any(name in getattr(zorv, s).__all__ for s in SUBMODULES)


def same_type(runtime, stub):
    """The stub's spelling of the runtime annotation: classes may be qualified
    by their module; a class the module does not register becomes Any."""
    for sub in SUBMODULES:
        stub = stub.replace(f"zorv.{sub}.", "").replace(f"{sub}.", "")
    stub = stub.replace("zorv.", "")
    runtime = re.sub(r"[A-Za-z_]\w*", lambda m: "Any" if m.group(0).startswith("ZORV") and
                     not registered(m.group(0)) else m.group(0), runtime)
    return runtime == stub


def test_properties_carry_their_types(stubs):
    _, defs = stubs
    checked = 0
    for (file, path), node in defs.items():
        owner = getattr(zorv, path[0]) if file == "__init__" else getattr(getattr(zorv, file), path[0])
        for part in path[1:]:
            owner = vars(owner)[part]
        hints = vars(owner).get("__annotations__", {})
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and any(
                    isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                assert same_type(hints[item.name], f"Final[{ast.unparse(item.returns)}]"), (path, item.name)
                checked += 1
            elif isinstance(item, ast.AnnAssign) and isinstance(vars(owner).get(item.target.id),
                                                                 types.GetSetDescriptorType):
                assert same_type(hints.get(item.target.id, "Any"), ast.unparse(item.annotation)), \
                    (path, item.target.id)
                checked += 1
    assert checked > 50


def test_method_parameters_agree(stubs):
    _, defs = stubs
    for (file, path), node in defs.items():
        if len(path) != 1:
            continue
        owner = getattr(zorv, path[0]) if file == "__init__" else getattr(getattr(zorv, file), path[0])
        for item in node.body:
            if not isinstance(item, ast.FunctionDef) or item.name in ("__init__", "__new__") or item.decorator_list:
                continue
            value = vars(owner)[item.name]
            stub_params = [a.arg for a in item.args.posonlyargs + item.args.args + item.args.kwonlyargs]
            try:
                runtime_params = list(inspect.signature(value).parameters)
            except ValueError:
                continue
            assert stub_params == runtime_params, (path, item.name)


@pytest.mark.parametrize("owner, prop, text", [
    (zorv.ZORVCacheConfig, "enabled", "bool"),
    (zorv.ZORVCacheConfig, "redis_url", "str"),
    (zorv.ZORVCacheConfig, "default_ttl_secs", "int"),
    (zorv.ZORVCacheStats, "avg_hit_rate", "float"),
    (zorv.ZORVAuthModule, "oauth_providers", "Final[list[str]]"),
    # a class made after the one whose property names it
    (zorv.ZORVAuthModule, "config", "Final[ZORVAuthConfig]"),
])
def test_annotations_name_the_python_type(owner, prop, text):
    assert owner.__annotations__[prop] == text


def test_annotations_belong_to_properties():
    classes = [getattr(zorv, n) for n in zorv.__all__ if n not in SUBMODULES]
    classes += [getattr(getattr(zorv, s), n) for s in SUBMODULES for n in getattr(zorv, s).__all__]
    annotated = 0
    for cls in classes:
        for prop in vars(cls).get("__annotations__", {}):
            assert isinstance(vars(cls)[prop], types.GetSetDescriptorType), (cls, prop)
            annotated += 1
    assert annotated > 50


BUILTINS = {"int", "str", "float", "bool", "bytes", "bytearray", "list", "dict", "tuple", "None", "Any", "Final",
            "ClassVar", "Sequence", "Self", "Never", "SupportsFloat", "SupportsIndex", "timedelta"}


def test_every_name_a_stub_uses_is_declared():
    """An editor resolves each name in an annotation, in the file it is in."""
    declared_in = {}
    for path in stub_paths():
        module = ast.parse(path.read_text())
        declared_in[path.stem] = {n.name for n in module.body if isinstance(n, ast.ClassDef)}
        declared_in[path.stem] |= {a.asname or a.name for n in module.body
                                   if isinstance(n, (ast.Import, ast.ImportFrom)) for a in n.names}
    checked = 0
    for path in stub_paths():
        module = ast.parse(path.read_text())
        annotations = []
        for node in ast.walk(module):
            if isinstance(node, ast.AnnAssign):
                annotations.append(node.annotation)
            elif isinstance(node, ast.FunctionDef):
                annotations += [node.returns] + [a.annotation for a in all_args(node)]
        for annotation in filter(None, annotations):
            for part in ast.walk(annotation):
                if isinstance(part, ast.Attribute):
                    # zorv.X, zorv.sub.X or sub.X
                    chain = ast.unparse(part).split(".")
                    if chain[0] == "zorv":
                        chain = chain[1:]
                    home = "__init__" if len(chain) == 1 else chain[0]
                    assert chain[-1] in declared_in[home], (path.name, ast.unparse(annotation))
                elif isinstance(part, ast.Name) and part.id not in declared_in[path.stem] | {"zorv"}:
                    assert part.id in BUILTINS, (path.name, part.id)
                checked += 1
    assert checked > 100


# --- type checkers on code that uses the module -------------------------------

# Correct code touching more than 20 classes: it runs, and both checkers pass
# it under their strict settings.
CORRECT = '''
import zorv


def first_valid(results: list[zorv.validation.ZORVValidationResult]) -> str:
    return str(results[0])


def main() -> None:
    cache = zorv.ZORVCacheManager()
    cache.set("k", "v", 60)
    cache.set("k2", "v2", None)
    got: str | None = cache.get("k")
    assert got == "v" and cache.exists("k2") and cache.delete("k2")
    hits: int = cache.stats().hits
    config = zorv.ZORVCacheConfig()
    config.backend_type = zorv.ZORVCacheBackendType.Redis
    assert config.backend_type == zorv.ZORVCacheBackendType.Redis
    policy = zorv.ZORVCachePolicy.default_policy()
    policy.refresh_on_access = True
    retry = zorv.ZORVRetryPolicy.py_new_with_values(3, 100, 1000, 2.0)
    retry.max_retries = 5
    queue_config = zorv.ZORVQueueConfig()
    queue_config.backend_type = zorv.ZORVQueueBackendType.Memory
    tracer = zorv.ZORVTracer(1.0)
    trace = tracer.start_trace("checkout")
    span = tracer.start_span_from_context("lookup", "Client")
    if span is not None:
        tracer.span_set_attribute(span, "item", "42")
        tracer.end_span(span, "Ok")
    assert trace is not None and tracer.active_trace_count() == 1
    text: str = zorv.ZORVMetricsRegistry().export_prometheus()
    observability = zorv.ZORVObservabilityConfig()
    observability.set_tracing_sampling_rate(0.5)
    zorv.ZORVJWTManager("secret-0123456789-abcdefghijklmnop", 60)
    timeout: int = zorv.ZORVSessionManager(1800).get_timeout()
    url: str | None = zorv.ZORVOAuthManager().get_auth_url("none", "state")
    router = zorv.ZORVRouter()
    router.add_get_route("/items")
    routes: int = router.get_route_count()
    limits = zorv.ZORVRateLimitConfig.py_new_with_values(10, 20, 1)
    breaker = zorv.ZORVCircuitBreakerConfig()
    breaker.set_failure_threshold(limits.get_burst_size())
    caps = zorv.ZORVDeviceCapabilities().with_compute_units(4).with_memory_gb(16)
    device = zorv.ZORVDevice("gpu0", zorv.ZORVDeviceType.GPU)
    assert device.device_type() == zorv.ZORVDeviceType.GPU
    request = zorv.ZORVResourceRequest("r", zorv.ZORVDeviceType.GPU, caps, priority=5)
    request.set_sla_class(zorv.ZORVRequestSlaClass.High)
    memory: float | None = request.required_capabilities().get_memory_gb()
    pool = zorv.ZORVResourcePoolStatistics()
    pool.total_devices = 3
    pool.status_distribution = {zorv.ZORVDeviceStatus.Available: 3}
    module = zorv.ZORVPythonServiceModule("m")
    module.dependencies = ["a"]
    module.priority = 1
    module.is_critical = False
    builder = zorv.ZORVAppBuilder()
    builder.with_module(module)
    settings = zorv.ZORVConfig()
    settings.set("a.b", "1.5")
    value: float | None = settings.get_f64("a.b")
    log = zorv.ZORVLogConfig()
    log.set_max_bytes(1024)
    results = [zorv.validation.ZORVValidationModule.validate_email("ops@example.com"),
               zorv.validation.ZORVValidationResult.success()]
    protocol = zorv.ZORVProtocolManager()
    kind = protocol.default_protocol
    call = zorv.ZORVMethodCall("m", [1, 2])
    error = zorv.ZORVError.io("disk full")
    assert error.is_io()
    reason: str = zorv.ZORVError.Io("disk full")._0
    files = zorv.ZORVFileSystem(".")
    root: str = files.get_project_root()
    assert files.exists(root) and reason
    message = zorv.ZORVQueueMessage(b"payload")
    print(hits, text[:0], timeout, url, routes, memory, value, first_valid(results), kind, call, error, message)


main()
'''

# Calls that fail at run time, one a line; each checker must report each.
WRONG = [
    'cache.set("k", 5, 60)',
    'zorv.ZORVTracer("1.0")',
    'zorv.ZORVAuthConfig()',
    'zorv.ZORVLogLevel()',
    'from zorv.validation import ZORVValidationModule',
    'import zorv.cache',
    'cache.get(1)',
    'cache.clear(1)',
    'zorv.ZORVJWTManager("secret", "60")',
    'zorv.ZORVDevice("d", "GPU")',
    'zorv.ZORVDeviceCapabilities().with_memory_gb("16")',
    'zorv.ZORVSessionManager(1800).get_timeout() + "s"',
    'zorv.ZORVPythonServiceModule("m").is_critical = 1',
    'zorv.ZORVResourcePoolStatistics().total_devices = "3"',
    'zorv.ZORVHookBus().emit("x")',
    'zorv.ZORVFileSystem(".").exists(42)',
    'zorv.ZORVAppBuilder().with_config(42)',
    'zorv.ZORVFileSystem(".").atomic_write_bytes("never-written", "text")',
    'zorv.ZORVFileSystem(".").get_project_root() + 1',
    'class Module(zorv.ZORVPythonServiceModule): pass',
    'zorv.ZORVCacheConfig().backend_type = 1',
    'zorv.ZORVError.Io("disk full")._0 + 1',
    'zorv.ZORVQueueMessage("text")',
    'zorv.validation.ZORVValidationModule.validate_email(1)',
]
PRELUDE = "import zorv\n\ncache = zorv.ZORVCacheManager()\n"


def run_checkers(tmp_path, source):
    """{checker: (exit code, line numbers reported as errors, output)}."""
    (tmp_path / "sample.py").write_text(source)
    # basedpyright is pyright with its JavaScript bundled (no npm needed);
    # "standard" is pyright's own default rule set.
    (tmp_path / "pyrightconfig.json").write_text(
        '{"typeCheckingMode": "standard", "pythonVersion": "3.11", "include": ["sample.py"]}')
    runs = {
        "mypy": [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                 "--cache-dir", str(tmp_path / ".mypy"), "--python-executable", sys.executable, "sample.py"],
        "pyright": [sys.executable, "-m", "basedpyright", "--pythonpath", sys.executable, "-p",
                    str(tmp_path / "pyrightconfig.json"), "sample.py"],
    }
    out = {}
    for name, cmd in runs.items():
        r = subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True, timeout=300)
        text = r.stdout + r.stderr
        lines = {int(m) for m in re.findall(r"sample\.py:(\d+):(?:\d+ - )?\s*error", text)}
        out[name] = (r.returncode, lines, text)
    return out


def test_checkers_pass_correct_code_touching_many_classes(tmp_path):
    used = set(re.findall(r"zorv\.(?:\w+\.)?(ZORV\w+|RateLimitStats|NetworkDeviceInfo)", CORRECT))
    assert len(used) >= 20, sorted(used)
    exec(compile(CORRECT, "correct", "exec"), {"__name__": "correct_sample"})  # it runs
    for name, (code, lines, text) in run_checkers(tmp_path, CORRECT).items():
        assert code == 0 and not lines, f"{name}:\n{text}"


def test_checkers_report_each_call_that_fails_at_run_time(tmp_path):
    for line in WRONG:
        with pytest.raises((TypeError, ImportError, AttributeError)):
            exec(compile(PRELUDE + line, "wrong", "exec"), {})
    first = PRELUDE.count("\n") + 1
    expected = set(range(first, first + len(WRONG)))
    for name, (code, lines, text) in run_checkers(tmp_path, PRELUDE + "\n".join(WRONG) + "\n").items():
        assert code != 0, f"{name}:\n{text}"
        missed = [WRONG[n - first] for n in sorted(expected - lines)]
        assert not missed and lines <= expected, f"{name} missed {missed}:\n{text}"


def all_args(fn):
    a = fn.args
    return a.posonlyargs + a.args + a.kwonlyargs + [x for x in (a.vararg, a.kwarg) if x]


def test_every_function_is_fully_annotated():
    """A checker in strict mode calls nothing untyped: every parameter but
    self and cls, and every result, has a type."""
    functions = typed = 0
    for path in stub_paths():
        for node in ast.walk(ast.parse(path.read_text())):
            if not isinstance(node, ast.FunctionDef):
                continue
            functions += 1
            params = [a for a in all_args(node) if a.arg not in ("self", "cls")]
            assert node.returns is not None and all(a.annotation for a in params), (path.name, node.name)
            typed += all(ast.unparse(a.annotation) != "Any" for a in params) and ast.unparse(node.returns) != "Any"
    # most take and give what the C++ signatures say; Any is left for values
    # converted by hand
    assert functions > 500 and typed > 0.75 * functions, (typed, functions)
