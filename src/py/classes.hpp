// Type objects of every registered class, made on first use.
#pragma once

#include <Python.h>

namespace zorv::py {

// Errors
PyTypeObject* type_ZORVError();

// Configuration
PyTypeObject* type_ZORVConfig();
PyTypeObject* type_ZORVConfigManager();

}  // namespace zorv::py
