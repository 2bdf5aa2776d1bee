"""How zorv's classes take their arguments and hand errors to Python: CPython's
wording for argument errors, and exception texts kept whole."""
import pytest

import zorv


@pytest.fixture
def cache():
    return zorv.ZORVCacheManager()


# (call, error type, exact message)
ARGUMENT_ERRORS = [
    (lambda c: c.get(1), TypeError, "get() argument 'key' must be str, not int"),
    (lambda c: c.get(), TypeError, "get() missing required argument 'key' (pos 1)"),
    (lambda c: c.set("k"), TypeError, "set() missing required argument 'value' (pos 2)"),
    (lambda c: c.set("k", value="v"), TypeError, "set() missing required argument 'ttl_seconds' (pos 3)"),
    (lambda c: c.get("a", "b"), TypeError, "get() takes at most 1 argument (2 given)"),
    (lambda c: c.set("a", "b", None, 4), TypeError, "set() takes at most 3 arguments (4 given)"),
    (lambda c: c.clear(1), TypeError, "clear() takes no arguments (1 given)"),
    (lambda c: c.clear(key=1), TypeError, "clear() got an unexpected keyword argument 'key'"),
    (lambda c: c.get(kee="a"), TypeError, "get() got an unexpected keyword argument 'kee'"),
    (lambda c: c.get("a", key="b"), TypeError, "get() got multiple values for argument 'key'"),
    # the second argument is reported once the first converted
    (lambda c: c.set("k", 2, None), TypeError, "set() argument 'value' must be str, not int"),
    (lambda c: c.set(1, 2, None), TypeError, "set() argument 'key' must be str, not int"),
    (lambda c: c.set("k", "v", ttl_seconds=-1), OverflowError,
     "can't convert negative int to unsigned"),
    (lambda c: c.set("k", "v", 1.5), TypeError, "set() argument 'ttl_seconds' must be int, not float"),
    (lambda c: zorv.ZORVPythonServiceModule(3), TypeError,
     "ZORVPythonServiceModule() argument 'name' must be str, not int"),
    (lambda c: zorv.ZORVPythonServiceModule(), TypeError,
     "ZORVPythonServiceModule() missing required argument 'name' (pos 1)"),
    (lambda c: zorv.ZORVPythonServiceModule("a", nme="b"), TypeError,
     "ZORVPythonServiceModule() got an unexpected keyword argument 'nme'"),
]


@pytest.mark.parametrize("call,error,message", ARGUMENT_ERRORS)
def test_argument_errors(cache, call, error, message):
    with pytest.raises(error) as info:
        call(cache)
    assert type(info.value) is error
    assert str(info.value) == message


def test_keywords_match_by_value_not_only_by_identity(cache):
    # names built at run time are not the interned ones of the signature
    key, value = "".join(["ke", "y"]), "".join(["val", "ue"])
    cache.set(**{key: "k", value: "v", "ttl_seconds": None})
    assert cache.get(**{key: "k"}) == "v"
    assert zorv.ZORVPythonServiceModule(**{"".join(["na", "me"]): "m"}).name == "m"


@pytest.mark.parametrize("field,value,error,message", [
    ("dependencies", ["a", 1], TypeError, "property 'dependencies' item must be str, not int"),
    ("dependencies", "ab", TypeError, "property 'dependencies' must be a sequence, not str"),
    ("priority", 2**31, OverflowError, "out of range integral type conversion attempted"),
    ("is_critical", 1, TypeError, "property 'is_critical' must be bool, not int"),
])
def test_property_errors(field, value, error, message):
    m = zorv.ZORVPythonServiceModule("m")
    with pytest.raises(error) as info:
        setattr(m, field, value)
    assert str(info.value) == message


# A JSON parse error quotes the text around the fault; at a non-ASCII
# character the quote ends inside a UTF-8 sequence. A message keeps its NUL.
BROKEN_JSON = [
    ('{"a": é}', "last read: '\"a\": \ufffd'"),
    ('{"a": "x"} é', "last read: '\"x\"} \ufffd'; expected end of input"),
]


@pytest.mark.parametrize("text,tail", BROKEN_JSON)
def test_broken_json_reaches_python_as_its_own_error(workdir, text, tail):
    (workdir / "cfg.json").write_text(text, encoding="utf-8")
    builder = zorv.ZORVAppBuilder()
    builder.with_config("cfg.json")
    fs = zorv.ZORVFileSystem(str(workdir))
    cases = [
        (builder.build, RuntimeError, "Serialization error: cfg.json: parse error at line 1"),
        (lambda: fs.read_json("cfg.json"), RuntimeError, "Failed to read JSON: json read failed: "),
        (lambda: fs.write_json("out.json", text), ValueError, "Invalid JSON: "),
    ]
    for call, error, head in cases:
        with pytest.raises(error) as info:
            call()
        assert type(info.value) is error
        message = str(info.value)
        assert message.startswith(head) and message.endswith(tail), message
    assert not (workdir / "out.json").exists()


def test_message_keeps_a_nul():
    with pytest.raises(ValueError) as info:
        zorv.ZORVLogConfig().set_level("de\0bug")
    assert str(info.value) == "Invalid log level: de\0bug"
