// Type objects of every registered class, made on first use.
#pragma once

#include <Python.h>

namespace zorv::py {

// Errors
PyTypeObject* type_ZORVError();

// Logging and file system
PyTypeObject* type_ZORVLogger();
PyTypeObject* type_ZORVLogConfig();
PyTypeObject* type_ZORVLogLevel();
PyTypeObject* type_ZORVFileSystem();

}  // namespace zorv::py
