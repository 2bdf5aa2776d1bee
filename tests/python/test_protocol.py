"""Protocol manager, module-call records and the database query model."""
import inspect
import json

import pytest

import zorv

PROTOCOL = ["ZORVProtocolManager", "ZORVProtocolType", "ZORVProtocolConfig", "ZORVProtocolStatus",
            "ZORVProtocolStats", "ZORVConnectionState", "ZORVConnectionStats", "ZORVProtocolHealth",
            "ZORVFrame", "ZORVFrameHeader", "ZORVFrameType", "ZORVConnectionInfo", "ZORVMessageFlags",
            "ZORVSecurityLevel"]
DATABASE_TOP = ["ZORVDatabaseConfig", "ZORVDatabasePool", "ZORVDBRow", "ZORVDBResult", "DatabaseType"]
DATABASE_SUB = ["ZORVDatabaseConfig", "ZORVDBRow", "ZORVDBResult", "ColumnDefinition", "IndexDefinition",
                "ForeignKeyDefinition", "ComparisonOperator", "SortOrder", "Pagination", "QueryBuilder",
                "JoinType"]
MODULE_RPC = ["ZORVModuleRPC", "ZORVModuleClient", "ZORVModuleEndpoint", "ZORVMethodCall", "ZORVMethodResponse"]
FRAMED = b"Message framed and counted; not transmitted"


def test_registration_order_and_identity():
    names = zorv.__all__
    start = names.index("ZORVProtocolManager")
    assert names[start:start + 24] == PROTOCOL + DATABASE_TOP + MODULE_RPC
    assert zorv.protocol.__all__ == PROTOCOL
    assert zorv.database.__all__ == DATABASE_SUB
    for name in PROTOCOL:
        assert getattr(zorv.protocol, name) is getattr(zorv, name)
    for name in set(DATABASE_TOP) & set(DATABASE_SUB):
        assert getattr(zorv.database, name) is getattr(zorv, name)
    for name in ["DatabaseType", "ZORVDatabasePool"]:
        assert not hasattr(zorv.database, name)
    for name in set(DATABASE_SUB) - set(DATABASE_TOP):
        assert not hasattr(zorv, name)
    for name in MODULE_RPC:
        assert all(not hasattr(getattr(zorv, sub), name) for sub in ["protocol", "database"])


CONSTRUCTIBLE = {"ZORVProtocolManager": "()", "ZORVModuleEndpoint": "(module_name)",
                 "ZORVMethodCall": "(method_name, params)", "ZORVMethodResponse": "()"}


@pytest.mark.parametrize("name", PROTOCOL + DATABASE_TOP + MODULE_RPC + DATABASE_SUB[3:])
def test_constructor_or_none(name):
    cls = getattr(zorv, name, None) or getattr(zorv.database, name)
    if name in CONSTRUCTIBLE:
        assert cls.__text_signature__ == CONSTRUCTIBLE[name]
    else:
        with pytest.raises(TypeError, match="cannot create"):
            cls()


ENUMS = [
    (zorv.ZORVFrameType, "Frame type enumeration", ["Data", "Control", "Heartbeat", "Ack", "Error"]),
    (zorv.ZORVProtocolType, "Protocol type enumeration", ["Global", "Private"]),
    (zorv.ZORVSecurityLevel, "Security level", ["None", "Standard", "High", "Military"]),
    (zorv.ZORVProtocolHealth, "Protocol health status", ["Healthy", "Degraded", "Unhealthy", "Unknown"]),
    (zorv.ZORVProtocolStatus, "Protocol status", ["Inactive", "Initializing", "Ready", "Error"]),
    (zorv.ZORVConnectionState, "Connection state", ["Disconnected", "Connecting", "Connected", "Disconnecting"]),
    (zorv.database.ComparisonOperator, None,
     ["Equal", "NotEqual", "GreaterThan", "GreaterThanOrEqual", "LessThan", "LessThanOrEqual", "Like", "ILike",
      "In", "NotIn", "IsNull", "IsNotNull", "Between"]),
    (zorv.database.JoinType, None, ["Inner", "Left", "Right", "Full"]),
    (zorv.DatabaseType, None, ["Postgres", "MySQL", "SQLite"]),
]


@pytest.mark.parametrize("cls,doc,variants", ENUMS, ids=lambda v: getattr(v, "__name__", ""))
def test_enumerations(cls, doc, variants):
    if doc:
        assert cls.__doc__ == doc
    for number, variant in enumerate(variants):
        value = getattr(cls, variant)
        assert value is getattr(cls, variant)
        assert int(value) == number
        assert repr(value) == f"{cls.__name__}.{variant}"
        assert value != number
    assert zorv.database.ComparisonOperator.Equal != zorv.database.JoinType.Inner


def test_send_message_reply():
    m = zorv.ZORVProtocolManager()
    replies = [json.loads(m.send_message("abc", b"hi")) for _ in range(3)]
    assert [r["sequence_number"] for r in replies] == [0, 1, 2]
    first = replies[0]
    assert list(first) == ["success", "sequence_number", "target_id", "response_data", "timestamp"]
    assert first["success"] is True and first["target_id"] == "abc"
    assert bytes(first["response_data"]) == FRAMED
    assert json.loads(zorv.ZORVProtocolManager().send_message("abc", b""))["sequence_number"] == 0

    raw = m.send_message('q"\n\u00e9', b"")
    assert b'"target_id":"q\\"\\n\xc3\xa9"' in raw
    assert json.loads(raw)["target_id"] == 'q"\n\u00e9'


def test_send_message_argument_errors_consume_nothing():
    m = zorv.ZORVProtocolManager()
    for target, data, arg in [(1, b"x", "target"), ("t", bytearray(b"x"), "data"), ("t", "x", "data")]:
        with pytest.raises(TypeError, match=f"'{arg}'"):
            m.send_message(target, data)
    with pytest.raises(TypeError, match="'_flags'"):
        m.send_message_with_flags("t", b"x", None)
    with pytest.raises(TypeError, match="'config'"):
        m.initialize(None)
    assert json.loads(m.send_message("t", b""))["sequence_number"] == 0


def test_manager_reads():
    m = zorv.ZORVProtocolManager()
    assert m.get_connection_info("a") is None
    assert m.close_connection("a") is False
    assert m.stats is not m.stats
    assert type(m.stats) is zorv.ZORVProtocolStats
    dp = m.default_protocol
    assert dp is zorv.ZORVProtocolType.Global and int(dp) == 0
    assert repr(dp) == "ZORVProtocolType.Global"
    assert inspect.signature(m.send_message_with_flags).parameters.keys() == {"target", "data", "_flags"}
    with pytest.raises(AttributeError):
        m.stats = None


class Index:
    def __index__(self):
        return 7


# Anything but an int from 0 to 255 as an item is the wrong kind, out-of-range
# ints included.
@pytest.mark.parametrize("params,error", [
    (b"\x00\x7f\xff", None), (bytearray(b"ab"), None), ([0, 127, 255], None), ((), None), ([Index()], None),
    ([256], "item must be an int from 0 to 255$"), ([-1], "item must be an int from 0 to 255$"),
    ([2 ** 70], "item must be an int from 0 to 255$"), ([0, -(2 ** 70)], "item must be an int from 0 to 255$"),
    ([1.0], "item must be an int from 0 to 255, not float$"), ([1, "x"], "item must be an int from 0 to 255, not str$"),
    ("ab", "must be bytes, bytearray or a sequence of ints from 0 to 255, not str$"),
    (None, "must be bytes, bytearray or a sequence of ints from 0 to 255, not NoneType$"),
])
def test_method_call_params(params, error):
    if error:
        with pytest.raises(TypeError, match=r"^ZORVMethodCall\(\) argument 'params' " + error):
            zorv.ZORVMethodCall("m", params)
    else:
        zorv.ZORVMethodCall("m", params)
        zorv.ZORVMethodCall(method_name="m", params=params)


def test_method_call_params_emptied_while_read():
    items = []

    class Clearing:
        def __index__(self):
            items.clear()
            return 1

    items.extend([Clearing(), 2, 3])
    zorv.ZORVMethodCall("m", items)  # reads what is left, never past the list's end


def test_module_call_classes():
    with pytest.raises(TypeError, match="'method_name'"):
        zorv.ZORVMethodCall(1, "bad")
    with pytest.raises(TypeError):
        zorv.ZORVMethodResponse(1)
    zorv.ZORVMethodResponse()
    e = zorv.ZORVModuleEndpoint("billing")
    assert e.get_module_name() == "billing"
    assert e.list_methods() == [] and e.list_methods() is not e.list_methods()
    assert zorv.ZORVModuleEndpoint(module_name="x").get_module_name() == "x"
    with pytest.raises(TypeError, match="'module_name'"):
        zorv.ZORVModuleEndpoint(b"x")
