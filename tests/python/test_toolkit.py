"""How zorv's classes take their arguments and hand errors to Python: CPython's
wording for argument errors, and exception texts kept whole."""
import errno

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
     "set() argument 'ttl_seconds': can't convert negative int to unsigned"),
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


S = zorv.ZORVDeviceStatus
T = zorv.ZORVDeviceType


class OwnError(Exception):
    pass


class IndexRaises:
    """An int-like value whose own __index__ fails: its error stays its own."""

    def __index__(self):
        raise OwnError("no index")


class IndexRaisesBuiltin:
    """An __index__ failing with a built-in error, raised from another."""

    def __index__(self):
        try:
            raise KeyError("inner")
        except KeyError as e:
            raise ValueError("no index") from e


class IndexOf:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntSubclass(int):
    pass


NEGATIVE = "can't convert negative int to unsigned"
PAST_RANGE = "out of range integral type conversion attempted"
TOO_BIG = "int too big to convert"
TOO_BIG_FLOAT = "int too large to convert to float"
SURROGATE = "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"

# (call, error type, exact message): the interpreter's conversion errors name
# the argument, and its function, as the wrong-kind errors do; by position and
# by keyword, for constructors, methods and static methods of several classes.
CONVERSION_ERRORS = [
    (lambda: zorv.ZORVGatewayConfig.py_new_with_address("x", 65536), OverflowError,
     f"py_new_with_address() argument 'listen_port': {PAST_RANGE}"),
    (lambda: zorv.ZORVGatewayConfig.py_new_with_address("x", -1), OverflowError,
     f"py_new_with_address() argument 'listen_port': {NEGATIVE}"),
    (lambda: zorv.ZORVGatewayConfig.py_new_with_address(listen_port=2**64, listen_address="x"), OverflowError,
     f"py_new_with_address() argument 'listen_port': {TOO_BIG}"),
    (lambda: zorv.ZORVGatewayConfig.py_new_with_address(b"x", 80), TypeError,
     "py_new_with_address() argument 'listen_address' must be str, not bytes"),
    (lambda: zorv.ZORVRetryPolicy.py_new_with_values(2**32, 1, 1, 2.0), OverflowError,
     f"py_new_with_values() argument 'max_retries': {PAST_RANGE}"),
    (lambda: zorv.ZORVRetryPolicy.py_new_with_values(1, 1, 1, backoff_multiplier=10**400), OverflowError,
     f"py_new_with_values() argument 'backoff_multiplier': {TOO_BIG_FLOAT}"),
    (lambda: zorv.ZORVResourcePoolConfig.py_new_with_name("p", S.Available), TypeError,
     "py_new_with_name() argument 'device_type' must be zorv.ZORVDeviceType, not zorv.ZORVDeviceStatus"),
    (lambda: zorv.ZORVResourceRequest("r", T.GPU, zorv.ZORVDeviceCapabilities(), 5, -1), OverflowError,
     f"ZORVResourceRequest() argument 'timeout_secs': {NEGATIVE}"),
    (lambda: zorv.ZORVResourceRequest("r", T.GPU, zorv.ZORVDeviceCapabilities(), priority=256), OverflowError,
     f"ZORVResourceRequest() argument 'priority': {PAST_RANGE}"),
    (lambda: zorv.ZORVResourceRequest("r", T.GPU, 1), TypeError,
     "ZORVResourceRequest() argument 'required_capabilities' must be zorv.ZORVDeviceCapabilities, not int"),
    (lambda: zorv.ZORVResourceWeights(memory_weight=10**400), OverflowError,
     f"ZORVResourceWeights() argument 'memory_weight': {TOO_BIG_FLOAT}"),
    (lambda: zorv.ZORVTracer(1.0, max_traces=-1), OverflowError, f"ZORVTracer() argument 'max_traces': {NEGATIVE}"),
    (lambda: zorv.ZORVCacheManager().set("k", "v", -5), OverflowError,
     f"set() argument 'ttl_seconds': {NEGATIVE}"),
    (lambda: zorv.ZORVCacheManager().set("k", "v", ttl_seconds=2**64), OverflowError,
     f"set() argument 'ttl_seconds': {TOO_BIG}"),
    (lambda: zorv.ZORVCacheManager().set("k", "v", IndexRaisesBuiltin()), ValueError, "no index"),
    (lambda: zorv.ZORVCacheManager().set("k", "v", IndexRaises()), OwnError, "no index"),
    # a value the caller's __index__ hands over is the conversion's again
    (lambda: zorv.ZORVCacheManager().set("k", "v", IndexOf(2**64)), OverflowError,
     f"set() argument 'ttl_seconds': {TOO_BIG}"),
    (lambda: zorv.ZORVDeviceCapabilities().with_memory_gb(IntSubclass(10**400)), OverflowError,
     f"with_memory_gb() argument 'memory': {TOO_BIG_FLOAT}"),
    # this error words itself from its fields: it cannot take a name
    (lambda: zorv.ZORVCacheManager().get("\ud800"), UnicodeEncodeError, SURROGATE),
    (lambda: zorv.ZORVDeviceCapabilities().with_memory_gb(memory=10**400), OverflowError,
     f"with_memory_gb() argument 'memory': {TOO_BIG_FLOAT}"),
    (lambda: zorv.ZORVDeviceCapabilities().with_compute_units(-3), OverflowError,
     f"with_compute_units() argument 'units': {NEGATIVE}"),
    (lambda: zorv.ZORVLogConfig().set_json_format(1), TypeError,
     "set_json_format() argument 'json_format' must be bool, not int"),
    (lambda: zorv.ZORVFileSystem("/nonexistent").atomic_write_bytes("a", [1, 256]), OverflowError,
     f"atomic_write_bytes() argument 'data': {PAST_RANGE}"),
    (lambda: zorv.ZORVFileSystem("/nonexistent").atomic_write_bytes("a", data=[1, -1]), OverflowError,
     f"atomic_write_bytes() argument 'data': {NEGATIVE}"),
    (lambda: zorv.ZORVAppBuilder().with_modules([1]), TypeError,
     "with_modules() argument 'modules' item must be zorv.ZORVPythonServiceModule, not int"),
    (lambda: zorv.ZORVError.io("x")[-1], OverflowError, f"__getitem__() argument 'idx': {NEGATIVE}"),
]


@pytest.mark.parametrize("call,error,message", CONVERSION_ERRORS)
def test_argument_conversion_errors_name_the_argument(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == message


W = zorv.ZORVResourceWeights

# (case, the call given the value, a value out of range, error type, the
# argument's name, whether an object with __index__ is taken): floats and
# ints of methods, constructors, properties, items and dict values.
OUT_OF_RANGE = [
    ("method float", lambda v: zorv.ZORVDeviceCapabilities().with_memory_gb(v), 10**400, OverflowError,
     "with_memory_gb() argument 'memory'", False),
    ("constructor float", lambda v: zorv.ZORVTracer(v), 10**400, OverflowError,
     "ZORVTracer() argument 'sampling_rate'", False),
    ("static method float keyword", lambda v: zorv.ZORVRetryPolicy.py_new_with_values(1, 1, 1, backoff_multiplier=v),
     -10**400, OverflowError, "py_new_with_values() argument 'backoff_multiplier'", False),
    ("property float", lambda v: setattr(zorv.ZORVCacheStats(), "avg_hit_rate", v), 10**400, OverflowError,
     "property 'avg_hit_rate'", False),
    ("constructor weight", lambda v: W(v), 10**400, OverflowError, "ZORVResourceWeights() argument 'compute_weight'",
     True),
    ("constructor weight keyword", lambda v: W(memory_weight=v), 10**400, OverflowError,
     "ZORVResourceWeights() argument 'memory_weight'", True),
    ("method weight", lambda v: W().set_storage_weight(v), 10**400, OverflowError,
     "set_storage_weight() argument 'weight'", True),
    ("method weight keyword", lambda v: W().set_bandwidth_weight(weight=v), -10**400, OverflowError,
     "set_bandwidth_weight() argument 'weight'", True),
    ("method int", lambda v: zorv.ZORVCacheManager().set("k", "v", v), 2**64, OverflowError,
     "set() argument 'ttl_seconds'", True),
    ("constructor int keyword",
     lambda v: zorv.ZORVResourceRequest("r", T.GPU, zorv.ZORVDeviceCapabilities(), priority=v), 256,
     OverflowError, "ZORVResourceRequest() argument 'priority'", True),
    ("property int", lambda v: setattr(zorv.ZORVCacheConfig(), "default_ttl_secs", v), -1, OverflowError,
     "property 'default_ttl_secs'", True),
    ("property dict value", lambda v: setattr(zorv.ZORVResourcePoolStatistics(), "status_distribution",
                                              {S.Available: v}), -1, OverflowError, "property 'status_distribution'",
     True),
    ("constructor byte item", lambda v: zorv.ZORVQueueMessage([1, v]), 256, OverflowError,
     "ZORVQueueMessage() argument 'payload'", True),
    ("constructor byte string item", lambda v: zorv.ZORVMethodCall("m", [v]), 256, TypeError,
     "ZORVMethodCall() argument 'params' item", True),
    ("index", lambda v: zorv.ZORVError.io("x")[v], -1, OverflowError, "__getitem__() argument 'idx'", True),
]

OUT_OF_RANGE_CASES = [
    pytest.param(call, make(value), error, name, id=f"{case}, {how}")
    for case, call, value, error, name, hooks in OUT_OF_RANGE
    for how, make in [("as it is", lambda v: v), ("int subclass", IntSubclass), ("__index__", IndexOf)]
    if hooks or how != "__index__"
]


@pytest.mark.parametrize("call,value,error,name", OUT_OF_RANGE_CASES)
def test_an_out_of_range_value_is_named_however_it_is_handed_over(call, value, error, name):
    """An int that __index__ hands back is the conversion's to refuse, in the
    words a direct one gets."""
    with pytest.raises(error) as info:
        call(value)
    assert type(info.value) is error
    assert str(info.value).startswith(name)
    with pytest.raises(error) as direct:
        call(int(value))
    assert str(info.value) == str(direct.value)


def test_an_error_of_the_callers_code_keeps_its_history():
    with pytest.raises(ValueError) as info:
        zorv.ZORVCacheManager().set("k", "v", ttl_seconds=IndexRaisesBuiltin())
    assert str(info.value) == "no index"
    assert isinstance(info.value.__cause__, KeyError) and info.value.__suppress_context__
    assert isinstance(info.value.__context__, KeyError)
    assert "__index__" in [entry.name for entry in info.traceback]


# Errors that the caller's own code raises while its argument is converted
# reach it as the very object raised: its notes, attributes, errno and
# filename stay. (name, exception maker)
RAISED = [
    ("ValueError with a note", lambda: _noted(ValueError("bad value"))),
    ("FileNotFoundError", lambda: FileNotFoundError(errno.ENOENT, "No such file or directory", "/nowhere")),
    ("own class", lambda: OwnError("own")),
    # the kind the interpreter swaps for one of its own when __iter__ raises it
    ("TypeError with a note", lambda: _noted(TypeError("bad type"))),
]


def _noted(e):
    e.add_note("a note")
    e.detail = 42
    return e


class Raising:
    def __init__(self, error):
        self.error = error


class RaisingIndex(Raising):
    def __index__(self):
        raise self.error


class RaisingFloat(Raising):
    def __float__(self):
        raise self.error


class RaisingIter(Raising):
    def __getitem__(self, i):  # a sequence
        return [1][i]

    def __iter__(self):
        raise self.error


class RaisingLen(Raising):
    def __getitem__(self, i):
        return [1][i]

    def __len__(self):
        raise self.error


class RaisingItem(Raising):
    def __getitem__(self, i):
        raise self.error


class RaisingIntFloat(int):
    """A float argument takes ints: this one's own __float__ raises."""

    def __new__(cls, error):
        self = super().__new__(cls, 3)
        self.error = error
        return self

    def __float__(self):
        raise self.error


# (case, the class of the value, the call given the value): methods,
# constructors and properties, taking ints, floats, sequences and their items.
CALLERS_HOOKS = [
    ("method int __index__", RaisingIndex, lambda v: zorv.ZORVCacheManager().set("k", "v", v)),
    ("constructor int __index__", RaisingIndex,
     lambda v: zorv.ZORVResourceRequest("r", T.GPU, zorv.ZORVDeviceCapabilities(), priority=v)),
    ("property int __index__", RaisingIndex, lambda v: setattr(zorv.ZORVCacheConfig(), "default_ttl_secs", v)),
    ("method float __float__", RaisingIntFloat, lambda v: zorv.ZORVDeviceCapabilities().with_memory_gb(v)),
    ("property float __float__", RaisingIntFloat, lambda v: setattr(zorv.ZORVCacheStats(), "avg_hit_rate", v)),
    ("constructor weight __float__", RaisingFloat, lambda v: zorv.ZORVResourceWeights(memory_weight=v)),
    ("method weight __index__", RaisingIndex, lambda v: zorv.ZORVResourceWeights().set_storage_weight(v)),
    ("method sequence __iter__", RaisingIter, lambda v: zorv.ZORVAppBuilder().with_modules(v)),
    ("property sequence __len__", RaisingLen,
     lambda v: setattr(zorv.ZORVPythonServiceModule("m"), "dependencies", v)),
    ("property sequence __getitem__", RaisingItem,
     lambda v: setattr(zorv.ZORVPythonServiceModule("m"), "dependencies", v)),
    ("constructor bytes __iter__", RaisingIter, lambda v: zorv.ZORVMethodCall("m", v)),
    ("constructor bytes item __index__", RaisingIndex, lambda v: zorv.ZORVMethodCall("m", [1, v])),
    ("constructor payload __iter__", RaisingIter, lambda v: zorv.ZORVQueueMessage(v)),
    ("constructor payload item __index__", RaisingIndex, lambda v: zorv.ZORVQueueMessage([v])),
    ("method bytes __iter__", RaisingIter,
     lambda v: zorv.ZORVFileSystem("/nonexistent").atomic_write_bytes("a", v)),
    ("method bytes item __index__", RaisingIndex,
     lambda v: zorv.ZORVFileSystem("/nonexistent").atomic_write_bytes("a", [v])),
]

# The interpreter itself drops a TypeError that __len__ raises: it asked only
# for a size hint.
CALLERS_ERRORS = [
    pytest.param(make_value, call, make_error, id=f"{case}, {name}")
    for case, make_value, call in CALLERS_HOOKS
    for name, make_error in RAISED
    if not (case.endswith("__len__") and name.startswith("TypeError"))
]


@pytest.mark.parametrize("make_value,call,make_error", CALLERS_ERRORS)
def test_an_error_of_the_callers_code_is_the_object_raised(make_value, call, make_error):
    error = make_error()
    with pytest.raises(type(error)) as info:
        call(make_value(error))
    assert info.value is error
    assert str(info.value) == str(make_error())


# (make the object, property, value, error type, exact message): every kind
# of conversion a setter does, on classes of several subsystems.
PROPERTY_ERRORS = [
    (lambda: zorv.ZORVPythonServiceModule("m"), "dependencies", ["a", 1], TypeError,
     "property 'dependencies' item must be str, not int"),
    (lambda: zorv.ZORVPythonServiceModule("m"), "dependencies", "ab", TypeError,
     "property 'dependencies' must be a sequence, not str"),
    (lambda: zorv.ZORVPythonServiceModule("m"), "priority", 2**31, OverflowError,
     "property 'priority': out of range integral type conversion attempted"),
    (lambda: zorv.ZORVPythonServiceModule("m"), "is_critical", 1, TypeError,
     "property 'is_critical' must be bool, not int"),
    (zorv.ZORVResourcePoolStatistics, "total_devices", -1, OverflowError,
     "property 'total_devices': can't convert negative int to unsigned"),
    (zorv.ZORVResourcePoolStatistics, "total_devices", 2**64, OverflowError,
     "property 'total_devices': int too big to convert"),
    (zorv.ZORVResourcePoolStatistics, "total_devices", 1.0, TypeError,
     "property 'total_devices' must be int, not float"),
    (zorv.ZORVResourcePoolStatistics, "total_error_count", 2**32, OverflowError,
     "property 'total_error_count': out of range integral type conversion attempted"),
    (zorv.ZORVResourcePoolStatistics, "status_distribution", {S.Available: -1}, OverflowError,
     "property 'status_distribution': can't convert negative int to unsigned"),
    (zorv.ZORVResourcePoolStatistics, "status_distribution", {1: 1}, TypeError,
     "property 'status_distribution' key must be zorv.ZORVDeviceStatus, not int"),
    (zorv.ZORVResourcePoolStatistics, "device_type", S.Available, TypeError,
     "property 'device_type' must be zorv.ZORVDeviceType, not zorv.ZORVDeviceStatus"),
    (zorv.ZORVCacheStats, "hits", -1, OverflowError, "property 'hits': can't convert negative int to unsigned"),
    (zorv.ZORVCacheStats, "avg_hit_rate", "0.5", TypeError, "property 'avg_hit_rate' must be float, not str"),
    (zorv.ZORVCacheConfig, "default_ttl_secs", 2**64, OverflowError,
     "property 'default_ttl_secs': int too big to convert"),
    (zorv.ZORVRetryPolicy, "max_retries", 2**32, OverflowError,
     "property 'max_retries': out of range integral type conversion attempted"),
    (zorv.ZORVResourcePoolConfig, "max_concurrent_allocations", -5, OverflowError,
     "property 'max_concurrent_allocations': can't convert negative int to unsigned"),
    (zorv.ZORVCacheConfig, "default_ttl_secs", IndexRaises(), OwnError, "no index"),
    (zorv.ZORVCacheConfig, "default_ttl_secs", IndexRaisesBuiltin(), ValueError, "no index"),
    (zorv.ZORVCacheConfig, "default_ttl_secs", IndexOf(-1), OverflowError,
     "property 'default_ttl_secs': can't convert negative int to unsigned"),
    (lambda: zorv.ZORVPythonServiceModule("m"), "name", "\ud800", UnicodeEncodeError, SURROGATE),
]


@pytest.mark.parametrize("make,prop,value,error,message", PROPERTY_ERRORS)
def test_property_conversion_errors_name_the_property(make, prop, value, error, message):
    obj = make()
    before = getattr(obj, prop)
    with pytest.raises(error) as info:
        setattr(obj, prop, value)
    assert type(info.value) is error
    assert str(info.value) == message
    assert getattr(obj, prop) == before


# --- enumerations -----------------------------------------------------------


def _request(**kw):
    return zorv.ZORVResourceRequest("r", T.Storage, zorv.ZORVDeviceCapabilities(), **kw)


def _with(obj, **fields):
    for k, v in fields.items():
        setattr(obj, k, v)
    return obj


def _sla(value):
    r = _request()
    r.set_sla_class(value)
    return r.sla_class()


def _pool_stats_key(status):
    s = zorv.ZORVResourcePoolStatistics()
    s.status_distribution = {status: 3}
    return next(iter(s.status_distribution))


# (enumeration, reader, the variant it must hand out): every getter, record
# field and dict key that hands out a plain enumeration.
ENUM_READERS = [
    (zorv.ZORVCacheBackendType, lambda: zorv.ZORVCacheConfig().backend_type, "Memory"),
    (zorv.ZORVCacheBackendType,
     lambda: _with(zorv.ZORVCacheConfig(), backend_type=zorv.ZORVCacheBackendType.Hybrid).backend_type, "Hybrid"),
    (zorv.ZORVQueueBackendType,
     lambda: _with(zorv.ZORVQueueConfig(), backend_type=zorv.ZORVQueueBackendType.Redis).backend_type, "Redis"),
    (zorv.ZORVQueueBackendType, lambda: zorv.ZORVQueueBackendType.from_string("kafka"), "Kafka"),
    (zorv.ZORVProtocolType, lambda: zorv.ZORVProtocolManager().default_protocol, "Global"),
    (T, lambda: zorv.ZORVDevice("d", T.GPU).device_type(), "GPU"),
    (T, lambda: T.new_sensor(), "Sensor"),
    (T, lambda: _request().device_type(), "Storage"),
    (T, lambda: _with(zorv.ZORVResourcePoolConfig(), device_type=T.Network).device_type, "Network"),
    (T, lambda: _with(zorv.ZORVResourcePoolStatistics(), device_type=T.Memory).device_type, "Memory"),
    (T, lambda: zorv.ZORVResourcePoolConfig.py_new_with_name("p", T.Actuator).device_type, "Actuator"),
    (S, lambda: zorv.ZORVDevice("d", T.CPU).status(), "Unknown"),
    (S, lambda: _pool_stats_key(S.Maintenance), "Maintenance"),
    (zorv.ZORVRequestSlaClass, lambda: _sla(zorv.ZORVRequestSlaClass.High), "High"),
]

@pytest.mark.parametrize("cls,read,variant", ENUM_READERS)
def test_enumeration_readers_hand_out_the_class_attribute(cls, read, variant):
    expected = getattr(cls, variant)
    first, second = read(), read()
    assert first is expected and second is expected
    assert first == expected and hash(first) == hash(expected)
    others = [v for n, v in vars(cls).items() if isinstance(v, cls) and n != variant]
    assert others and all(first != o for o in others)
    # filtering by == finds it
    assert [v for v in [first] if v == expected] == [first]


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


# An item's __index__ that empties its own list: the reader takes what is left
# and never reads past the list's end (nor a freed item).
@pytest.mark.parametrize("convert", [
    lambda items, tmp: zorv.ZORVFileSystem(str(tmp)).atomic_write_bytes(str(tmp / "x"), items),
    lambda items, tmp: zorv.ZORVQueueMessage(items),
    lambda items, tmp: zorv.ZORVMethodCall("m", items),
], ids=["fs bytes", "queue payload", "method params"])
def test_byte_sequences_emptied_while_read(convert, tmp_path):
    items = []

    class Clearing:
        def __index__(self):
            items.clear()
            return 1

    items.extend([Clearing(), 2, 3, 4])
    convert(items, tmp_path)
