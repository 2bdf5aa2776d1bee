// Linked only into zorv_stub_twin, the build-only copy of the module that
// scripts/gen_stub.py reads: hands out the Python types of every registered
// function's parameters and result, as the toolkit derives them from the C++
// signatures. Nothing of it is in the installed module.
#include <Python.h>

#include "py/class.hpp"

// {class: {function name: [parameter types..., result type]}}, a new reference.
extern "C" __attribute__((visibility("default"))) PyObject* zorv_stub_signatures() {
    using namespace zorv::py;
    return guarded<PyObject*>(nullptr, [] {
        nb::object out = nb::steal(PyDict_New());
        if (!out) raise_already_set();
        for (const SignatureEntry& e : signatures()) {
            auto* key = reinterpret_cast<PyObject*>(e.type);
            PyObject* funcs = PyDict_GetItemWithError(out.ptr(), key);  // borrowed
            if (!funcs) {
                if (PyErr_Occurred()) raise_already_set();
                nb::object fresh = nb::steal(PyDict_New());
                if (!fresh || PyDict_SetItem(out.ptr(), key, fresh.ptr()) < 0) raise_already_set();
                funcs = fresh.ptr();
            }
            std::vector<std::string> types = e.types();
            nb::object list = nb::steal(Conv<std::vector<std::string>>::to(types));
            if (PyDict_SetItemString(funcs, e.name, list.ptr()) < 0) raise_already_set();
        }
        return out.release().ptr();
    });
}
