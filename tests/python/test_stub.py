"""The editors' type stubs installed with the module agree with it."""
import ast
import inspect
import keyword
import os
import pathlib
import re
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


def runtime_members(cls):
    """Member name -> value, as the stub should declare them."""
    members = {k: v for k, v in vars(cls).items() if k not in NOT_MEMBERS and not keyword.iskeyword(k)}
    if "__new__" in vars(cls):
        members["__init__"] = cls
    return members


def runtime_tree():
    """(file, class path) -> member names, for every class the module holds."""
    tree = {}

    def walk(file, path, cls):
        members = runtime_members(cls)
        tree[(file, path)] = set(members)
        for name, value in members.items():
            if isinstance(value, type) and name != "__init__":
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

    for path in sorted(STUBS.glob("*.pyi")):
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
    module = ast.parse((STUBS / f"{file}.pyi").read_text())
    for node in module.body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            return ast.literal_eval(node.value)
    return None


def test_package_layout():
    files = sorted(p.name for p in STUBS.iterdir())
    assert files == sorted(["__init__.pyi", "py.typed"] + [f"{s}.pyi" for s in SUBMODULES])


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
        module = ast.parse((STUBS / f"{sub}.pyi").read_text())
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
    words = re.findall(r"[A-Za-z_]\w*", runtime)
    if any(w.startswith("ZORV") and not registered(w) for w in words):
        return stub in ("Any", "Final[Any]")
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
            if not isinstance(item, ast.FunctionDef) or item.name == "__init__" or item.decorator_list:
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


BUILTINS = {"int", "str", "float", "bool", "bytes", "list", "dict", "tuple", "None", "Any", "Final", "ClassVar"}


def test_every_name_a_stub_uses_is_declared():
    """An editor resolves each name in an annotation, in the file it is in."""
    declared_in = {}
    for path in STUBS.glob("*.pyi"):
        module = ast.parse(path.read_text())
        declared_in[path.stem] = {n.name for n in module.body if isinstance(n, ast.ClassDef)}
        declared_in[path.stem] |= {a.asname or a.name for n in module.body
                                   if isinstance(n, (ast.Import, ast.ImportFrom)) for a in n.names}
    checked = 0
    for path in STUBS.glob("*.pyi"):
        module = ast.parse(path.read_text())
        for node in ast.walk(module):
            if isinstance(node, ast.AnnAssign):
                annotation = node.annotation
            elif isinstance(node, ast.FunctionDef) and node.returns is not None:
                annotation = node.returns
            else:
                continue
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
