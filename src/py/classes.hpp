// Type objects of every registered class, made on first use.
#pragma once

#include <Python.h>

namespace zorv::py {

// Errors
PyTypeObject* type_ZORVError();

// Cache
PyTypeObject* type_ZORVCacheModule();

}  // namespace zorv::py
