import importlib.util
import shutil
import subprocess
import sys
import textwrap

import zorv

import os

# Subprocesses load the module under test, not another installed copy.
ENV = {**os.environ, "PYTHONPATH": os.path.dirname(zorv.__file__)}

SUBMODULES = ["device", "cache", "fs", "hooks", "observability", "queue", "gateway",
              "service_mesh", "auth", "database", "validation", "protocol"]


def test_submodules_in_order_and_not_imported():
    assert [n for n in zorv.__all__ if n.islower()] == SUBMODULES
    for name in SUBMODULES:
        sub = getattr(zorv, name)
        assert sub.__name__ == name
        assert f"zorv.{name}" not in sys.modules
        assert name not in sys.modules or sys.modules[name] is not sub
    assert len(zorv.__all__) == len(set(zorv.__all__))


TOP_LEVEL_ORDER = """
ZORVAppBuilder ZORVAppRuntime ZORVConfig ZORVConfigManager ZORVError ZORVServiceContext
ZORVPythonModule ZORVPythonModuleAdapter ZORVPythonServiceModule ZORVPythonAsyncServiceModule
ZORVLogger ZORVLogConfig ZORVLogLevel ZORVFileSystem ZORVHookBus ZORVHookEvent ZORVHookKind
ZORVModulePhase ZORVCacheModule ZORVCacheManager ZORVCacheConfig ZORVCacheBackendType
ZORVCachePolicy ZORVCacheStats ZORVCachedValue ZORVCacheEvent ZORVQueueModule ZORVQueueConfig
ZORVQueueManager ZORVQueueMessage ZORVQueueStats ZORVQueueBackendType ZORVRetryPolicy
ZORVDeadLetterConfig ZORVGateway ZORVGatewayConfig ZORVRouter ZORVRoute ZORVRateLimiter
ZORVRateLimitConfig RateLimitStats ZORVSlidingWindowRateLimiter ZORVCircuitBreaker
ZORVCircuitBreakerConfig ZORVCircuitBreakerState CircuitBreakerMetrics ZORVServiceMesh
ZORVServiceMeshConfig ZORVServiceDiscovery ZORVServiceInstance ZORVServiceStatus
ZORVHealthChecker ZORVTrafficRoute ZORVMatchCriteria ZORVRouteAction ZORVWeightedDestination
ZORVAuthModule ZORVAuthConfig ZORVJWTManager ZORVSessionManager ZORVPermissionManager
ZORVOAuthManager ZORVOAuthToken ZORVOAuthUserInfo ZORVPermission ZORVRole JWTRevocationList
ZORVObservabilityModule ZORVObservabilityConfig ZORVMetricsRegistry ZORVTracer ZORVMetricType
ZORVMetricConfig ZORVMetricSample ZORVMetric ZORVObservabilityData ZORVProtocolManager
ZORVProtocolType ZORVProtocolConfig ZORVProtocolStatus ZORVProtocolStats ZORVConnectionState
ZORVConnectionStats ZORVProtocolHealth ZORVFrame ZORVFrameHeader ZORVFrameType
ZORVConnectionInfo ZORVMessageFlags ZORVSecurityLevel ZORVDatabaseConfig ZORVDatabasePool
ZORVDBRow ZORVDBResult DatabaseType ZORVModuleRPC ZORVModuleClient ZORVModuleEndpoint
ZORVMethodCall ZORVMethodResponse ZORVDevice ZORVDeviceType ZORVDeviceStatus
ZORVDeviceCapabilities ZORVDeviceHealthMetrics ZORVDeviceController ZORVDeviceConfig
ZORVDeviceControlConfig NetworkDeviceInfo ZORVDiscoveryResult ZORVResourceRequest
ZORVResourceAllocation ZORVRequestSlaClass ZORVResourceWeights ZORVAffinityRules
ZORVResourcePool ZORVResourcePoolConfig ZORVResourcePoolStatistics ZORVResourcePoolManager
""".split()


def test_module_shape():
    assert len(TOP_LEVEL_ORDER) == 119
    assert zorv.__doc__ == "Initialize the Python module"
    classes = [n for n in zorv.__all__ if not n.islower()]
    # registered classes keep the registry's order; submodules come last
    assert classes == [n for n in TOP_LEVEL_ORDER if n in classes]
    assert zorv.__all__[len(classes):] == SUBMODULES
    for name in zorv.__all__:
        assert getattr(zorv, name) is not None
    # classes only: no module-level functions
    assert not [n for n, v in vars(zorv).items() if callable(v) and not isinstance(v, type)]


def test_import_of_submodule_path_fails():
    code = "import zorv.hooks"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=ENV, timeout=60)
    assert r.returncode != 0 and "ModuleNotFoundError" in r.stderr
    r = subprocess.run([sys.executable, "-c", "from zorv import hooks; print(hooks.__name__)"],
                       capture_output=True, text=True, env=ENV, timeout=60)
    assert r.stdout.strip() == "hooks"


def test_second_initialisation_raises_import_error(tmp_path):
    # A copy of the library is a separate load of the same module.
    copy = tmp_path / pathlib_name()
    shutil.copy(zorv.__file__, copy)
    code = textwrap.dedent(f"""
        import importlib.util, zorv
        spec = importlib.util.spec_from_file_location("zorv", {str(copy)!r})
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print("ImportError", e)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=ENV, timeout=60)
    assert r.stdout.startswith("ImportError"), r.stderr


def pathlib_name():
    import os
    return os.path.basename(zorv.__file__)
