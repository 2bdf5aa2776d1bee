// PyInit_zorv: the module, its classes in order, then the twelve submodules.
#include <Python.h>

#include <cstring>
#include <initializer_list>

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
    // observability
    type_ZORVObservabilityConfig, type_ZORVMetricsRegistry,
};

struct Submodule {
    const char* name;
    std::initializer_list<TypeFn> classes;
};

// Submodules, in order, with their classes in order.
const std::initializer_list<Submodule> kSubmodules = {
    {"device", {}},
    {"cache", {type_ZORVCacheModule, type_ZORVCacheManager, type_ZORVCacheConfig, type_ZORVCacheBackendType, type_ZORVCachePolicy,
               type_ZORVCacheStats, type_ZORVCachedValue, type_ZORVCacheEvent}},
    {"fs", {type_ZORVFileSystem}},
    {"hooks", {type_ZORVHookKind, type_ZORVModulePhase, type_ZORVHookEvent, type_ZORVHookBus}},
    {"observability", {type_ZORVObservabilityConfig, type_ZORVMetricsRegistry}},
    {"queue", {type_ZORVQueueModule, type_ZORVQueueConfig, type_ZORVQueueManager, type_ZORVQueueMessage,
               type_ZORVQueueStats, type_ZORVQueueBackendType, type_ZORVRetryPolicy, type_ZORVDeadLetterConfig}},
    {"gateway", {}},
    {"service_mesh", {}},
    {"auth", {}},
    {"database", {}},
    {"validation", {}},
    {"protocol", {}},
};

// Appends `name` to the module's __all__ and sets the attribute.
void add(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        PyErr_Clear();
        all = PyList_New(0);
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            raise_already_set();
        }
    }
    nb::object names = nb::steal(all);
    nb::object key = nb::steal(PyUnicode_FromString(name));
    if (!key || PyList_Append(names.ptr(), key.ptr()) < 0 || PyObject_SetAttr(module, key.ptr(), value) < 0)
        raise_already_set();
}

void add_class(PyObject* module, TypeFn fn) {
    PyTypeObject* tp = fn();
    const char* dot = std::strrchr(tp->tp_name, '.');
    add(module, dot ? dot + 1 : tp->tp_name, reinterpret_cast<PyObject*>(tp));
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "zorv", "Initialize the Python module", -1,
                          nullptr, nullptr, nullptr, nullptr, nullptr};

// Marked in the interpreter's state so that a second copy of the library
// loaded into the same process refuses to initialise too.
constexpr const char* kInitMarker = "zorv.initialized";

PyObject* init() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state && PyDict_GetItemString(state, kInitMarker)) {
        PyErr_SetString(PyExc_ImportError, "zorv: the module can be initialized only once per process");
        return nullptr;
    }
    nb::object module = nb::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    bool ok = guarded<bool>(false, [&] {
        for (TypeFn fn : kTopLevel) add_class(module.ptr(), fn);
        for (const Submodule& sub : kSubmodules) {
            nb::object m = nb::steal(PyModule_New(sub.name));
            if (!m || PyModule_AddObjectRef(m.ptr(), "__all__", nb::steal(PyList_New(0)).ptr()) < 0)
                raise_already_set();
            for (TypeFn fn : sub.classes) add_class(m.ptr(), fn);
            add(module.ptr(), sub.name, m.ptr());
        }
        return true;
    });
    if (!ok) return nullptr;
    if (state && PyDict_SetItemString(state, kInitMarker, Py_True) < 0) return nullptr;
    return module.release().ptr();
}

}  // namespace
}  // namespace zorv::py

extern "C" PyMODINIT_FUNC PyInit_zorv() { return zorv::py::init(); }
