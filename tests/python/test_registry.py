"""The whole class registry: every class at its place, at both levels."""
import sys

import pytest

import zorv


TOP_LEVEL = """
ZORVAppBuilder ZORVAppRuntime
ZORVConfig ZORVConfigManager
ZORVError ZORVServiceContext ZORVPythonModule ZORVPythonModuleAdapter ZORVPythonServiceModule
ZORVPythonAsyncServiceModule
ZORVLogger ZORVLogConfig ZORVLogLevel ZORVFileSystem
ZORVHookBus ZORVHookEvent ZORVHookKind ZORVModulePhase
ZORVCacheModule ZORVCacheManager ZORVCacheConfig ZORVCacheBackendType ZORVCachePolicy ZORVCacheStats
ZORVCachedValue ZORVCacheEvent
ZORVQueueModule ZORVQueueConfig ZORVQueueManager ZORVQueueMessage ZORVQueueStats ZORVQueueBackendType
ZORVRetryPolicy ZORVDeadLetterConfig
ZORVGateway ZORVGatewayConfig ZORVRouter ZORVRoute ZORVRateLimiter ZORVRateLimitConfig RateLimitStats
ZORVSlidingWindowRateLimiter ZORVCircuitBreaker ZORVCircuitBreakerConfig ZORVCircuitBreakerState
CircuitBreakerMetrics
ZORVServiceMesh ZORVServiceMeshConfig ZORVServiceDiscovery ZORVServiceInstance ZORVServiceStatus
ZORVHealthChecker ZORVTrafficRoute ZORVMatchCriteria ZORVRouteAction ZORVWeightedDestination
ZORVAuthModule ZORVAuthConfig ZORVJWTManager ZORVSessionManager ZORVPermissionManager ZORVOAuthManager
ZORVOAuthToken ZORVOAuthUserInfo ZORVPermission ZORVRole JWTRevocationList
ZORVObservabilityModule ZORVObservabilityConfig ZORVMetricsRegistry ZORVTracer ZORVMetricType
ZORVMetricConfig ZORVMetricSample ZORVMetric ZORVObservabilityData
ZORVProtocolManager ZORVProtocolType ZORVProtocolConfig ZORVProtocolStatus ZORVProtocolStats
ZORVConnectionState ZORVConnectionStats ZORVProtocolHealth ZORVFrame ZORVFrameHeader ZORVFrameType
ZORVConnectionInfo ZORVMessageFlags ZORVSecurityLevel
ZORVDatabaseConfig ZORVDatabasePool ZORVDBRow ZORVDBResult DatabaseType
ZORVModuleRPC ZORVModuleClient ZORVModuleEndpoint ZORVMethodCall ZORVMethodResponse
ZORVDevice ZORVDeviceType ZORVDeviceStatus ZORVDeviceCapabilities ZORVDeviceHealthMetrics
ZORVDeviceController ZORVDeviceConfig ZORVDeviceControlConfig NetworkDeviceInfo ZORVDiscoveryResult
ZORVResourceRequest ZORVResourceAllocation ZORVRequestSlaClass ZORVResourceWeights ZORVAffinityRules
ZORVResourcePool ZORVResourcePoolConfig ZORVResourcePoolStatistics ZORVResourcePoolManager
""".split()


def span(first, last):
    return TOP_LEVEL[TOP_LEVEL.index(first):TOP_LEVEL.index(last) + 1]


SUBMODULES = {
    "device": ["ZORVDeviceControlModule"] + span("ZORVDevice", "ZORVResourcePoolManager"),
    "cache": span("ZORVCacheModule", "ZORVCacheEvent"),
    "fs": ["ZORVFileSystem"],
    "hooks": ["ZORVHookKind", "ZORVModulePhase", "ZORVHookEvent", "ZORVHookBus"],
    "observability": ["ZORVObservabilityModule", "ZORVObservabilityConfig", "ZORVObservabilityData",
                      "ZORVMetricsRegistry", "ZORVTracer"],
    "queue": span("ZORVQueueModule", "ZORVDeadLetterConfig"),
    "gateway": ["ZORVGateway", "ZORVGatewayConfig", "ZORVRoute", "ZORVRouter"],
    "service_mesh": ["ZORVServiceMesh", "ZORVServiceMeshConfig", "ZORVServiceDiscovery",
                     "ZORVServiceInstance", "ZORVHealthChecker", "ZORVTrafficManager"],
    "auth": ["ZORVAuthModule", "ZORVAuthConfig", "ZORVJWTManager", "ZORVSessionManager",
             "ZORVPermissionManager", "ZORVOAuthManager"],
    "database": ["ZORVDatabaseConfig", "ZORVDBRow", "ZORVDBResult", "ColumnDefinition", "IndexDefinition",
                 "ForeignKeyDefinition", "ComparisonOperator", "SortOrder", "Pagination", "QueryBuilder",
                 "JoinType"],
    "validation": ["ZORVValidationError", "ZORVValidationResult", "ZORVValidationSeverity",
                   "ZORVValidatorBuilder", "ZORVValidationRunner", "ZORVSanitizer", "ZORVSanitizationConfig",
                   "ZORVSchemaValidator", "ZORVValidationModule"],
    "protocol": span("ZORVProtocolManager", "ZORVSecurityLevel"),
}

SUBMODULE_ONLY = [n for names in SUBMODULES.values() for n in names if n not in TOP_LEVEL]


def test_expected_lists_are_consistent():
    # The tables above, checked against themselves: a typo here would make
    # every other test compare against the wrong thing.
    assert len(TOP_LEVEL) == 119 == len(set(TOP_LEVEL))
    assert len(SUBMODULES) == 12
    assert len(SUBMODULES["device"]) == 20 and len(SUBMODULES["protocol"]) == 14
    assert len(SUBMODULES["queue"]) == len(SUBMODULES["cache"]) == 8
    assert sorted(SUBMODULE_ONLY) == sorted([
        "ZORVDeviceControlModule", "ZORVTrafficManager", "ColumnDefinition", "IndexDefinition",
        "ForeignKeyDefinition", "ComparisonOperator", "SortOrder", "Pagination", "QueryBuilder", "JoinType",
        "ZORVValidationError", "ZORVValidationResult", "ZORVValidationSeverity", "ZORVValidatorBuilder",
        "ZORVValidationRunner", "ZORVSanitizer", "ZORVSanitizationConfig", "ZORVSchemaValidator",
        "ZORVValidationModule"])
    for names in SUBMODULES.values():
        assert len(names) == len(set(names))


def test_top_level_classes_in_order():
    assert zorv.__all__[:119] == TOP_LEVEL
    for name in TOP_LEVEL:
        cls = getattr(zorv, name)
        assert isinstance(cls, type) and cls.__name__ == name and cls.__module__ == "zorv"


def test_all_lists_every_name_once():
    assert zorv.__all__ == TOP_LEVEL + list(SUBMODULES)
    assert len(zorv.__all__) == 131 == len(set(zorv.__all__))


@pytest.mark.parametrize("name", list(SUBMODULES))
def test_submodule_classes_in_order(name):
    sub = getattr(zorv, name)
    assert sub.__all__ == SUBMODULES[name]
    for cls_name in SUBMODULES[name]:
        assert getattr(sub, cls_name).__name__ == cls_name


# The checks below hold for whatever is registered already, complete or not.

def test_registered_classes_keep_their_order():
    top = [n for n in zorv.__all__ if n not in SUBMODULES]
    assert set(top) <= set(TOP_LEVEL), set(top) - set(TOP_LEVEL)
    assert top == [n for n in TOP_LEVEL if n in top]
    assert zorv.__all__[len(top):] == list(SUBMODULES)
    for name, expected in SUBMODULES.items():
        names = getattr(zorv, name).__all__
        assert names == [n for n in expected if n in names], name


def test_one_class_object_wherever_it_appears():
    for name in SUBMODULES:
        sub = getattr(zorv, name)
        for cls_name in sub.__all__:
            if cls_name in TOP_LEVEL:
                assert getattr(sub, cls_name) is getattr(zorv, cls_name), (name, cls_name)
    # a class named in two submodules would also be one object; none is today
    everywhere = [n for name in SUBMODULES for n in getattr(zorv, name).__all__]
    assert len(everywhere) == len(set(everywhere))


def test_submodules_are_attributes_only():
    for name in SUBMODULES:
        sub = getattr(zorv, name)
        assert sub.__name__ == name
        assert f"zorv.{name}" not in sys.modules
        assert sys.modules.get(name) is not sub
        # nothing in a submodule but its classes and the module's own dunders
        public = {k for k in vars(sub) if not k.startswith("__")}
        assert public == set(sub.__all__), name


def test_submodule_only_classes_stay_off_the_top_level():
    for cls_name in SUBMODULE_ONLY:
        assert not hasattr(zorv, cls_name), cls_name
        assert cls_name not in zorv.__all__
    registered_only_below = [n for name in SUBMODULES for n in getattr(zorv, name).__all__
                             if n in SUBMODULE_ONLY]
    for cls_name in registered_only_below:
        home = next(name for name, names in SUBMODULES.items() if cls_name in names)
        assert getattr(getattr(zorv, home), cls_name).__module__ == "zorv"


def test_module_holds_only_classes_and_submodules():
    public = {k for k in vars(zorv) if not k.startswith("__")}
    assert public == set(zorv.__all__)
