// Type objects of every registered class, made on first use.
#pragma once

#include <Python.h>

namespace zorv::py {

// Errors
PyTypeObject* type_ZORVError();

// Cache
PyTypeObject* type_ZORVCacheManager();
PyTypeObject* type_ZORVCacheConfig();
PyTypeObject* type_ZORVCacheBackendType();
PyTypeObject* type_ZORVCachePolicy();
PyTypeObject* type_ZORVCacheStats();
PyTypeObject* type_ZORVCachedValue();
PyTypeObject* type_ZORVCacheEvent();

}  // namespace zorv::py
