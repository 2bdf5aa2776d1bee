// PyInit_zorv: the module, its classes in order, then the twelve submodules.
#include <Python.h>

#include <cstring>
#include <initializer_list>

#include "core/interrupt.hpp"
#include "py/boundary.hpp"
#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

using TypeFn = PyTypeObject* (*)();

// Top-level classes, in registration order.
const std::initializer_list<TypeFn> kTopLevel = {
    // application
    type_ZORVAppBuilder, type_ZORVAppRuntime, type_ZORVConfig, type_ZORVConfigManager,
    type_ZORVError, type_ZORVServiceContext, type_ZORVPythonModule, type_ZORVPythonModuleAdapter,
    type_ZORVPythonServiceModule, type_ZORVPythonAsyncServiceModule,
    // logging and file system
    type_ZORVLogger, type_ZORVLogConfig, type_ZORVLogLevel, type_ZORVFileSystem,
    // hooks
    type_ZORVHookBus, type_ZORVHookEvent, type_ZORVHookKind, type_ZORVModulePhase,
    // cache
    type_ZORVCacheModule, type_ZORVCacheManager, type_ZORVCacheConfig, type_ZORVCacheBackendType, type_ZORVCachePolicy,
    type_ZORVCacheStats, type_ZORVCachedValue, type_ZORVCacheEvent,
    // message queues
    type_ZORVQueueModule, type_ZORVQueueConfig, type_ZORVQueueManager, type_ZORVQueueMessage, type_ZORVQueueStats,
    type_ZORVQueueBackendType, type_ZORVRetryPolicy, type_ZORVDeadLetterConfig,
    // gateway
    type_ZORVGateway, type_ZORVGatewayConfig, type_ZORVRouter, type_ZORVRoute, type_ZORVRateLimiter,
    type_ZORVRateLimitConfig, type_RateLimitStats, type_ZORVSlidingWindowRateLimiter, type_ZORVCircuitBreaker,
    type_ZORVCircuitBreakerConfig, type_ZORVCircuitBreakerState, type_CircuitBreakerMetrics,
    // service mesh
    type_ZORVServiceMesh, type_ZORVServiceMeshConfig, type_ZORVServiceDiscovery, type_ZORVServiceInstance,
    type_ZORVServiceStatus, type_ZORVHealthChecker, type_ZORVTrafficRoute, type_ZORVMatchCriteria,
    type_ZORVRouteAction, type_ZORVWeightedDestination,
    // authentication
    type_ZORVAuthModule, type_ZORVAuthConfig, type_ZORVJWTManager, type_ZORVSessionManager,
    type_ZORVPermissionManager, type_ZORVOAuthManager, type_ZORVOAuthToken, type_ZORVOAuthUserInfo,
    type_ZORVPermission, type_ZORVRole, type_JWTRevocationList,
    // observability
    type_ZORVObservabilityModule, type_ZORVObservabilityConfig, type_ZORVMetricsRegistry, type_ZORVTracer,
    type_ZORVMetricType, type_ZORVMetricConfig, type_ZORVMetricSample, type_ZORVMetric, type_ZORVObservabilityData,
    // protocol
    type_ZORVProtocolManager, type_ZORVProtocolType, type_ZORVProtocolConfig, type_ZORVProtocolStatus,
    type_ZORVProtocolStats, type_ZORVConnectionState, type_ZORVConnectionStats, type_ZORVProtocolHealth,
    type_ZORVFrame, type_ZORVFrameHeader, type_ZORVFrameType, type_ZORVConnectionInfo, type_ZORVMessageFlags,
    type_ZORVSecurityLevel,
    // database model
    type_ZORVDatabaseConfig, type_ZORVDatabasePool, type_ZORVDBRow, type_ZORVDBResult, type_DatabaseType,
    // module calls
    type_ZORVModuleRPC, type_ZORVModuleClient, type_ZORVModuleEndpoint, type_ZORVMethodCall,
    type_ZORVMethodResponse,
    // devices
    type_ZORVDevice, type_ZORVDeviceType, type_ZORVDeviceStatus, type_ZORVDeviceCapabilities,
    type_ZORVDeviceHealthMetrics, type_ZORVDeviceController, type_ZORVDeviceConfig, type_ZORVDeviceControlConfig,
    type_NetworkDeviceInfo, type_ZORVDiscoveryResult, type_ZORVResourceRequest, type_ZORVResourceAllocation,
    type_ZORVRequestSlaClass, type_ZORVResourceWeights, type_ZORVAffinityRules, type_ZORVResourcePool,
    type_ZORVResourcePoolConfig, type_ZORVResourcePoolStatistics, type_ZORVResourcePoolManager,
};

// Pairs a submodule's name with its class builders. Several builders appear both in kTopLevel and
// in a submodule, so init calls each of them once per list that names it.
struct Submodule {
    // Used as given, both as the new module's name and as the attribute name under which zorv
    // holds it.
    const char* name;
    // Classes are added in this order, so the submodule's __all__ lists them in this order.
    std::initializer_list<TypeFn> classes;
};

// Submodules, in order, with their classes in order.
const std::initializer_list<Submodule> kSubmodules = {
    {"device", {type_ZORVDeviceControlModule, type_ZORVDevice, type_ZORVDeviceType, type_ZORVDeviceStatus, type_ZORVDeviceCapabilities,
                type_ZORVDeviceHealthMetrics, type_ZORVDeviceController, type_ZORVDeviceConfig, type_ZORVDeviceControlConfig,
                type_NetworkDeviceInfo, type_ZORVDiscoveryResult, type_ZORVResourceRequest, type_ZORVResourceAllocation,
                type_ZORVRequestSlaClass, type_ZORVResourceWeights, type_ZORVAffinityRules, type_ZORVResourcePool,
                type_ZORVResourcePoolConfig, type_ZORVResourcePoolStatistics, type_ZORVResourcePoolManager}},
    {"cache", {type_ZORVCacheModule, type_ZORVCacheManager, type_ZORVCacheConfig, type_ZORVCacheBackendType, type_ZORVCachePolicy,
               type_ZORVCacheStats, type_ZORVCachedValue, type_ZORVCacheEvent}},
    {"fs", {type_ZORVFileSystem}},
    {"hooks", {type_ZORVHookKind, type_ZORVModulePhase, type_ZORVHookEvent, type_ZORVHookBus}},
    {"observability", {type_ZORVObservabilityModule, type_ZORVObservabilityConfig, type_ZORVObservabilityData,
                       type_ZORVMetricsRegistry, type_ZORVTracer}},
    {"queue", {type_ZORVQueueModule, type_ZORVQueueConfig, type_ZORVQueueManager, type_ZORVQueueMessage,
               type_ZORVQueueStats, type_ZORVQueueBackendType, type_ZORVRetryPolicy, type_ZORVDeadLetterConfig}},
    {"gateway", {type_ZORVGateway, type_ZORVGatewayConfig, type_ZORVRoute, type_ZORVRouter}},
    {"service_mesh", {type_ZORVServiceMesh, type_ZORVServiceMeshConfig, type_ZORVServiceDiscovery,
                      type_ZORVServiceInstance, type_ZORVHealthChecker, type_ZORVTrafficManager}},
    {"auth", {type_ZORVAuthModule, type_ZORVAuthConfig, type_ZORVJWTManager, type_ZORVSessionManager,
              type_ZORVPermissionManager, type_ZORVOAuthManager}},
    {"database", {type_ZORVDatabaseConfig, type_ZORVDBRow, type_ZORVDBResult, type_ColumnDefinition,
                  type_IndexDefinition, type_ForeignKeyDefinition, type_ComparisonOperator, type_SortOrder,
                  type_Pagination, type_QueryBuilder, type_JoinType}},
    {"validation", {type_ZORVValidationError, type_ZORVValidationResult, type_ZORVValidationSeverity,
                    type_ZORVValidatorBuilder, type_ZORVValidationRunner, type_ZORVSanitizer,
                    type_ZORVSanitizationConfig, type_ZORVSchemaValidator, type_ZORVValidationModule}},
    {"protocol", {type_ZORVProtocolManager, type_ZORVProtocolType, type_ZORVProtocolConfig,
                  type_ZORVProtocolStatus, type_ZORVProtocolStats, type_ZORVConnectionState,
                  type_ZORVConnectionStats, type_ZORVProtocolHealth, type_ZORVFrame, type_ZORVFrameHeader,
                  type_ZORVFrameType, type_ZORVConnectionInfo, type_ZORVMessageFlags, type_ZORVSecurityLevel}},
};

// Appends `name` to the module's __all__ and sets the attribute.
void add(PyObject* module, const char* name, PyObject* value) {
    // The attribute lookup returns a new reference. On a module's first add there is no __all__
    // yet, so the branch below creates and installs an empty list.
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        // The lookup's AttributeError is cleared so that a later failure reports its own error
        // rather than this one.
        PyErr_Clear();
        all = PyList_New(0);
        // If installing the list fails, the local list is released and the pending Python error is
        // raised.
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            raise_already_set();
        }
    }
    // Either branch leaves exactly one local reference in all: the lookup's new reference, or the
    // new list whose attribute slot holds its own. Stealing it into names drops it at scope exit,
    // even when a raise follows.
    nb::object names = nb::steal(all);
    // A null key from a failed conversion is tested first below, so neither the append nor the
    // attribute set ever sees it.
    nb::object key = nb::steal(PyUnicode_FromString(name));
    // The three conditions short-circuit in order: key creation, then the append to __all__, then
    // the attribute set.
    if (!key || PyList_Append(names.ptr(), key.ptr()) < 0 || PyObject_SetAttr(module, key.ptr(), value) < 0)
        raise_already_set();
}

// Publishes a type under the part of tp_name after its last dot. For example, a tp_name of
// "zorv.ZORVLogger" is added as "ZORVLogger", and a name without a dot is used whole.
void add_class(PyObject* module, TypeFn fn) {
    PyTypeObject* tp = fn();
    const char* dot = std::strrchr(tp->tp_name, '.');
    add(module, dot ? dot + 1 : tp->tp_name, reinterpret_cast<PyObject*>(tp));
}

// An m_size of -1 declares a module with global state and no per-module state. The null method
// table means the module has no functions of its own.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "zorv", "Initialize the Python module", -1,
                          nullptr, nullptr, nullptr, nullptr, nullptr};

// Marked in the interpreter's state so that a second copy of the library
// loaded into the same process refuses to initialise too.
constexpr const char* kInitMarker = "zorv.initialized";

PyObject* init() {
    // The per-interpreter dict may be null without an exception set. In that case both the marker
    // check and the marker write are skipped.
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    // The lookup returns a borrowed reference and reports no errors; any value stored under the
    // marker counts as already initialised.
    if (state && PyDict_GetItemString(state, kInitMarker)) {
        // Returning nullptr with this error set makes the import fail with ImportError.
        PyErr_SetString(PyExc_ImportError, "zorv: the module can be initialized only once per process");
        return nullptr;
    }
    // Owned by module, so every early nullptr return below releases the half-built module.
    nb::object module = nb::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    // The body only ever returns true. Receiving the first argument, false, therefore means the
    // body did not finish.
    bool ok = guarded<bool>(false, [&] {
        // All top-level classes are added before any submodule is created.
        for (TypeFn fn : kTopLevel) add_class(module.ptr(), fn);
        for (const Submodule& sub : kSubmodules) {
            // PyModule_New sets __name__ to the bare entry name, e.g. "device", not a dotted path.
            nb::object m = nb::steal(PyModule_New(sub.name));
            // PyModule_AddObjectRef does not steal, so the new list is stolen into a temporary
            // that drops the local reference after the call. Pre-creating __all__ lets add find it
            // on the first class. A null list makes the call return -1.
            if (!m || PyModule_AddObjectRef(m.ptr(), "__all__", nb::steal(PyList_New(0)).ptr()) < 0)
                raise_already_set();
            for (TypeFn fn : sub.classes) add_class(m.ptr(), fn);
            // The submodule is attached only after all its classes. It is also appended to zorv's
            // __all__, which therefore ends with the twelve submodule names.
            add(module.ptr(), sub.name, m.ptr());
        }
        return true;
    });
    // On failure the marker is not written, so a failed import does not block a later attempt.
    if (!ok) return nullptr;
    // The marker is set only after every class and submodule was added.
    if (state && PyDict_SetItemString(state, kInitMarker, Py_True) < 0) return nullptr;
    // Long waits without the lock hear Ctrl-C through this.
    interrupt::set_check(&signal_raised);
    // release hands the single owned reference to the import machinery.
    return module.release().ptr();
}

}  // namespace
}  // namespace zorv::py

// The exported name must be PyInit_ followed by the module name "zorv" for import to find it;
// extern "C" keeps the name unmangled.
extern "C" PyMODINIT_FUNC PyInit_zorv() { return zorv::py::init(); }
