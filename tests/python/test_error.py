import inspect

import pytest

import zorv
from zorv import ZORVError

ONE_TEXT = ["Io", "Serde", "Config", "Hook", "Prometheus", "ServiceMesh", "InvalidState",
            "InvalidInput", "SecurityViolation", "Other", "ExternalError", "PoolError",
            "DeviceError", "RedisError", "HttpClientError", "TomlError", "YamlError", "Queue"]
NAMED = {
    "DeviceNotFound": ("device_id",),
    "DeviceAllocationFailed": ("device_id", "reason"),
    "AllocationNotFound": ("allocation_id",),
    "ModuleNotFound": ("module_name",),
    "ModuleInitFailed": ("module_name", "reason"),
    "ModuleStartFailed": ("module_name", "reason"),
    "ModuleShutdownFailed": ("module_name", "reason"),
    "CircularDependency": ("modules",),
    "MissingDependency": ("module_name", "dependency"),
}
PREDICATES = ["is_io", "is_serde", "is_config", "is_hook", "is_prometheus", "is_service_mesh",
              "is_invalid_state", "is_invalid_input", "is_security_violation",
              "is_device_not_found", "is_device_allocation_failed", "is_allocation_not_found",
              "is_module_not_found", "is_module_init_failed", "is_module_start_failed",
              "is_module_shutdown_failed", "is_circular_dependency", "is_missing_dependency",
              "is_other", "is_external_error", "is_pool_error", "is_device_error",
              "is_redis_error", "is_http_client_error", "is_toml_error", "is_yaml_error",
              "is_queue"]


def test_no_constructor():
    with pytest.raises(TypeError, match=r"^cannot create 'zorv.ZORVError' instances$"):
        ZORVError()


def test_variant_classes_are_class_attributes_and_subclasses():
    for name in ONE_TEXT + list(NAMED):
        cls = getattr(ZORVError, name)
        assert cls.__name__ == f"ZORVError_{name}"
        assert issubclass(cls, ZORVError)
        assert getattr(ZORVError, name) is cls
        assert not hasattr(zorv, cls.__name__)  # registered nowhere
        fields = NAMED.get(name, ("_0",))
        assert cls.__match_args__ == fields
        assert str(inspect.signature(cls)) == "(" + ", ".join(fields) + ")"


@pytest.mark.parametrize("factory,cls,text", [
    ("from_str", "Other", "m"), ("io", "Io", "IO error: m"), ("serde", "Serde", "Serialization error: m"),
    ("config", "Config", "Configuration error: m"), ("hook", "Hook", "Hook error: m"),
])
def test_factories(factory, cls, text):
    e = getattr(ZORVError, factory)("m")
    assert type(e) is getattr(ZORVError, cls)
    assert str(e) == text
    assert getattr(ZORVError, factory)("m") is not e
    assert str(inspect.signature(getattr(ZORVError, factory))) == "(message)"


def test_predicates_exactly_one_true():
    variants = ONE_TEXT + list(NAMED)
    order = ["Io", "Serde", "Config", "Hook", "Prometheus", "ServiceMesh", "InvalidState",
             "InvalidInput", "SecurityViolation", "DeviceNotFound", "DeviceAllocationFailed",
             "AllocationNotFound", "ModuleNotFound", "ModuleInitFailed", "ModuleStartFailed",
             "ModuleShutdownFailed", "CircularDependency", "MissingDependency", "Other",
             "ExternalError", "PoolError", "DeviceError", "RedisError", "HttpClientError",
             "TomlError", "YamlError", "Queue"]
    assert sorted(order) == sorted(variants)
    for i, name in enumerate(order):
        fields = NAMED.get(name, ("_0",))
        args = [["a"] if f == "modules" else "a" for f in fields]
        e = getattr(ZORVError, name)(*args)
        assert [getattr(e, p)() for p in PREDICATES] == [j == i for j in range(len(order))]


def test_str_and_repr():
    e = ZORVError.io("x")
    assert str(e) == "IO error: x"
    assert repr(e) == 'Io("x")'
    m = ZORVError.ModuleInitFailed(module_name="a", reason="b")
    assert str(m) == str(ZORVError.ModuleInitFailed("a", "b")) == "Module initialization failed for a: b"
    assert repr(m) == 'ModuleInitFailed { module_name: "a", reason: "b" }'
    tricky = ZORVError.Other('q"\n\t\x01e\u0301')
    assert str(tricky) == 'q"\n\t\x01e\u0301'
    assert repr(tricky) == r'Other("q\"\n\t\u{1}e\u{301}")'
    assert str(ZORVError.from_str("m")) == "m"


def test_circular_dependency_list():
    for seq in (["a", "b", "a"], ("a", "b", "a")):
        e = ZORVError.CircularDependency(seq)
        assert str(e) == "Circular dependency detected: a -> b -> a"
    e = ZORVError.CircularDependency([])
    assert str(e) == "Circular dependency detected: "
    got = e.modules
    got.append("x")
    assert e.modules == []  # getters hand out copies
    with pytest.raises(TypeError, match="modules"):
        ZORVError.CircularDependency("ab")
    with pytest.raises(TypeError, match="modules"):
        ZORVError.CircularDependency(["a", 1])


def test_positional_access():
    e = ZORVError.Io("t")
    assert len(e) == 1 and e[0] == "t" == e._0
    for idx in (1, 2**64 - 1):
        with pytest.raises(IndexError, match="^tuple index out of range$"):
            e[idx]
    for idx in (-1, 2**64, 2**70):
        with pytest.raises(OverflowError):
            e[idx]
    with pytest.raises(TypeError, match="'idx' must be int, not str"):
        e["0"]
    named = ZORVError.MissingDependency("m", "d")
    with pytest.raises(TypeError):
        len(named)
    with pytest.raises(TypeError):
        named[0]


def test_argument_conversion():
    with pytest.raises(TypeError, match="'_0'"):
        ZORVError.Io(1)
    with pytest.raises(TypeError, match="'_0'"):
        ZORVError.Io()
    with pytest.raises(TypeError):
        ZORVError.Io("a", "b")
    with pytest.raises(TypeError, match="'reason'"):
        ZORVError.ModuleInitFailed("a", reason=None)
    with pytest.raises(TypeError, match="unexpected keyword"):
        ZORVError.Io(text="a")
    with pytest.raises(TypeError, match="message"):
        ZORVError.io(1)


def test_immutable_and_not_raisable():
    e = ZORVError.ModuleStartFailed("a", "b")
    for attr in ("reason", "module_name"):
        with pytest.raises(AttributeError):
            setattr(e, attr, "x")
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(e, attr)
    with pytest.raises(AttributeError):
        e.extra = 1
    with pytest.raises(AttributeError):
        ZORVError.Io("x")._0 = "y"
    with pytest.raises(TypeError):
        raise ZORVError.Io("x")
    assert ZORVError.Io("x") != ZORVError.Io("x")  # identity equality


def test_pattern_matching():
    match ZORVError.MissingDependency("mod", "dep"):
        case ZORVError.MissingDependency(name, dep):
            assert (name, dep) == ("mod", "dep")
        case _:
            pytest.fail("no match")
    match ZORVError.Io("x"):
        case ZORVError.Serde(_):
            pytest.fail("wrong variant")
        case ZORVError.Io(text):
            assert text == "x"
