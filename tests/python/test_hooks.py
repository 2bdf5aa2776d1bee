import inspect

import pytest

import zorv
from zorv import ZORVHookBus, ZORVHookEvent, ZORVHookKind, ZORVModulePhase

KINDS = ["Startup", "Shutdown", "BeforeModulesInit", "AfterModulesInit", "BeforeModulesStart",
         "AfterModulesStart", "BeforeModulesShutdown", "AfterModulesShutdown", "ConfigReload"]
PHASES = ["Init", "BeforeStart", "Start", "AfterStart", "BeforeShutdown", "Shutdown", "AfterShutdown",
          "AsyncInit", "AsyncBeforeStart", "AsyncStart", "AsyncAfterStart", "AsyncBeforeShutdown",
          "AsyncShutdown", "AsyncAfterShutdown"]


@pytest.mark.parametrize("cls, names", [(ZORVHookKind, KINDS), (ZORVModulePhase, PHASES)])
def test_enumeration_values(cls, names):
    for number, name in enumerate(names):
        value = getattr(cls, name)
        assert type(value) is cls
        assert int(value) == number
        assert repr(value) == f"{cls.__name__}.{name}"
        assert getattr(cls, name) is value
    values = [getattr(cls, n) for n in names]
    # identity equality only: distinct values never compare equal
    assert all((a == b) == (a is b) for a in values for b in values)
    assert not hasattr(cls, "Nothing")


@pytest.mark.parametrize("cls", [ZORVHookKind, ZORVModulePhase, ZORVHookEvent])
def test_no_constructor(cls):
    with pytest.raises(TypeError, match=f"cannot create 'zorv.{cls.__name__}' instances"):
        cls()


def test_hook_bus_takes_no_arguments():
    assert str(inspect.signature(ZORVHookBus)) == "()"
    assert isinstance(ZORVHookBus(), ZORVHookBus)
    assert ZORVHookBus() is not ZORVHookBus()
    with pytest.raises(TypeError):
        ZORVHookBus(1)
    with pytest.raises(TypeError):
        ZORVHookBus(bus=None)
    assert [n for n in dir(ZORVHookBus()) if not n.startswith("_")] == []


def test_registration_in_module_and_submodule():
    assert zorv.hooks.__all__ == ["ZORVHookKind", "ZORVModulePhase", "ZORVHookEvent", "ZORVHookBus"]
    for name in zorv.hooks.__all__:
        assert getattr(zorv.hooks, name) is getattr(zorv, name)
    top = zorv.__all__
    assert top.index("ZORVHookBus") + 1 == top.index("ZORVHookEvent")
    assert top.index("ZORVHookEvent") + 1 == top.index("ZORVHookKind")
    assert top.index("ZORVHookKind") + 1 == top.index("ZORVModulePhase")
    for cls in (ZORVHookBus, ZORVHookEvent, ZORVHookKind, ZORVModulePhase):
        assert cls.__doc__
