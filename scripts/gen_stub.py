#!/usr/bin/env python3
"""Writes the editors' type stubs of the built zorv module.

Usage: gen_stub.py MODULE_FILE OUT_DIR

Everything comes from the module itself: the classes and submodules in
__all__, text signatures of constructors and methods, property types from
each class's __annotations__ (read-only properties are annotated
"Final[...]"). OUT_DIR receives a stub-only package: __init__.pyi for the
module, one NAME.pyi per submodule, and py.typed.
"""
import importlib.util
import inspect
import keyword
import pathlib
import re
import sys
import types

# Attributes every class has or that say nothing to a type checker.
SKIP = {"__doc__", "__module__", "__annotations__", "__new__", "__dict__", "__weakref__",
        "__text_signature__", "__qualname__"}

# Return types that slot methods always have.
SLOT_RETURNS = {"__repr__": "str", "__str__": "str", "__int__": "int", "__index__": "int",
                "__len__": "int", "__bool__": "bool", "__hash__": "int", "__float__": "float"}


class Dots:
    """A default value shown as "..." in a stub."""

    def __repr__(self):
        return "..."


DOTS = Dots()


def load(path):
    spec = importlib.util.spec_from_file_location("zorv", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules["zorv"] = module
    spec.loader.exec_module(module)
    return module


def params(sig, drop_first=False):
    ps = list(sig.parameters.values())
    if drop_first:
        ps = ps[1:]
    ps = [p.replace(annotation=inspect.Parameter.empty,
                    default=DOTS if p.default is not inspect.Parameter.empty else p.default)
          for p in ps]
    return str(sig.replace(parameters=ps, return_annotation=inspect.Signature.empty))[1:-1]


def signature(obj):
    try:
        return inspect.signature(obj)
    except (ValueError, TypeError):
        return None


def method_lines(name, obj, indent):
    pad = " " * indent
    ret = SLOT_RETURNS.get(name)
    arrow = f" -> {ret}" if ret else ""
    if isinstance(obj, staticmethod):
        sig = signature(obj.__func__)
        args = params(sig) if sig else "*args: Any, **kwargs: Any"
        return [f"{pad}@staticmethod", f"{pad}def {name}({args}){arrow}: ..."]
    if isinstance(obj, (classmethod, types.ClassMethodDescriptorType)):
        sig = signature(obj.__func__ if isinstance(obj, classmethod) else obj)
        args = params(sig, drop_first=True) if sig else "*args: Any, **kwargs: Any"
        return [f"{pad}@classmethod", f"{pad}def {name}(cls{', ' + args if args else ''}){arrow}: ..."]
    sig = signature(obj)
    if sig and sig.parameters:
        first = next(iter(sig.parameters))
        args = params(sig).replace(first, "self", 1) if first != "self" else params(sig)
    else:
        args = "self, *args: Any, **kwargs: Any"
    return [f"{pad}def {name}({args}){arrow}: ..."]


def class_lines(cls, name, names, indent=0):
    pad = " " * indent
    inner = " " * (indent + 4)
    base = cls.__base__
    bases = f"({base.__name__})" if base is not object and base.__module__ == "zorv" else ""
    lines = [f"{pad}class {name}{bases}:"]
    body = []
    annotations = vars(cls).get("__annotations__", {})
    init = signature(cls) if cls.__text_signature__ else None
    if init is not None:
        args = params(init)
        body.append(f"{inner}def __init__(self{', ' + args if args else ''}) -> None: ...")
    for attr, value in vars(cls).items():
        if attr in SKIP:
            continue
        if keyword.iskeyword(attr):
            # ZORVSecurityLevel.None: no stub can declare it; getattr reaches it.
            body.append(f"{inner}# {attr}: reached only with getattr (a keyword)")
            continue
        if isinstance(value, type):
            body += class_lines(value, attr, names, indent + 4)
        elif isinstance(value, cls):
            body.append(f"{inner}{attr}: ClassVar[{cls.__name__}]")
        elif isinstance(value, types.GetSetDescriptorType):
            kind = names.annotation(annotations.get(attr, "Any"))
            if kind.startswith("Final[") and kind.endswith("]"):
                body += [f"{inner}@property", f"{inner}def {attr}(self) -> {kind[6:-1]}: ..."]
            else:
                body.append(f"{inner}{attr}: {kind}")
        elif attr == "__match_args__":
            body.append(f"{inner}__match_args__ = {value!r}")
        elif callable(value) or isinstance(value, (staticmethod, classmethod)):
            body += method_lines(attr, value, indent + 4)
        else:
            body.append(f"{inner}{attr}: ClassVar[{type(value).__name__}]")
    return lines + (body or [f"{inner}..."])


BUILTIN_TYPES = {"int", "str", "float", "bool", "bytes", "list", "dict", "tuple", "None", "Any", "Final"}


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
        # property) has no name a stub could use.
        words = re.findall(r"[A-Za-z_][A-Za-z0-9_]*", text)
        if any(w not in BUILTIN_TYPES and w not in self.spell for w in words):
            return "Final[Any]" if text.startswith("Final[") else "Any"
        return re.sub(r"[A-Za-z_][A-Za-z0-9_]*", lambda m: self.spell.get(m.group(0), m.group(0)), text)


def submodules(zorv):
    return [n for n in zorv.__all__ if isinstance(getattr(zorv, n), types.ModuleType)]


HEADER = "# Generated from the built module by scripts/gen_stub.py: do not edit.\n"


def module_stub(zorv):
    out = [HEADER, "from typing import Any, ClassVar, Final", ""]
    subs = submodules(zorv)
    names = Names(zorv)
    out += [f"from . import {n} as {n}" for n in subs]
    out.append("")
    out.append(f"__all__ = {list(zorv.__all__)!r}")
    for name in zorv.__all__:
        if name not in subs:
            out += ["", ""] + class_lines(getattr(zorv, name), name, names)
    return "\n".join(out) + "\n"


def submodule_stub(zorv, sub):
    names = Names(zorv, sub.__name__)
    out = [HEADER, "from typing import Any, ClassVar, Final", "", "import zorv", ""]
    for name in sub.__all__:
        if getattr(zorv, name, None) is getattr(sub, name):
            out.append(f"from zorv import {name} as {name}")
    out += ["", f"__all__ = {list(sub.__all__)!r}"]
    for name in sub.__all__:
        if getattr(zorv, name, None) is not getattr(sub, name):
            out += ["", ""] + class_lines(getattr(sub, name), name, names)
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    zorv = load(argv[1])
    out = pathlib.Path(argv[2])
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("*.pyi"):  # a submodule may have gone
        old.unlink()
    (out / "__init__.pyi").write_text(module_stub(zorv))
    for name in zorv.__all__:
        sub = getattr(zorv, name)
        if isinstance(sub, types.ModuleType):
            (out / f"{name}.pyi").write_text(submodule_stub(zorv, sub))
    (out / "py.typed").write_text("")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
