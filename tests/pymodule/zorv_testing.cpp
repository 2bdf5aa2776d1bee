// zorv_testing: a module for the tests and benchmarks only, built with
// ZORV_BUILD_TESTS and never installed. It builds the records that Python
// cannot create (a module configuration, an OAuth provider) inside zorv's own
// classes, from a dict:
//     zorv_testing.make_auth_record("config", {...})
// The classes come from the loaded zorv module; each object is laid out as
// zorv lays it out (the same headers), which the size check guards.
//
// For the device benchmark it also makes a zorv controller's calls in two
// ways that differ only in how the call's runtime is run:
//     calls = zorv_testing.ControllerCalls(controller)
//     calls.get_device_health(id)          # as zorv runs it (run_for_call)
//     calls.get_device_health_to_end(id)   # run to its end, asking nothing
// the second being how every call ran before long waits heard Ctrl-C.
#include <Python.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "auth/module.hpp"
#include "auth/oauth.hpp"
#include "core/async.hpp"
#include "device/controller.hpp"
#include "py/result.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

template <class T>
T item(PyObject* fields, const char* key) {
    PyObject* v = PyDict_GetItemString(fields, key);  // borrowed
    if (!v) raise(PyExc_KeyError, key);
    return Conv<T>::from(v, std::string("field '") + key + "'");
}

// zorv's class of that name: a module attribute, or (a class registered in
// no module) a direct subclass of object.
PyTypeObject* zorv_class(const char* name) {
    nb::object zorv = nb::steal(PyImport_ImportModule("zorv"));
    if (!zorv) raise_already_set();
    if (PyObject_HasAttrString(zorv.ptr(), name)) {
        nb::object cls = nb::steal(PyObject_GetAttrString(zorv.ptr(), name));
        if (cls && PyType_Check(cls.ptr())) return reinterpret_cast<PyTypeObject*>(cls.ptr());  // kept by zorv
    }
    std::string full = std::string("zorv.") + name;
    nb::object subclasses = nb::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                                                          "__subclasses__", nullptr));
    if (!subclasses) raise_already_set();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subclasses.ptr()); ++i) {
        auto* tp = reinterpret_cast<PyTypeObject*>(PyList_GET_ITEM(subclasses.ptr(), i));
        if (full == tp->tp_name) return tp;  // zorv's classes live for the process
    }
    raise(PyExc_RuntimeError, "zorv_testing: zorv has no class " + full);
}

// zorv's class of that name, holding a T as this module lays it out.
template <class T>
PyTypeObject* checked_class(const char* name) {
    PyTypeObject* tp = zorv_class(name);
    if (tp->tp_basicsize != static_cast<Py_ssize_t>(sizeof(Box<T>)))
        raise(PyExc_RuntimeError, std::string("zorv_testing: ") + name +
                                      " is laid out differently in this zorv (built from other sources?)");
    return tp;
}

template <class T>
PyObject* make_in(const char* name, T value) {
    PyTypeObject* tp = checked_class<T>(name);
    PyObject* o = tp->tp_alloc(tp, 0);
    if (!o) raise_already_set();
    new (&value_of<T>(o)) T(std::move(value));
    return o;
}

PyObject* make_auth_record(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (nargs != 2 || !PyUnicode_Check(args[0]) || !PyDict_Check(args[1]))
            raise(PyExc_TypeError, "make_auth_record(kind: str, fields: dict)");
        std::string kind = Conv<std::string>::from(args[0], "kind");
        PyObject* fields = args[1];
        if (kind == "config")
            return make_in("ZORVAuthConfig", auth::ZORVAuthConfig{
                item<std::string>(fields, "jwt_secret"),
                item<std::vector<std::string>>(fields, "oauth_providers"),
                item<uint64_t>(fields, "jwt_expiry_secs"),
                item<uint64_t>(fields, "session_timeout_secs"),
                item<bool>(fields, "enabled"),
                item<bool>(fields, "api_keys_enabled"),
                item<bool>(fields, "session_auth_enabled"),
            });
        if (kind == "provider")
            return make_in("ZORVOAuthProvider", auth::ZORVOAuthProvider{
                item<std::string>(fields, "id"),
                item<std::string>(fields, "name"),
                item<std::string>(fields, "client_id"),
                item<std::string>(fields, "client_secret"),
                item<std::string>(fields, "auth_url"),
                item<std::string>(fields, "token_url"),
                item<std::string>(fields, "user_info_url"),
                item<std::vector<std::string>>(fields, "scopes"),
                item<bool>(fields, "enabled"),
            });
        raise(PyExc_ValueError, "unknown kind: " + kind);
    });
}

// A zorv ZORVDeviceController, kept alive while its calls run here.
struct ControllerCalls {
    device::Controller* controller;
    nb::object owner;
};

ControllerCalls controller_calls(nb::handle controller) {
    PyTypeObject* tp = checked_class<device::Controller>("ZORVDeviceController");
    if (!PyObject_TypeCheck(controller.ptr(), tp)) raise(PyExc_TypeError, "expected a ZORVDeviceController");
    // Results are zorv's own objects.
    if (!Bound<device::HealthMetrics>::type)
        Bound<device::HealthMetrics>::type = checked_class<device::HealthMetrics>("ZORVDeviceHealthMetrics");
    return {&value_of<device::Controller>(controller.ptr()), nb::borrow(controller)};
}

// As zorv's controller waits for a call (`Sliced`), or with the runtime run
// to its end, nothing asked on the way.
template <bool Sliced, class T>
T wait_for(Async<Result<T>> op, std::string_view prefix) {
    Result<T> r = [&] {
        Unlocked unlocked;
        if constexpr (Sliced) return run_for_call(std::move(op));
        else return run_blocking(std::move(op));
    }();
    return unwrap(std::move(r), prefix);
}

ZORV_PY_CLASS(type_ControllerCalls, {
    Class<ControllerCalls> cls("ControllerCalls", "A zorv device controller's calls, run in two ways.");
    cls.init<&controller_calls>("(controller)");
    cls.def<[](ControllerCalls& c, std::string device_id) {
        return wait_for<true>(c.controller->get_device_health(std::move(device_id)), "Failed to get device health: ");
    }>("get_device_health", "($self, device_id)");
    cls.def<[](ControllerCalls& c, std::string device_id) {
        return wait_for<false>(c.controller->get_device_health(std::move(device_id)),
                               "Failed to get device health: ");
    }>("get_device_health_to_end", "($self, device_id)");
    return cls.make();
})

PyMethodDef methods[] = {
    {"make_auth_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&make_auth_record)), METH_FASTCALL,
     "make_auth_record(kind, fields): a ZORVAuthConfig (kind \"config\") or ZORVOAuthProvider (\"provider\")."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "zorv_testing", "Test-only helpers for zorv; never installed.", -1,
                          methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace zorv::py

extern "C" PyMODINIT_FUNC PyInit_zorv_testing() {
    using namespace zorv::py;
    PyObject* m = PyModule_Create(&module_def);
    if (!m) return nullptr;
    bool ok = guarded<bool>(false, [&] {
        PyObject* tp = reinterpret_cast<PyObject*>(type_ControllerCalls());
        if (PyModule_AddObjectRef(m, "ControllerCalls", tp) < 0) raise_already_set();
        return true;
    });
    if (!ok) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
