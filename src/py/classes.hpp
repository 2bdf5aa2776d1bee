// Type objects of every registered class, made on first use.
#pragma once

#include <Python.h>

namespace zorv::py {

// Application
PyTypeObject* type_ZORVAppBuilder();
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

// Observability
PyTypeObject* type_ZORVObservabilityConfig();
PyTypeObject* type_ZORVMetricsRegistry();
// Configuration
PyTypeObject* type_ZORVConfig();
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

}  // namespace zorv::py
