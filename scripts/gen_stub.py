#!/usr/bin/env python3
"""Writes the type stubs of the built zorv module.

Usage: gen_stub.py TWIN_FILE OUT_DIR

TWIN_FILE is zorv_stub_twin, the build-only copy of the module that also
hands out, through its C function zorv_stub_signatures, the Python types of
every registered function's parameters and result (the toolkit derives them
from the C++ signatures). Everything else comes from the module itself: the
classes and submodules in __all__, the text signatures of constructors and
methods, property types from each class's __annotations__ (read-only ones
annotated "Final[...]").

OUT_DIR receives a stub-only package: __init__.pyi for the module, py.typed,
and one _submodules/NAME.pyi per submodule. A submodule is an attribute of
zorv, not an importable module, so the stubs declare it as one
("from ._submodules import cache as cache"): `zorv.cache.X` checks, `from
zorv.cache import X` and `import zorv.cache` are reported, as they fail.

A class without a Python constructor gets a __new__ that no call can satisfy
(a required keyword-only parameter of type Never), so that a type checker
reports `zorv.ZORVAuthConfig()` as the interpreter's TypeError would. A
constructor is the class's tp_new, so it is written as __new__ (__init__ is
object's). A class Python cannot subclass is @final; one that can, and whose
instances are laid out differently from its base's, is @disjoint_base (a
class deriving from two such bases fails at run time).
"""
import ctypes
import importlib.util
import inspect
import keyword
import pathlib
import re
import sys
import types as types_

# Attributes every class has or that say nothing to a type checker.
SKIP = {"__doc__", "__module__", "__annotations__", "__new__", "__dict__", "__weakref__",
        "__text_signature__", "__qualname__"}

Py_TPFLAGS_BASETYPE = 1 << 10
POINTER_SIZE = ctypes.sizeof(ctypes.c_void_p)

# Return types that slot methods always have.
SLOT_RETURNS = {"__repr__": "str", "__str__": "str", "__int__": "int", "__index__": "int",
                "__len__": "int", "__bool__": "bool", "__hash__": "int", "__float__": "float"}


class Dots:
    """A default value shown as "..." in a stub."""

    def __repr__(self):
        return "..."


DOTS = Dots()


def load(path):
    """The module, and {class: {function: [parameter types..., result]}}."""
    spec = importlib.util.spec_from_file_location("zorv", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules["zorv"] = module
    spec.loader.exec_module(module)
    dump = ctypes.PyDLL(path).zorv_stub_signatures
    dump.argtypes = []
    dump.restype = ctypes.py_object
    return module, dump()


class Text:
    """An annotation shown as its text."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def params(sig, types, drop_first=False):
    """The parameter list after self (or all of it), each with its type
    (Any when the toolkit gave none)."""
    ps = list(sig.parameters.values())
    if drop_first:
        ps = ps[1:]
    if types is not None and len(types) != len(ps):
        types = None
    ps = [p.replace(annotation=Text(types[i] if types else "Any"),
                    default=DOTS if p.default is not inspect.Parameter.empty else p.default)
          for i, p in enumerate(ps)]
    text = str(sig.replace(parameters=ps, return_annotation=inspect.Signature.empty))[1:-1]
    # When only self was positional-only, the "/" has nothing left before it.
    return text.removeprefix("/, ").removeprefix("/")


def signature(obj):
    try:
        return inspect.signature(obj)
    except (ValueError, TypeError):
        return keyword_named(obj)


def keyword_named(obj):
    """The signature of a function with a parameter named after a keyword
    ("from"), which inspect refuses: such a parameter can only be passed by
    position, so the stub calls it "from_" and makes it and the ones before
    it positional-only. None for any other signature inspect refuses."""
    text = getattr(obj, "__text_signature__", None) or ""
    names = [n.strip() for n in text.strip("()").split(",") if n.strip()]
    if not names or any(not n.removeprefix("$").isidentifier() for n in names):
        return None
    last = max((i for i, n in enumerate(names) if keyword.iskeyword(n)), default=None)
    if last is None:
        return None
    kinds = inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD
    return inspect.Signature([inspect.Parameter(n.removeprefix("$") + "_" * keyword.iskeyword(n),
                                                kinds[i > last and not n.startswith("$")])
                              for i, n in enumerate(names)])


ANY_ARGS = "*args: Any, **kwargs: Any"


def field_types(cls, names):
    """The types of a variant's positional fields (its __match_args__)."""
    annotations = vars(cls).get("__annotations__", {})
    kinds = []
    for field in vars(cls).get("__match_args__", ()):
        kind = names.annotation(annotations.get(field, "Any"))
        kind = kind[6:-1] if kind.startswith("Final[") and kind.endswith("]") else kind
        if kind not in kinds:
            kinds.append(kind)
    return kinds


def method_lines(name, obj, indent, types, names, cls=None):
    """types: the toolkit's [parameter types..., result] or None."""
    pad = " " * indent
    if name == "__getitem__" and cls is not None and "__match_args__" in vars(cls):
        # a variant's positional field access: an index, one of its fields
        types = ["SupportsIndex", " | ".join(field_types(cls, names)) or "Never"]
    arg_types = [names.annotation(t) for t in types[:-1]] if types else None
    ret = SLOT_RETURNS.get(name) or (names.annotation(types[-1]) if types else "Any")
    arrow = f" -> {ret}"
    if isinstance(obj, staticmethod):
        sig = signature(obj.__func__)
        args = params(sig, arg_types) if sig else ANY_ARGS
        return [f"{pad}@staticmethod", f"{pad}def {name}({args}){arrow}: ..."]
    if isinstance(obj, (classmethod, types_.ClassMethodDescriptorType)):
        sig = signature(obj.__func__ if isinstance(obj, classmethod) else obj)
        args = params(sig, arg_types, drop_first=True) if sig else ANY_ARGS
        return [f"{pad}@classmethod", f"{pad}def {name}(cls{', ' + args if args else ''}){arrow}: ..."]
    sig = signature(obj)
    if sig and sig.parameters:
        args = params(sig, arg_types, drop_first=True)
        args = "self" + (", " + args if args else "")
    else:
        args = "self, " + ANY_ARGS
    return [f"{pad}def {name}({args}){arrow}: ..."]


NO_CONSTRUCTOR = "def __new__(cls, *, no_python_constructor: Never) -> Self: ..."


def has_constructor(cls):
    return "__new__" in vars(cls)


def subclassable(cls):
    return bool(cls.__flags__ & Py_TPFLAGS_BASETYPE)


def shape_differs(cls, base):
    """CPython's own test (shape_differs in typeobject.c) for a layout that a
    class deriving from it and from another base could not share."""
    if sys.version_info >= (3, 12) or cls.__itemsize__ or base.__itemsize__:
        return cls.__basicsize__ != base.__basicsize__ or cls.__itemsize__ != base.__itemsize__
    size = cls.__basicsize__
    if not base.__weakrefoffset__ and cls.__weakrefoffset__ + POINTER_SIZE == size:
        size -= POINTER_SIZE
    if not base.__dictoffset__ and cls.__dictoffset__ + POINTER_SIZE == size:
        size -= POINTER_SIZE
    return size != base.__basicsize__


def decorators(cls):
    if not subclassable(cls):
        return ["final"]
    return ["disjoint_base"] if shape_differs(cls, cls.__base__) else []


def class_lines(cls, name, names, sigs, indent=0):
    pad = " " * indent
    inner = " " * (indent + 4)
    base = cls.__base__
    zorv_base = base is not object and base.__module__ == "zorv"
    bases = f"({base.__name__})" if zorv_base else ""
    lines = [f"{pad}@{d}" for d in decorators(cls)] + [f"{pad}class {name}{bases}:"]
    body = []
    own = sigs.get(cls, {})
    annotations = vars(cls).get("__annotations__", {})
    if has_constructor(cls):
        init = signature(cls) if cls.__text_signature__ else None
        types = own.get("__init__")
        arg_types = [names.annotation(t) for t in types[:-1]] if types else None
        args = params(init, arg_types) if init is not None else ANY_ARGS
        body.append(f"{inner}def __new__(cls{', ' + args if args else ''}) -> Self: ...")
    else:
        body.append(f"{inner}{NO_CONSTRUCTOR}")
    for attr, value in vars(cls).items():
        if attr in SKIP:
            continue
        if keyword.iskeyword(attr):
            # ZORVSecurityLevel.None: no stub can declare it; getattr reaches it.
            body.append(f"{inner}# {attr}: reached only with getattr (a keyword)")
            continue
        if isinstance(value, type):
            body += class_lines(value, attr, names, sigs, indent + 4)
        elif isinstance(value, cls):
            body.append(f"{inner}{attr}: ClassVar[{cls.__name__}]")
        elif isinstance(value, types_.GetSetDescriptorType):
            kind = names.annotation(annotations.get(attr, "Any"))
            if kind.startswith("Final[") and kind.endswith("]"):
                body += [f"{inner}@property", f"{inner}def {attr}(self) -> {kind[6:-1]}: ..."]
            else:
                body.append(f"{inner}{attr}: {kind}")
        elif attr == "__match_args__":
            body.append(f"{inner}__match_args__ = {value!r}")
        elif callable(value) or isinstance(value, (staticmethod, classmethod)):
            body += method_lines(attr, value, indent + 4, own.get(attr), names, cls)
        else:
            body.append(f"{inner}{attr}: ClassVar[{type(value).__name__}]")
    return lines + body


BUILTIN_TYPES = {"int", "str", "float", "bool", "bytes", "bytearray", "list", "dict", "tuple", "None", "Any",
                 "Final", "Never", "Sequence", "SupportsFloat", "SupportsIndex", "timedelta"}


class Names:
    """How a stub file spells each class an annotation may name."""

    def __init__(self, zorv, here=None):
        self.spell = {}
        for sub in submodules(zorv):
            for name in getattr(zorv, sub).__all__:
                if getattr(zorv, name, None) is None:
                    self.spell[name] = name if sub == here else f"zorv.{sub}.{name}" if here else f"{sub}.{name}"
        for name in zorv.__all__:
            if name not in submodules(zorv):
                self.spell[name] = name if here is None or name in getattr(zorv, here).__all__ else f"zorv.{name}"

    def annotation(self, text):
        # A class the module does not register (reached only through a
        # property or a method) has no name a stub could use: Any.
        if not text:
            return "Any"
        return re.sub(r"[A-Za-z_][A-Za-z0-9_]*",
                      lambda m: m.group(0) if m.group(0) in BUILTIN_TYPES else self.spell.get(m.group(0), "Any"),
                      text)


def submodules(zorv):
    return [n for n in zorv.__all__ if isinstance(getattr(zorv, n), types_.ModuleType)]


HEADER = "# Generated from the built module by scripts/gen_stub.py: do not edit.\n"
IMPORTS = ["from collections.abc import Sequence", "from datetime import timedelta",
           "from typing import Any, ClassVar, Final, Never, Self, SupportsFloat, SupportsIndex, final",
           "from typing_extensions import disjoint_base"]
SUBDIR = "_submodules"


def module_stub(zorv, sigs):
    out = [HEADER] + IMPORTS + [""]
    subs = submodules(zorv)
    names = Names(zorv)
    # attributes of zorv that are modules, not modules one can import
    out += [f"from .{SUBDIR} import {n} as {n}" for n in subs]
    out.append("")
    out.append(f"__all__ = {list(zorv.__all__)!r}")
    for name in zorv.__all__:
        if name not in subs:
            out += ["", ""] + class_lines(getattr(zorv, name), name, names, sigs)
    return "\n".join(out) + "\n"


def submodule_stub(zorv, sub, sigs):
    names = Names(zorv, sub.__name__)
    out = [HEADER] + IMPORTS + ["", "import zorv", ""]
    for name in sub.__all__:
        if getattr(zorv, name, None) is getattr(sub, name):
            out.append(f"from zorv import {name} as {name}")
    out += ["", f"__all__ = {list(sub.__all__)!r}"]
    for name in sub.__all__:
        if getattr(zorv, name, None) is not getattr(sub, name):
            out += ["", ""] + class_lines(getattr(sub, name), name, names, sigs)
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    zorv, sigs = load(argv[1])
    out = pathlib.Path(argv[2])
    subdir = out / SUBDIR
    subdir.mkdir(parents=True, exist_ok=True)
    for old in [*out.glob("*.pyi"), *subdir.glob("*.pyi")]:  # a submodule may have gone
        old.unlink()
    (out / "__init__.pyi").write_text(module_stub(zorv, sigs))
    (subdir / "__init__.pyi").write_text(HEADER)
    for name in submodules(zorv):
        (subdir / f"{name}.pyi").write_text(submodule_stub(zorv, getattr(zorv, name), sigs))
    (out / "py.typed").write_text("")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
