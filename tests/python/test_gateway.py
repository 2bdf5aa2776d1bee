"""Gateway, router, limits and breakers, service mesh, discovery and traffic records."""
import inspect

import pytest

import zorv

GATEWAY_TOP = ["ZORVGateway", "ZORVGatewayConfig", "ZORVRouter", "ZORVRoute", "ZORVRateLimiter",
               "ZORVRateLimitConfig", "RateLimitStats", "ZORVSlidingWindowRateLimiter", "ZORVCircuitBreaker",
               "ZORVCircuitBreakerConfig", "ZORVCircuitBreakerState", "CircuitBreakerMetrics"]
MESH_TOP = ["ZORVServiceMesh", "ZORVServiceMeshConfig", "ZORVServiceDiscovery", "ZORVServiceInstance",
            "ZORVServiceStatus", "ZORVHealthChecker", "ZORVTrafficRoute", "ZORVMatchCriteria", "ZORVRouteAction",
            "ZORVWeightedDestination"]
REFUSAL = "Async traffic management not supported from Python yet"


def test_registration():
    names = zorv.__all__
    start = names.index("ZORVGateway")
    assert names[start:start + 22] == GATEWAY_TOP + MESH_TOP
    assert zorv.gateway.__all__ == ["ZORVGateway", "ZORVGatewayConfig", "ZORVRoute", "ZORVRouter"]
    assert zorv.service_mesh.__all__ == ["ZORVServiceMesh", "ZORVServiceMeshConfig", "ZORVServiceDiscovery",
                                         "ZORVServiceInstance", "ZORVHealthChecker", "ZORVTrafficManager"]
    assert zorv.gateway.ZORVRouter is zorv.ZORVRouter
    assert not hasattr(zorv, "ZORVTrafficManager") and not hasattr(zorv, "ZORVServiceEndpoint")
    assert not hasattr(zorv, "ZORVRouteAction_Route")


@pytest.mark.parametrize("name", ["ZORVRateLimiter", "ZORVSlidingWindowRateLimiter", "ZORVCircuitBreaker",
                                  "ZORVCircuitBreakerState", "ZORVServiceMeshConfig", "ZORVServiceDiscovery",
                                  "ZORVServiceInstance", "ZORVServiceStatus", "ZORVTrafficRoute",
                                  "ZORVMatchCriteria", "ZORVWeightedDestination", "ZORVRouteAction"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError, match="cannot create"):
        getattr(zorv, name)()


def test_router():
    r = zorv.ZORVRouter()
    assert r.get_route_count() == 0
    for method in ["get", "put", "post", "patch", "delete", "options"]:
        assert getattr(r, f"add_{method}_route")("/users") is None
    r.add_get_route("/users")
    r.add_custom_route("get", "")
    assert r.get_route_count() == 8
    assert r.clear_all_routes() is None and r.get_route_count() == 0
    r.add_post_route("/x")
    assert r.get_route_count() == 1
    with pytest.raises(TypeError, match="'path'"):
        r.add_get_route(1)
    with pytest.raises(TypeError, match="'method'"):
        r.add_custom_route(None, "/")
    assert r.get_route_count() == 1
    assert str(inspect.signature(r.add_custom_route)) == "(method, path)"
    assert r.add_get_route.__doc__ == "Adds a GET route to the router from Python"
    zorv.ZORVRoute("GET", "/")
    assert zorv.ZORVRoute.__text_signature__ == "(method, path)"


def test_gateway_and_config():
    zorv.ZORVGateway()
    zorv.ZORVGatewayConfig()
    make = zorv.ZORVGatewayConfig.py_new_with_address
    assert type(make("", 65535)) is zorv.ZORVGatewayConfig
    for port in [65536, -1]:
        with pytest.raises(OverflowError):
            make("0.0.0.0", port)
    with pytest.raises(TypeError, match="'listen_address'"):
        make(1, 80)


SETTINGS = [
    (zorv.ZORVRateLimitConfig, [("requests_per_second", 10, 32), ("burst_size", 20, 32), ("window_seconds", 60, 64)]),
    (zorv.ZORVCircuitBreakerConfig, [("failure_threshold", 5, 32), ("success_threshold", 3, 32),
                                     ("timeout_seconds", 60, 64), ("monitoring_period_seconds", 30, 64)]),
]


@pytest.mark.parametrize("cls,fields", SETTINGS, ids=lambda v: getattr(v, "__name__", ""))
def test_settings_accessors(cls, fields):
    c = cls()
    for name, default, bits in fields:
        get, set_ = getattr(c, "get_" + name), getattr(c, "set_" + name)
        assert get() == default
        assert set_(0) is None and get() == 0
        set_(2**bits - 1)
        assert get() == 2**bits - 1
        with pytest.raises(OverflowError):
            set_(2**bits)
        with pytest.raises(OverflowError):
            set_(-1)
        with pytest.raises(TypeError, match="'value'"):
            set_("1")
        assert get() == 2**bits - 1
    made = cls.py_new_with_values(*[0] * len(fields))
    assert [getattr(made, "get_" + n)() for n, _, _ in fields] == [0] * len(fields)


def test_stats_and_metrics_records():
    s = zorv.RateLimitStats(3, 2**64 - 1)
    assert (s.get_current_tokens(), s.get_total_requests()) == (3, 2**64 - 1)
    m = zorv.CircuitBreakerMetrics("anything", 1, 2, 3, 4)
    assert (m.get_state(), m.get_failure_count(), m.get_success_count(), m.get_consecutive_failures(),
            m.get_consecutive_successes()) == ("anything", 1, 2, 3, 4)
    with pytest.raises(TypeError, match="'state'"):
        zorv.CircuitBreakerMetrics(1, 1, 2, 3, 4)


@pytest.mark.parametrize("cls,variants", [
    (zorv.ZORVCircuitBreakerState, ["Closed", "Open", "HalfOpen"]),
    (zorv.ZORVServiceStatus, ["Starting", "Running", "Stopping", "Stopped", "Unhealthy"]),
], ids=lambda v: getattr(v, "__name__", ""))
def test_enumerations(cls, variants):
    for number, name in enumerate(variants):
        v = getattr(cls, name)
        assert v is getattr(cls, name) and int(v) == number and repr(v) == f"{cls.__name__}.{name}"


def test_route_action_variants():
    RA = zorv.ZORVRouteAction
    route = RA.Route([])
    assert route._0 == [] and len(route) == 1 and route[0] == []
    redirect = RA.Redirect("https://x")
    assert isinstance(redirect, RA) and redirect._0 == "https://x" and redirect[0] == "https://x"
    direct = RA.DirectResponse(200, "ok")
    assert (direct._0, direct._1, len(direct), direct[1]) == (200, "ok", 2, "ok")
    match direct:
        case RA.DirectResponse(code, body):
            assert (code, body) == (200, "ok")
    # The index is read as an unsigned 64-bit integer.
    for bad in [2, 2 ** 64 - 1]:
        with pytest.raises(IndexError, match="^tuple index out of range$"):
            direct[bad]
    for bad in [-1, -(2 ** 70), 2 ** 64, 2 ** 70]:
        with pytest.raises(OverflowError):
            direct[bad]
    for variant in [route, redirect, direct]:
        for bad in ["0", 0.0, None]:
            with pytest.raises(TypeError, match=r"^__getitem__\(\) argument 'idx' must be int, not "):
                variant[bad]
    for code in [0, 65535]:
        RA.DirectResponse(code, "")
    for code in [65536, -1]:
        with pytest.raises(OverflowError):
            RA.DirectResponse(code, "")
    with pytest.raises(TypeError, match="'_0'"):
        RA.Route("abc")
    with pytest.raises(TypeError, match="'_0'"):
        RA.Route([1])
    with pytest.raises(AttributeError):
        direct._0 = 1


def test_traffic_manager_and_health_checker():
    for enabled in [True, False]:
        tm = zorv.service_mesh.ZORVTrafficManager(enabled)
        with pytest.raises(RuntimeError, match=f"^{REFUSAL}$"):
            tm.get_traffic_routes("svc")
        with pytest.raises(TypeError, match="'_route'"):
            tm.add_traffic_route(None)
    with pytest.raises(TypeError, match="'enabled'"):
        zorv.service_mesh.ZORVTrafficManager(1)
    hc = zorv.ZORVHealthChecker(10)
    with pytest.raises(RuntimeError, match="^Async health check not supported from Python yet$"):
        hc.get_service_health_summary("svc")
    with pytest.raises(TypeError, match="'_service_name'"):
        hc.get_service_health_summary(1)
    # Every unsigned 64-bit count of seconds is taken (the period saturates
    # far beyond any real use); only values outside that range are refused.
    for secs in [0, 10 ** 10, 2 ** 63, 2 ** 64 - 1]:
        assert zorv.ZORVHealthChecker(check_interval=secs) is not None
    for bad, exc in [(-1, OverflowError), (2 ** 64, OverflowError), (None, TypeError), (1.0, TypeError)]:
        with pytest.raises(exc):
            zorv.ZORVHealthChecker(bad)
    with pytest.raises(TypeError, match="'check_interval'"):
        zorv.ZORVHealthChecker("10")
    with pytest.raises(TypeError, match="'config'"):
        zorv.ZORVServiceMesh(None)
