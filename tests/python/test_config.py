import inspect
import math
import os
import pathlib

import pytest

import zorv
from zorv import ZORVConfig, ZORVConfigManager


def config(**values):
    c = ZORVConfig()
    for k, v in values.items():
        c.set(k, v)
    return c


def test_registered_at_the_top_level():
    names = zorv.__all__
    assert names.index("ZORVConfig") + 1 == names.index("ZORVConfigManager")
    assert zorv.ZORVConfig is ZORVConfig


def test_fresh_config_is_empty():
    c = ZORVConfig()
    assert c.len() == 0
    assert c.keys() == [] and c.values() == []
    assert c.get("anything") is None
    assert c.get_f64("anything") is None and c.get_usize("anything") is None
    assert c.contains("anything") is False


def test_set_get_replace_and_listing():
    c = ZORVConfig()
    assert c.set("Log.Level", " debug ") is None
    assert c.get("Log.Level") == " debug "  # untrimmed
    assert c.get("log.level") is None  # keys are case-sensitive
    c.set("Log.Level", "info")
    c.set("", "empty key")
    assert c.len() == 2
    assert c.get("") == "empty key"
    keys, values = c.keys(), c.values()
    assert sorted(keys) == ["", "Log.Level"]
    assert [c.get(k) for k in keys] == values
    assert c.keys() is not keys  # a new list each call


@pytest.mark.parametrize(
    "text, f64, usize",
    [
        ("5", 5.0, 5),
        (" +42 ", 42.0, 42),
        ("\u00a07\u3000", 7.0, 7),
        ("18446744073709551615", 18446744073709551615.0, 18446744073709551615),
        ("18446744073709551616", 18446744073709551616.0, None),
        ("-0", -0.0, None),
        (".5", 0.5, None),
        ("1.", 1.0, None),
        ("1e400", math.inf, None),
        ("-1E400", -math.inf, None),
        ("INF", math.inf, None),
        ("1_000", None, None),
        ("0x10", None, None),
        ("1,5", None, None),
        ("0x1p3", None, None),
        (".", None, None),
        ("e5", None, None),
        ("", None, None),
        ("+", None, None),
    ],
)
def test_typed_reads(text, f64, usize):
    c = config(k=text)
    assert c.get_f64("k") == f64
    assert c.get_usize("k") == usize
    if f64 is not None:
        assert type(c.get_f64("k")) is float
    if usize is not None:
        assert type(c.get_usize("k")) is int


def test_nan_read():
    assert math.isnan(config(k=" NaN ").get_f64("k"))
    assert config(k="nan(1)").get_f64("k") is None


def test_arguments_must_be_str():
    c = ZORVConfig()
    with pytest.raises(TypeError, match="key"):
        c.get(1)
    with pytest.raises(TypeError, match="value"):
        c.set("k", 5)
    with pytest.raises(TypeError, match="key"):
        c.contains(None)
    with pytest.raises(TypeError):
        c.set("k")


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: ZORVConfig().set(1, 2), "key"),
        (lambda: zorv.ZORVLogger(1, 2), "config"),
        (lambda: zorv.ZORVFileSystem("/x").copy_file(1, 2), "from"),
        (lambda: zorv.ZORVFileSystem("/x").write_json(None, None), "path"),
    ],
)
def test_first_wrong_argument_is_named(call, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call()


def test_plain_methods_only():
    c = config(a="1")
    with pytest.raises(TypeError):
        len(c)
    with pytest.raises(TypeError):
        "a" in c
    with pytest.raises(TypeError):
        c["a"]


def test_signatures():
    assert str(inspect.signature(ZORVConfig)) == "()"
    assert str(inspect.signature(ZORVConfig.set)) == "(self, /, key, value)"
    assert str(inspect.signature(ZORVConfigManager)) == "()"
    assert str(inspect.signature(ZORVConfigManager.add_file_source)) == "(self, /, path)"
    assert str(inspect.signature(ZORVConfigManager.get)) == "(self, /, key)"


def test_manager_without_load_returns_none(tmp_path, monkeypatch):
    (tmp_path / "app.json").write_text('{"a": 1}')
    monkeypatch.setenv("ZORV_A", "from env")
    m = ZORVConfigManager()
    assert m.add_file_source(str(tmp_path / "app.json")) is None
    assert m.add_environment_source() is None
    assert m.add_environment_source() is None
    # Python offers no load: the map stays empty.
    assert m.get("a") is None
    assert m.get("") is None


def test_manager_arguments_must_be_str(tmp_path):
    m = ZORVConfigManager()
    with pytest.raises(TypeError, match="path"):
        m.add_file_source(pathlib.Path(tmp_path))
    with pytest.raises(TypeError, match="key"):
        m.get(b"key")
    with pytest.raises(TypeError):
        m.add_environment_source("extra")


def _fifo(d):
    os.mkfifo(d / "fifo.yaml")
    return d / "fifo.yaml"


def _device_link(d):
    os.symlink("/dev/zero", d / "zero.json")
    return d / "zero.json"


def _sparse(d):
    with open(d / "big.toml", "wb") as f:
        f.truncate(3 << 30)  # a hole: no disk space taken
    return d / "big.toml"


# What is not a regular file, or is too large, is refused at once and by name:
# a FIFO without a writer must not block build() for good.
@pytest.mark.parametrize("make, reason", [
    (_fifo, "not a regular file"),
    (_device_link, "not a regular file"),
    (lambda d: pathlib.Path("/dev/urandom"), "not a regular file"),
    (_sparse, "larger than 67108864 bytes"),
])
def test_build_refuses_files_that_are_not_plain_files(tmp_path, make, reason):
    path = make(tmp_path)
    builder = zorv.ZORVAppBuilder()
    builder.with_config(str(path))
    with pytest.raises(RuntimeError) as info:
        builder.build()
    assert str(info.value) == f"IO error: {path}: {reason}"
