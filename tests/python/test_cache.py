"""ZORVCacheManager, ZORVCacheEvent, ZORVCachedValue and ZORVCacheStats."""
import inspect
import threading
import time

import pytest

import zorv
from conftest import join_all
from zorv import (ZORVCachedValue, ZORVCacheEvent, ZORVCacheManager,
                  ZORVCacheStats)


@pytest.fixture
def cache():
    return ZORVCacheManager()


# --- ZORVCacheManager ---------------------------------------------------------

def test_set_get_exists_delete(cache):
    assert cache.set("k", "v", None) is None
    assert cache.get("k") == "v"
    assert cache.exists("k") is True
    assert cache.delete("k") is True
    assert cache.delete("k") is False
    assert cache.get("k") is None
    assert cache.exists("k") is False


@pytest.mark.parametrize("value", ["", "abc", 'say "hi"\n\\', "caf\u00e9 \u4e2d \U0001F600", "\x00\x1f\x7f",
                                   "x" * 100_000])
def test_texts_come_back_unchanged(cache, value):
    cache.set(key="k", value=value, ttl_seconds=60)
    assert cache.get(key="k") == value


def test_random_texts_of_every_kind_come_back_unchanged(cache):
    # Long and short runs of plain text between controls, quotes, backslashes
    # and characters of every UTF-8 length, U+2028 among them; each value is
    # read back as a str equal to what was set, whatever its width.
    import random
    rng = random.Random(30)
    pieces = ["a", " ", "/", "\x7f", '"', "\\", "\n", "\x00", "\x1f", "\u00e9", "\u2028", "\u4e2d",
              "\U0001F600", "\uffff", "\U0010FFFF"]
    for i in range(2000):
        plain = rng.random()
        n = rng.randrange(0, 300) * (40 if i % 50 == 0 else 1)
        value = "".join("x" if rng.random() < plain else rng.choice(pieces) for _ in range(n))
        key = f"k\u00e9{i % 7}"
        cache.set(key, value, None)
        assert cache.get(key) == value, (i, value)


def test_lone_surrogates_are_refused_and_nothing_is_stored(cache):
    for value in ("\ud800", "a\udfffb"):
        with pytest.raises(UnicodeEncodeError):
            cache.set("k", value, None)
        assert cache.exists("k") is False
    with pytest.raises(UnicodeEncodeError):
        cache.get("\ud800")


def test_ttl_zero_is_expired_at_once(cache):
    cache.set("k", "v", 0)
    assert cache.exists("k") is False
    cache.set("k", "v", 0)
    assert cache.get("k") is None
    assert cache.cleanup_expired() == 0  # both reads removed it already


def test_largest_ttl_never_expires(cache):
    cache.set("k", "v", 2**64 - 1)
    assert cache.get("k") == "v"
    assert cache.cleanup_expired() == 0


def test_times_follow_the_wall_clock_right_after_a_second_boundary(cache):
    # The moment a clock that lags the wall clock would still show the old second.
    start = int(time.time())
    while int(now := time.time()) == start:
        pass
    second = int(now)
    value = ZORVCachedValue("x", 5)
    cache.set("k", "v", 1)
    assert value.last_accessed >= second and value.expires_at >= second + 5
    time.sleep(0.05)
    assert cache.get("k") == "v"  # lives until the next second, not a few ms


def test_cleanup_expired_counts_unread_expired_entries(cache):
    assert cache.cleanup_expired() == 0
    cache.set("a", "1", 0)
    cache.set("b", "2", 0)
    cache.set("c", "3", None)
    assert cache.cleanup_expired() == 2
    assert cache.get("c") == "3"


def test_managers_are_independent():
    a, b = ZORVCacheManager(), ZORVCacheManager()
    a.set("k", "v", None)
    assert b.get("k") is None
    assert a.stats().hits == 0 and b.stats().misses == 1


def test_stats_are_new_copies(cache):
    cache.set("k", "v", None)
    cache.get("k")
    cache.get("k")
    cache.get("missing")
    cache.exists("k")
    s = cache.stats()
    assert (s.hits, s.misses, s.entries, s.memory_usage_bytes, s.avg_hit_rate, s.hit_count, s.miss_count,
            s.eviction_count) == (2, 1, 0, 0, 0.0, 0, 0, 0)
    s.hits = 99
    t = cache.stats()
    assert t is not s and t.hits == 2
    cache.clear()
    assert cache.get("k") is None
    assert cache.stats().hits == 2  # clear leaves the counters


@pytest.mark.parametrize("call, arg", [
    (lambda c: c.get(1), "key"),
    (lambda c: c.get(None), "key"),
    (lambda c: c.set(b"k", "v", None), "key"),
    (lambda c: c.set("k", 1, None), "value"),
    (lambda c: c.set("k", "v", "1"), "ttl_seconds"),
    (lambda c: c.set("k", "v", 1.5), "ttl_seconds"),
    (lambda c: c.set("k", "v"), "ttl_seconds"),      # no default
    (lambda c: c.set(key="k", value="v"), "ttl_seconds"),
    (lambda c: c.delete(["k"]), "key"),
    (lambda c: c.exists(), "key"),
])
def test_wrong_or_missing_arguments_raise_type_error(cache, call, arg):
    with pytest.raises(TypeError, match=arg):
        call(cache)


def test_surplus_and_unknown_arguments(cache):
    with pytest.raises(TypeError):
        cache.get("a", "b")
    with pytest.raises(TypeError):
        cache.clear(1)
    with pytest.raises(TypeError, match="nope"):
        cache.get(nope="k")


@pytest.mark.parametrize("ttl", [-1, 2**64, -(2**70)])
def test_ttl_out_of_range_raises_overflow_error(cache, ttl):
    with pytest.raises(OverflowError):
        cache.set("k", "v", ttl)
    assert cache.exists("k") is False


def test_text_signatures():
    assert ZORVCacheManager.__text_signature__ == "()"
    sigs = {name: getattr(ZORVCacheManager, name).__text_signature__
            for name in ("get", "set", "delete", "exists", "clear", "stats", "cleanup_expired")}
    assert sigs == {"get": "($self, key)", "set": "($self, key, value, ttl_seconds)", "delete": "($self, key)",
                    "exists": "($self, key)", "clear": "($self)", "stats": "($self)",
                    "cleanup_expired": "($self)"}
    assert str(inspect.signature(ZORVCacheManager.set)) == "(self, /, key, value, ttl_seconds)"


def test_threads_hammering_one_manager_end_consistent():
    cache = ZORVCacheManager()
    rounds, keys, nthreads = 30, 200, 8
    errors = []
    gets = [0] * nthreads

    def work(t):
        try:
            for r in range(rounds):
                for i in range(keys):
                    own = f"t{t}:{i}"
                    cache.set(own, f"{r}", None)
                    cache.set(f"shared:{i}", own, None if i % 2 else 3600)
                    assert cache.get(own) == f"{r}"
                    assert cache.get(f"shared:{i}").endswith(f":{i}")
                    gets[t] += 2
                    if i % 4 == 0:
                        assert cache.delete(own) is True
                        assert cache.exists(own) is False
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(nthreads)]
    for th in threads:
        th.start()
    join_all(threads)
    assert errors == []
    for t in range(nthreads):
        for i in range(keys):
            assert cache.get(f"t{t}:{i}") == (None if i % 4 == 0 else str(rounds - 1))
    s = cache.stats()
    assert s.hits == sum(gets) + nthreads * keys * 3 // 4
    assert s.misses == nthreads * keys // 4


# --- ZORVCacheEvent -----------------------------------------------------------

def test_event_base_cannot_be_created():
    with pytest.raises(TypeError, match="cannot create 'zorv.ZORVCacheEvent' instances"):
        ZORVCacheEvent()


def test_event_variants():
    Inv, Pat, Clr = ZORVCacheEvent.Invalidate, ZORVCacheEvent.InvalidatePattern, ZORVCacheEvent.Clear
    assert (Inv.__name__, Pat.__name__, Clr.__name__) == (
        "ZORVCacheEvent_Invalidate", "ZORVCacheEvent_InvalidatePattern", "ZORVCacheEvent_Clear")
    assert all(issubclass(c, ZORVCacheEvent) for c in (Inv, Pat, Clr))
    assert (Inv.__text_signature__, Pat.__text_signature__, Clr.__text_signature__) == ("(key)", "(pattern)", "()")
    assert (Inv.__match_args__, Pat.__match_args__, Clr.__match_args__) == (("key",), ("pattern",), ())
    assert Inv("k").key == "k" and Inv(key="k").key == "k"
    assert Pat(pattern="user:*").pattern == "user:*"
    assert not hasattr(zorv, "ZORVCacheEvent_Invalidate")


def test_event_matching():
    def kind(e):
        match e:
            case ZORVCacheEvent.Invalidate(key):
                return ("invalidate", key)
            case ZORVCacheEvent.InvalidatePattern(pattern=p):
                return ("pattern", p)
            case ZORVCacheEvent.Clear():
                return ("clear",)
    assert kind(ZORVCacheEvent.Invalidate("a")) == ("invalidate", "a")
    assert kind(ZORVCacheEvent.InvalidatePattern("p.*")) == ("pattern", "p.*")
    assert kind(ZORVCacheEvent.Clear()) == ("clear",)


def test_clear_is_an_empty_sequence_and_others_are_not_sequences():
    c = ZORVCacheEvent.Clear()
    assert len(c) == 0
    for idx in (0, 1, 2**64 - 1):
        with pytest.raises(IndexError, match="^tuple index out of range$"):
            c[idx]
    for idx in (-1, 2**64, 2**70):
        with pytest.raises(OverflowError):
            c[idx]
    with pytest.raises(TypeError, match="'idx' must be int, not str"):
        c["0"]
    with pytest.raises(TypeError):
        len(ZORVCacheEvent.Invalidate("k"))
    with pytest.raises(TypeError):
        ZORVCacheEvent.Invalidate("k")[0]


@pytest.mark.parametrize("make, arg", [
    (lambda: ZORVCacheEvent.Invalidate(1), "key"),
    (lambda: ZORVCacheEvent.Invalidate(), "key"),
    (lambda: ZORVCacheEvent.InvalidatePattern(None), "pattern"),
])
def test_event_argument_errors(make, arg):
    with pytest.raises(TypeError, match=arg):
        make()
    with pytest.raises(TypeError):
        ZORVCacheEvent.Clear(1)


def test_event_fields_are_read_only():
    e = ZORVCacheEvent.Invalidate("k")
    with pytest.raises(AttributeError):
        e.key = "x"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del e.key


# --- ZORVCachedValue ----------------------------------------------------------

def test_cached_value_expiry():
    now = int(time.time())
    v = ZORVCachedValue("x", 0)
    assert v.is_expired() is True
    assert abs(v.expires_at - now) <= 1 and abs(v.last_accessed - now) <= 1
    n = ZORVCachedValue(value="x", ttl_seconds=None)
    assert n.is_expired() is False and n.expires_at is None
    n.expires_at = now - 10
    assert n.is_expired() is True
    n.expires_at = None
    assert n.is_expired() is False
    live = ZORVCachedValue("x", 3600)
    exp = live.expires_at
    live.last_accessed = 5
    assert live.touch() is None
    assert live.expires_at == exp and abs(live.last_accessed - now) <= 1


def test_cached_value_default_and_signature():
    d = ZORVCachedValue.default()
    assert d.value == "" and d.expires_at is None and abs(d.last_accessed - time.time()) <= 1
    assert ZORVCachedValue.__text_signature__ == "(value, ttl_seconds)"
    with pytest.raises(TypeError, match="ttl_seconds"):
        ZORVCachedValue("x")
    with pytest.raises(TypeError, match="value"):
        ZORVCachedValue(1, None)
    with pytest.raises(OverflowError):
        ZORVCachedValue("x", -1)


@pytest.mark.parametrize("cls, make, prop, bad, exc", [
    (ZORVCachedValue, lambda: ZORVCachedValue("x", None), "value", 1, TypeError),
    (ZORVCachedValue, lambda: ZORVCachedValue("x", None), "expires_at", "1", TypeError),
    (ZORVCachedValue, lambda: ZORVCachedValue("x", None), "expires_at", -1, OverflowError),
    (ZORVCachedValue, lambda: ZORVCachedValue("x", None), "last_accessed", 2**64, OverflowError),
    (ZORVCacheStats, ZORVCacheStats, "hits", -1, OverflowError),
    (ZORVCacheStats, ZORVCacheStats, "eviction_count", 2**64, OverflowError),
    (ZORVCacheStats, ZORVCacheStats, "entries", "1", TypeError),
    (ZORVCacheStats, ZORVCacheStats, "avg_hit_rate", "0.5", TypeError),
    (ZORVCacheStats, ZORVCacheStats, "misses", None, TypeError),
])
def test_record_property_conversions(cls, make, prop, bad, exc):
    obj = make()
    with pytest.raises(exc) as info:
        setattr(obj, prop, bad)
    if exc is TypeError:
        assert prop in str(info.value)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(obj, prop)


# --- ZORVCacheStats -----------------------------------------------------------

FIELDS = ["hits", "misses", "entries", "memory_usage_bytes", "avg_hit_rate", "hit_count", "miss_count",
          "eviction_count"]


def test_stats_records():
    for s in (ZORVCacheStats(), ZORVCacheStats.default_stats()):
        assert [getattr(s, f) for f in FIELDS] == [0, 0, 0, 0, 0.0, 0, 0, 0]
        assert isinstance(s.avg_hit_rate, float)
    s = ZORVCacheStats()
    for i, f in enumerate(FIELDS):
        setattr(s, f, 2**64 - 1 if f != "avg_hit_rate" else 0.25)
    assert s.hits == 2**64 - 1 and s.avg_hit_rate == 0.25
    assert ZORVCacheStats.__text_signature__ == "()"
    with pytest.raises(TypeError):
        ZORVCacheStats(1)


def test_registration_order():
    names = ["ZORVCacheManager", "ZORVCacheConfig", "ZORVCacheBackendType", "ZORVCachePolicy", "ZORVCacheStats",
             "ZORVCachedValue", "ZORVCacheEvent"]
    assert [n for n in zorv.cache.__all__ if n in names] == names
    assert [n for n in zorv.__all__ if n in names] == names
    for n in names:
        assert getattr(zorv.cache, n) is getattr(zorv, n)
