// Type objects of every registered class, made on first use.
#pragma once

#include <Python.h>

namespace zorv::py {

// Application
PyTypeObject* type_ZORVAppBuilder();
// The getters declared below each return a PyTypeObject*; a getter can call others first, as the
// ZORVDeviceController getter does, so the types it depends on exist before its own.
PyTypeObject* type_ZORVAppRuntime();
PyTypeObject* type_ZORVServiceContext();

// Errors
PyTypeObject* type_ZORVError();

// Module descriptors
PyTypeObject* type_ZORVPythonModule();
PyTypeObject* type_ZORVPythonModuleAdapter();
PyTypeObject* type_ZORVPythonServiceModule();
PyTypeObject* type_ZORVPythonAsyncServiceModule();

// Hooks
PyTypeObject* type_ZORVHookBus();
PyTypeObject* type_ZORVHookEvent();
PyTypeObject* type_ZORVHookKind();
PyTypeObject* type_ZORVModulePhase();

// Gateway
PyTypeObject* type_ZORVGateway();
PyTypeObject* type_ZORVGatewayConfig();
PyTypeObject* type_ZORVRouter();
PyTypeObject* type_ZORVRoute();
PyTypeObject* type_ZORVRateLimiter();
PyTypeObject* type_ZORVRateLimitConfig();
PyTypeObject* type_RateLimitStats();
PyTypeObject* type_ZORVSlidingWindowRateLimiter();
PyTypeObject* type_ZORVCircuitBreaker();
PyTypeObject* type_ZORVCircuitBreakerConfig();
PyTypeObject* type_ZORVCircuitBreakerState();
PyTypeObject* type_CircuitBreakerMetrics();

// Service mesh
PyTypeObject* type_ZORVServiceMesh();
PyTypeObject* type_ZORVServiceMeshConfig();
PyTypeObject* type_ZORVServiceDiscovery();
PyTypeObject* type_ZORVServiceInstance();
PyTypeObject* type_ZORVServiceStatus();
PyTypeObject* type_ZORVHealthChecker();
PyTypeObject* type_ZORVTrafficRoute();
PyTypeObject* type_ZORVMatchCriteria();
PyTypeObject* type_ZORVRouteAction();
PyTypeObject* type_ZORVWeightedDestination();
PyTypeObject* type_ZORVTrafficManager();
PyTypeObject* type_ZORVServiceEndpoint();

// Authentication
PyTypeObject* type_ZORVAuthModule();
PyTypeObject* type_ZORVAuthConfig();
PyTypeObject* type_ZORVJWTManager();
PyTypeObject* type_ZORVSessionManager();
PyTypeObject* type_ZORVPermissionManager();
PyTypeObject* type_ZORVOAuthManager();
PyTypeObject* type_ZORVOAuthToken();
PyTypeObject* type_ZORVOAuthUserInfo();
PyTypeObject* type_ZORVPermission();
PyTypeObject* type_ZORVRole();
PyTypeObject* type_JWTRevocationList();
PyTypeObject* type_ZORVOAuthProvider();  // registered nowhere: reached through results

// Observability
PyTypeObject* type_ZORVObservabilityModule();
PyTypeObject* type_ZORVObservabilityConfig();
PyTypeObject* type_ZORVMetricsRegistry();
PyTypeObject* type_ZORVTracer();
PyTypeObject* type_ZORVMetricType();
PyTypeObject* type_ZORVMetricConfig();
PyTypeObject* type_ZORVMetricSample();
PyTypeObject* type_ZORVMetric();
PyTypeObject* type_ZORVObservabilityData();
// Configuration
PyTypeObject* type_ZORVConfig();
// Building this type installs unlocked_region as the blocking region and calls
// settle_library_environment, which expects the interpreter lock held.
PyTypeObject* type_ZORVConfigManager();

// Logging and file system
PyTypeObject* type_ZORVLogger();
PyTypeObject* type_ZORVLogConfig();
PyTypeObject* type_ZORVLogLevel();
PyTypeObject* type_ZORVFileSystem();

// Cache
PyTypeObject* type_ZORVCacheManager();
PyTypeObject* type_ZORVCacheConfig();
PyTypeObject* type_ZORVCacheBackendType();
PyTypeObject* type_ZORVCachePolicy();
PyTypeObject* type_ZORVCacheStats();
PyTypeObject* type_ZORVCachedValue();
PyTypeObject* type_ZORVCacheEvent();
// Cache
PyTypeObject* type_ZORVCacheModule();

// Message queues
PyTypeObject* type_ZORVQueueModule();
PyTypeObject* type_ZORVQueueConfig();
PyTypeObject* type_ZORVQueueManager();
PyTypeObject* type_ZORVQueueMessage();
PyTypeObject* type_ZORVQueueStats();
PyTypeObject* type_ZORVQueueBackendType();
PyTypeObject* type_ZORVRetryPolicy();
PyTypeObject* type_ZORVDeadLetterConfig();

// Protocol
PyTypeObject* type_ZORVProtocolManager();
PyTypeObject* type_ZORVProtocolType();
PyTypeObject* type_ZORVProtocolConfig();
PyTypeObject* type_ZORVProtocolStatus();
PyTypeObject* type_ZORVProtocolStats();
PyTypeObject* type_ZORVConnectionState();
PyTypeObject* type_ZORVConnectionStats();
PyTypeObject* type_ZORVProtocolHealth();
PyTypeObject* type_ZORVFrame();
PyTypeObject* type_ZORVFrameHeader();
PyTypeObject* type_ZORVFrameType();
PyTypeObject* type_ZORVConnectionInfo();
PyTypeObject* type_ZORVMessageFlags();
PyTypeObject* type_ZORVSecurityLevel();

// Database model
PyTypeObject* type_ZORVDatabaseConfig();
// ZORVDatabasePool, like every record class of the database model, is built by record<T> with an
// empty docstring and no init, def or str added.
PyTypeObject* type_ZORVDatabasePool();
// A bare record type from record<DBRow>, with nothing registered beyond its name.
PyTypeObject* type_ZORVDBRow();
PyTypeObject* type_ZORVDBResult();
// An enumeration of three members, Postgres, MySQL and SQLite, each named as its C++ enumerator.
PyTypeObject* type_DatabaseType();
PyTypeObject* type_ColumnDefinition();
PyTypeObject* type_IndexDefinition();
PyTypeObject* type_ForeignKeyDefinition();
// An enumeration of thirteen members, Equal through Between, each named as its C++ enumerator.
PyTypeObject* type_ComparisonOperator();
// Built by record<SortOrder> as a record class, not through make_enum, so it exposes no named
// members.
PyTypeObject* type_SortOrder();
PyTypeObject* type_Pagination();
PyTypeObject* type_QueryBuilder();
// An enumeration of four members: Inner, Left, Right and Full.
PyTypeObject* type_JoinType();

// Module calls
PyTypeObject* type_ZORVModuleRPC();
PyTypeObject* type_ZORVModuleClient();
PyTypeObject* type_ZORVModuleEndpoint();
PyTypeObject* type_ZORVMethodCall();
PyTypeObject* type_ZORVMethodResponse();

// Validation
PyTypeObject* type_ZORVValidationError();
PyTypeObject* type_ZORVValidationResult();
PyTypeObject* type_ZORVValidationSeverity();
PyTypeObject* type_ZORVValidatorBuilder();
PyTypeObject* type_ZORVValidationRunner();
PyTypeObject* type_ZORVSanitizer();
PyTypeObject* type_ZORVSanitizationConfig();
PyTypeObject* type_ZORVSchemaValidator();
PyTypeObject* type_ZORVValidationModule();

// Devices
PyTypeObject* type_ZORVDeviceControlModule();
// The ZORVDiscoveryResult and ZORVDeviceController getters call this before building their own
// types.
PyTypeObject* type_ZORVDevice();
PyTypeObject* type_ZORVDeviceType();
PyTypeObject* type_ZORVDeviceStatus();
PyTypeObject* type_ZORVDeviceCapabilities();
PyTypeObject* type_ZORVDeviceHealthMetrics();
// Making this type also registers _zorv_end_gpu_tools through call_at_exit, after cls.make().
PyTypeObject* type_ZORVDeviceController();
PyTypeObject* type_ZORVDeviceConfig();
// Called by the ZORVDeviceController getter before that class is built, because
// discover_system_devices takes a ControlConfig argument.
PyTypeObject* type_ZORVDeviceControlConfig();
PyTypeObject* type_NetworkDeviceInfo();
// Calls type_ZORVDevice before building its own type, and is itself called by the
// ZORVDeviceController getter.
PyTypeObject* type_ZORVDiscoveryResult();
PyTypeObject* type_ZORVResourceRequest();
PyTypeObject* type_ZORVResourceAllocation();
PyTypeObject* type_ZORVRequestSlaClass();
PyTypeObject* type_ZORVResourceWeights();
PyTypeObject* type_ZORVAffinityRules();
PyTypeObject* type_ZORVResourcePool();
PyTypeObject* type_ZORVResourcePoolConfig();
PyTypeObject* type_ZORVResourcePoolStatistics();
PyTypeObject* type_ZORVResourcePoolManager();
PyTypeObject* type_ZORVConnectionPoolStatistics();

}  // namespace zorv::py
