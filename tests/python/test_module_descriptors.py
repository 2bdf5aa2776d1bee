import inspect

import pytest

import zorv

CLASSES = [zorv.ZORVPythonModule, zorv.ZORVPythonModuleAdapter, zorv.ZORVPythonServiceModule,
           zorv.ZORVPythonAsyncServiceModule]

descriptor_class = pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)


@descriptor_class
def test_constructor_and_defaults(cls):
    assert str(inspect.signature(cls)) == "(name)"
    assert cls.__doc__
    for m in (cls("svc"), cls(name="svc")):
        assert (m.name, m.dependencies, m.priority, m.is_critical) == ("svc", [], 0, True)
    assert cls("").name == ""


@descriptor_class
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((b"x",), {}), ((None,), {}),
                                          (("a", "b"), {}), (("a",), {"priority": 1}), ((), {"nom": "a"})])
def test_constructor_rejects(cls, args, kwargs):
    with pytest.raises(TypeError):
        cls(*args, **kwargs)


@descriptor_class
def test_constructor_type_error_names_argument(cls):
    with pytest.raises(TypeError, match="'name'"):
        cls(5)


@descriptor_class
@pytest.mark.parametrize("prop, value, error", [
    ("name", 1, TypeError),
    ("name", None, TypeError),
    ("name", b"a", TypeError),
    ("priority", "1", TypeError),
    ("priority", 1.0, TypeError),
    ("priority", None, TypeError),
    ("priority", 2**31, OverflowError),
    ("priority", -2**31 - 1, OverflowError),
    ("priority", 2**100, OverflowError),
    ("is_critical", 1, TypeError),
    ("is_critical", 0, TypeError),
    ("is_critical", None, TypeError),
    ("dependencies", "ab", TypeError),
    ("dependencies", ["a", 1], TypeError),
    ("dependencies", [b"a"], TypeError),
    ("dependencies", None, TypeError),
    ("dependencies", 5, TypeError),
])
def test_strict_property_types(cls, prop, value, error):
    m = cls("svc")
    m.dependencies = ["keep"]
    before = getattr(m, prop)
    with pytest.raises(error) as info:
        setattr(m, prop, value)
    if error is TypeError:
        assert f"'{prop}'" in str(info.value)
    assert getattr(m, prop) == before


@descriptor_class
def test_accepted_values(cls):
    m = cls("svc")
    m.priority = 2**31 - 1
    assert m.priority == 2**31 - 1
    m.priority = -2**31
    assert m.priority == -2**31
    m.is_critical = False
    assert m.is_critical is False
    m.name = "other"
    assert m.name == "other"
    m.dependencies = ("b", "a", "b", "other")  # any sequence of str; repeats and own name kept
    assert m.dependencies == ["b", "a", "b", "other"]
    m.dependencies = []
    assert m.dependencies == []


@descriptor_class
@pytest.mark.parametrize("prop", ["name", "dependencies", "priority", "is_critical"])
def test_cannot_delete(cls, prop):
    m = cls("svc")
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(m, prop)


@descriptor_class
def test_reads_are_copies(cls):
    m = cls("svc")
    source = ["a"]
    m.dependencies = source
    source.append("b")
    deps = m.dependencies
    deps.append("c")
    assert m.dependencies == ["a"]
    assert m.dependencies is not m.dependencies


@descriptor_class
def test_identity_only(cls):
    a, b = cls("x"), cls("x")
    assert a != b and a == a
    assert not [n for n in dir(a) if not n.startswith("_") and n not in
                ("name", "dependencies", "priority", "is_critical")]


def test_registration_order():
    names = [c.__name__ for c in CLASSES]
    top = zorv.__all__
    start = top.index(names[0])
    assert top[start:start + 4] == names
    for c in CLASSES:
        assert getattr(zorv, c.__name__) is c
