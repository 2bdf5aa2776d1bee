"""ZORVCacheConfig, ZORVCacheBackendType and ZORVCachePolicy."""
import datetime
from urllib.parse import urlparse

import pytest

from zorv import ZORVCacheBackendType, ZORVCacheConfig, ZORVCachePolicy


@pytest.mark.parametrize("make", [ZORVCacheConfig, ZORVCacheConfig.default_config])
def test_config_defaults(make):
    c = make()
    assert c.enabled is True
    assert (c.default_ttl_secs, c.max_memory_mb, c.cleanup_interval_secs, c.redis_pool_size) == (3600, 512, 300, 10)
    assert int(c.backend_type) == 0
    url = urlparse(c.redis_url)
    assert url.scheme == "redis" and url.hostname in ("127.0.0.1", "localhost") and url.port == 6379


def test_backend_type_enumeration():
    assert [int(ZORVCacheBackendType.Memory), int(ZORVCacheBackendType.Redis),
            int(ZORVCacheBackendType.Hybrid)] == [0, 1, 2]
    assert repr(ZORVCacheBackendType.Memory) == "ZORVCacheBackendType.Memory"
    assert ZORVCacheBackendType.Redis is ZORVCacheBackendType.Redis
    with pytest.raises(TypeError, match="cannot create 'zorv.ZORVCacheBackendType' instances"):
        ZORVCacheBackendType()


def test_backend_type_property_hands_out_the_variant_objects():
    c = ZORVCacheConfig()
    c.backend_type = ZORVCacheBackendType.Hybrid
    got = c.backend_type
    assert repr(got) == "ZORVCacheBackendType.Hybrid" and int(got) == 2
    assert got is ZORVCacheBackendType.Hybrid and got is c.backend_type
    assert got == ZORVCacheBackendType.Hybrid and got != ZORVCacheBackendType.Memory
    with pytest.raises(TypeError, match="backend_type"):
        c.backend_type = 2
    assert int(c.backend_type) == 2


def test_config_fields_read_back_and_are_per_object():
    a, b = ZORVCacheConfig(), ZORVCacheConfig()
    a.enabled = False
    a.default_ttl_secs = 2**64 - 1
    a.redis_url = "redis://cache.internal:7000/2"
    a.redis_pool_size = 0
    assert (a.enabled, a.default_ttl_secs, a.redis_url, a.redis_pool_size) == (
        False, 2**64 - 1, "redis://cache.internal:7000/2", 0)
    assert (b.enabled, b.default_ttl_secs, b.redis_pool_size) == (True, 3600, 10)


@pytest.mark.parametrize("prop, bad, exc", [
    ("enabled", 1, TypeError),
    ("enabled", None, TypeError),
    ("default_ttl_secs", "60", TypeError),
    ("default_ttl_secs", 1.0, TypeError),
    ("max_memory_mb", -1, OverflowError),
    ("cleanup_interval_secs", 2**64, OverflowError),
    ("redis_pool_size", -5, OverflowError),
    ("redis_url", b"redis://x", TypeError),
    ("backend_type", "Memory", TypeError),
])
def test_config_property_errors(prop, bad, exc):
    c = ZORVCacheConfig()
    with pytest.raises(exc) as info:
        setattr(c, prop, bad)
    if exc is TypeError:
        assert prop in str(info.value)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(c, prop)


@pytest.mark.parametrize("make", [ZORVCachePolicy, ZORVCachePolicy.default_policy])
def test_policy_defaults(make):
    p = make()
    assert p.ttl == datetime.timedelta(seconds=3600)
    assert p.refresh_on_access is False
    assert p.max_size is None


@pytest.mark.parametrize("ttl", [
    datetime.timedelta(0),
    datetime.timedelta(seconds=1, microseconds=250),
    datetime.timedelta(days=3, seconds=7, microseconds=999_999),
    datetime.timedelta.max,
    None,
])
def test_policy_ttl_reads_back_unchanged(ttl):
    p = ZORVCachePolicy()
    p.ttl = ttl
    assert p.ttl == ttl


def test_policy_fields_and_errors():
    p = ZORVCachePolicy()
    p.refresh_on_access = True
    p.max_size = 2**64 - 1
    assert (p.refresh_on_access, p.max_size) == (True, 2**64 - 1)
    p.max_size = None
    assert p.max_size is None
    with pytest.raises(ValueError):
        p.ttl = datetime.timedelta(microseconds=-1)
    assert p.ttl == datetime.timedelta(seconds=3600)  # unchanged by the refused value
    for prop, bad, exc in [("ttl", 3600, TypeError), ("ttl", "1h", TypeError),
                           ("refresh_on_access", 0, TypeError), ("max_size", -1, OverflowError),
                           ("max_size", 1.5, TypeError)]:
        with pytest.raises(exc) as info:
            setattr(p, prop, bad)
        if exc is TypeError:
            assert prop in str(info.value)
    for prop in ("ttl", "refresh_on_access", "max_size"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(p, prop)


def test_signatures_and_documentation():
    assert ZORVCacheConfig.__text_signature__ == "()"
    assert ZORVCachePolicy.__text_signature__ == "()"
    for cls, props in [(ZORVCacheConfig, ["enabled", "default_ttl_secs", "max_memory_mb", "cleanup_interval_secs",
                                          "backend_type", "redis_url", "redis_pool_size"]),
                       (ZORVCachePolicy, ["ttl", "refresh_on_access", "max_size"])]:
        for name in props:
            doc = getattr(cls, name).__doc__
            assert doc and "\n" not in doc, name
    with pytest.raises(TypeError):
        ZORVCacheConfig(enabled=False)
