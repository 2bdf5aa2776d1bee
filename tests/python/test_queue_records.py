"""The message-queue record classes: ZORVQueueMessage, ZORVQueueStats,
ZORVQueueConfig, ZORVQueueBackendType, ZORVRetryPolicy, ZORVDeadLetterConfig."""
import inspect
import re

import pytest

import zorv
from zorv import (ZORVDeadLetterConfig, ZORVQueueBackendType, ZORVQueueConfig, ZORVQueueMessage,
                  ZORVQueueStats, ZORVRetryPolicy)

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z")


def test_registered_in_queue_submodule_in_order():
    names = ["ZORVQueueConfig", "ZORVQueueMessage", "ZORVQueueStats", "ZORVQueueBackendType",
             "ZORVRetryPolicy", "ZORVDeadLetterConfig"]
    assert [n for n in zorv.queue.__all__ if n in names] == names
    top = [n for n in zorv.__all__ if n in names]
    assert top == names
    assert zorv.__all__.index("ZORVQueueConfig") > zorv.__all__.index("ZORVCacheEvent")
    for n in names:
        assert getattr(zorv.queue, n) is getattr(zorv, n)


@pytest.mark.parametrize("payload", [b"abc", bytearray(b"abc"), [97, 98, 99], (97, 98, 99)])
def test_message_from_bytes_or_int_sequence(payload):
    m = ZORVQueueMessage(payload)
    assert m.get_payload_string() == "abc"
    assert UUID4.match(m.get_id())


def test_message_ids_differ_and_payload_text():
    assert ZORVQueueMessage(b"").get_id() != ZORVQueueMessage(b"").get_id()
    assert ZORVQueueMessage(payload=b"").get_payload_string() == ""
    assert ZORVQueueMessage.py_new_with_string("é☃😀").get_payload_string() == "é☃😀"
    assert ZORVQueueMessage(bytes([255])).get_payload_string() == "\ufffd"
    assert ZORVQueueMessage(b"a\xffb\x00").get_payload_string() == "a\ufffdb\x00"
    assert ZORVQueueMessage(bytes(range(256))).get_payload_string().encode("utf-8", "surrogatepass")[:128] == bytes(range(128))


@pytest.mark.parametrize("payload, exc", [
    ("abc", TypeError), (5, TypeError), (None, TypeError), ([1, "x"], TypeError), ([1.0], TypeError),
    ({1: 2}, TypeError), ([256], OverflowError), ([-1], OverflowError), ([2 ** 70], OverflowError),
])
def test_message_refuses_bad_payloads(payload, exc):
    with pytest.raises(exc, match=r"^ZORVQueueMessage\(\) argument 'payload'"):
        ZORVQueueMessage(payload)


def test_message_argument_errors():
    with pytest.raises(TypeError, match="payload"):
        ZORVQueueMessage()
    with pytest.raises(TypeError, match="payload"):
        ZORVQueueMessage.py_new_with_string(b"abc")
    with pytest.raises(TypeError):
        ZORVQueueMessage(b"a", b"b")


def test_message_and_stats_surface():
    assert ZORVQueueMessage.__text_signature__ == "(payload)"
    assert ZORVQueueMessage.__doc__.startswith("Message structure for queue operations.\n\nThis struct represents")
    assert str(inspect.signature(ZORVQueueMessage.py_new_with_string)) == "(payload)"
    assert str(inspect.signature(ZORVQueueMessage.get_id)) == "(self, /)"
    public = {n for n in dir(ZORVQueueMessage) if not n.startswith("_")}
    assert public == {"get_id", "get_payload_string", "py_new_with_string"}
    s = ZORVQueueStats("orders")
    assert ZORVQueueStats.__text_signature__ == "(queue_name)"
    assert ZORVQueueStats.__doc__.startswith("Statistics for queue monitoring.\n\n")
    assert not [n for n in dir(s) if not n.startswith("_")]
    with pytest.raises(TypeError):
        ZORVQueueStats(1)
    m = ZORVQueueMessage(b"x")
    assert m != ZORVQueueMessage(b"x") and m == m  # identity only


def test_config_defaults_and_factories():
    for c in (ZORVQueueConfig(), ZORVQueueConfig.py_new_with_memory_backend()):
        assert c.enabled is True
        assert int(c.backend_type) == 0 and repr(c.backend_type) == "ZORVQueueBackendType.Memory"
        assert (c.max_connections, c.message_max_size, c.consumer_timeout_ms, c.producer_timeout_ms) == \
            (10, 1048576, 30000, 5000)
        assert c.connection_string.startswith("memory://") and len(c.connection_string) == 18
    r = ZORVQueueConfig.py_new_with_redis_backend(" redis://h:1/2 ")
    assert int(r.backend_type) == 3 and r.connection_string == " redis://h:1/2 "
    assert (r.enabled, r.max_connections, r.producer_timeout_ms) == (True, 10, 5000)
    with pytest.raises(TypeError, match="connection_string"):
        ZORVQueueConfig.py_new_with_redis_backend(None)
    with pytest.raises(TypeError):
        ZORVQueueConfig(1)


def test_backend_type_enumeration():
    variants = [("Memory", 0), ("RabbitMQ", 1), ("Kafka", 2), ("Redis", 3)]
    for name, number in variants:
        v = getattr(ZORVQueueBackendType, name)
        assert int(v) == number
        assert repr(v) == str(v) == "ZORVQueueBackendType." + name
        assert v is getattr(ZORVQueueBackendType, name)
    with pytest.raises(TypeError, match="cannot create 'zorv.ZORVQueueBackendType' instances"):
        ZORVQueueBackendType()
    c = ZORVQueueConfig()
    c.backend_type = ZORVQueueBackendType.Redis
    got = c.backend_type
    assert int(got) == 3 and got is ZORVQueueBackendType.Redis and got == ZORVQueueBackendType.Redis
    assert got is c.backend_type


@pytest.mark.parametrize("text, number", [
    ("redis", 3), ("REDIS", 3), ("Redis", 3), ("rabbitmq", 1), ("RABBITMQ", 1), ("kafka", 2),
    ("\u212aafka", 2), ("MEMORY", 0), ("amqp", 0), ("", 0), (" redis", 0), ("redis ", 0), ("rédis", 0),
])
def test_backend_type_from_string(text, number):
    got = ZORVQueueBackendType.from_string(text)
    assert int(got) == number and type(got) is ZORVQueueBackendType


def test_backend_type_from_string_refuses_non_str():
    with pytest.raises(TypeError, match="'s'"):
        ZORVQueueBackendType.from_string(3)
    assert str(inspect.signature(ZORVQueueBackendType.from_string)) == "(s)"


# (class, property, good value, read back, bad values with the exception each raises)
PROPERTIES = [
    (ZORVQueueConfig, "enabled", False, False, [(1, TypeError), (None, TypeError)]),
    (ZORVQueueConfig, "connection_string", "redis://x", "redis://x", [(b"x", TypeError), (1, TypeError)]),
    (ZORVQueueConfig, "max_connections", 4294967295, 4294967295,
     [(-1, OverflowError), (4294967296, OverflowError), (1.0, TypeError), ("1", TypeError)]),
    (ZORVQueueConfig, "message_max_size", 2 ** 64 - 1, 2 ** 64 - 1, [(2 ** 64, OverflowError), (-1, OverflowError)]),
    (ZORVQueueConfig, "consumer_timeout_ms", 0, 0, [(-5, OverflowError)]),
    (ZORVQueueConfig, "producer_timeout_ms", 7, 7, [(None, TypeError)]),
    (ZORVQueueConfig, "backend_type", ZORVQueueBackendType.Kafka, None, [(3, TypeError), ("Redis", TypeError)]),
    (ZORVRetryPolicy, "max_retries", 0, 0, [(-1, OverflowError), (2 ** 32, OverflowError)]),
    (ZORVRetryPolicy, "initial_delay_ms", 5, 5, [(-1, OverflowError)]),
    (ZORVRetryPolicy, "max_delay_ms", 6, 6, [(2 ** 64, OverflowError)]),
    (ZORVRetryPolicy, "backoff_multiplier", 3, 3.0, [("2", TypeError), (None, TypeError)]),
    (ZORVDeadLetterConfig, "enabled", True, True, [(1, TypeError)]),
    (ZORVDeadLetterConfig, "max_retry_count", 9, 9, [(-1, OverflowError)]),
    (ZORVDeadLetterConfig, "dead_letter_queue_name", "dlq", "dlq", [(["d"], TypeError)]),
    (ZORVDeadLetterConfig, "ttl_hours", 48, 48, [(2 ** 32, OverflowError)]),
]


@pytest.mark.parametrize("cls, name, good, back, bads", PROPERTIES,
                         ids=[f"{p[0].__name__}.{p[1]}" for p in PROPERTIES])
def test_properties(cls, name, good, back, bads):
    obj = cls()
    before = getattr(obj, name)
    for bad, exc in bads:
        with pytest.raises(exc) as info:
            setattr(obj, name, bad)
        if exc is TypeError:
            assert name in str(info.value)
        got = getattr(obj, name)
        assert (int(got) == int(before)) if name == "backend_type" else got == before
    setattr(obj, name, good)
    got = getattr(obj, name)
    if name == "backend_type":
        assert int(got) == int(good)
    else:
        assert got == back and type(got) is type(back)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(obj, name)


def test_property_docs():
    assert ZORVQueueConfig.enabled.__doc__ == "Whether the queue system is enabled"
    assert ZORVQueueConfig.backend_type.__doc__ == "The type of queue backend to use"
    assert ZORVRetryPolicy.backoff_multiplier.__doc__ == \
        "Multiplier for exponential backoff (e.g., 2.0 for doubling delay each retry)"
    assert ZORVDeadLetterConfig.ttl_hours.__doc__ == "Time-to-live for messages in the dead letter queue in hours"
    props = [n for n, v in vars(ZORVQueueConfig).items() if isinstance(v, type(ZORVQueueConfig.enabled))]
    assert props == ["enabled", "backend_type", "connection_string", "max_connections", "message_max_size",
                     "consumer_timeout_ms", "producer_timeout_ms"]


def test_retry_policy_and_dead_letter_factories():
    p = ZORVRetryPolicy()
    assert (p.max_retries, p.initial_delay_ms, p.max_delay_ms, p.backoff_multiplier) == (3, 1000, 60000, 2.0)
    p = ZORVRetryPolicy.py_new_with_values(5, 10, 20, 1.5)
    assert (p.max_retries, p.initial_delay_ms, p.max_delay_ms, p.backoff_multiplier) == (5, 10, 20, 1.5)
    p = ZORVRetryPolicy.py_new_with_values(0, 100, 1, 0.5)  # not related to each other
    assert (p.max_retries, p.initial_delay_ms, p.max_delay_ms, p.backoff_multiplier) == (0, 100, 1, 0.5)
    assert str(inspect.signature(ZORVRetryPolicy.py_new_with_values)) == \
        "(max_retries, initial_delay_ms, max_delay_ms, backoff_multiplier)"
    with pytest.raises(OverflowError):
        ZORVRetryPolicy.py_new_with_values(-1, 1, 1, 1.0)
    with pytest.raises(TypeError, match="backoff_multiplier"):
        ZORVRetryPolicy.py_new_with_values(1, 1, 1, "x")
    d = ZORVDeadLetterConfig()
    assert (d.enabled, d.max_retry_count, d.dead_letter_queue_name, d.ttl_hours) == (False, 3, "dead_letter", 24)
    d = ZORVDeadLetterConfig.py_new_enabled("failed", 48)
    assert (d.enabled, d.max_retry_count, d.dead_letter_queue_name, d.ttl_hours) == (True, 3, "failed", 48)
    with pytest.raises(OverflowError):
        ZORVDeadLetterConfig.py_new_enabled("failed", 2 ** 32)


def test_class_docs():
    assert ZORVQueueConfig.__doc__.splitlines() == [
        "Main queue configuration structure.", "",
        "This structure contains all the configuration options for the queue system, including",
        "backend selection, connection settings, timeouts, retry policies, and dead letter queue",
        "configuration."]
    assert ZORVQueueBackendType.__doc__.splitlines()[0] == "Enum representing supported queue backend types."
    assert ZORVRetryPolicy.__doc__.splitlines()[0] == "Configuration for message retry behavior."
    assert ZORVDeadLetterConfig.__doc__.splitlines()[0] == "Configuration for dead letter queue functionality."
    for cls in (ZORVQueueConfig, ZORVRetryPolicy, ZORVDeadLetterConfig):
        assert cls.__text_signature__ == "()"
