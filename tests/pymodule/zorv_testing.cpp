// zorv_testing: a module for the tests and benchmarks only, built with
// ZORV_BUILD_TESTS and never installed. It builds the records that Python
// cannot create (a module configuration, an OAuth provider) inside zorv's own
// classes, from a dict:
//     zorv_testing.make_auth_record("config", {...})
// The classes come from the loaded zorv module; each object is laid out as
// zorv lays it out (the same headers), which the size check guards.
#include <Python.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "auth/module.hpp"
#include "auth/oauth.hpp"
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

template <class T>
PyObject* make_in(const char* name, T value) {
    PyTypeObject* tp = zorv_class(name);
    if (tp->tp_basicsize != static_cast<Py_ssize_t>(sizeof(Box<T>)))
        raise(PyExc_RuntimeError, std::string("zorv_testing: ") + name +
                                      " is laid out differently in this zorv (built from other sources?)");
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

PyMethodDef methods[] = {
    {"make_auth_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&make_auth_record)), METH_FASTCALL,
     "make_auth_record(kind, fields): a ZORVAuthConfig (kind \"config\") or ZORVOAuthProvider (\"provider\")."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "zorv_testing", "Test-only helpers for zorv; never installed.", -1,
                          methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace zorv::py

extern "C" PyMODINIT_FUNC PyInit_zorv_testing() { return PyModule_Create(&zorv::py::module_def); }
