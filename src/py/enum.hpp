// Plain enumerations: classes without a constructor whose values are
// singletons made once, with repr "Class.Variant" and int().
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "py/class.hpp"
#include "py/record.hpp"

namespace zorv::py {

template <class E>
struct EnumName {
    static inline std::vector<std::string> reprs;
};

// Raises (the class is not made) when the values are not numbered 0..n-1.
template <class E>
PyTypeObject* make_enum(std::string name, std::string doc, std::vector<std::pair<std::string, E>> values,
                        void (*extend)(Class<E>&) = nullptr) {
    Class<E> cls(name, std::move(doc));
    cls.slot(Py_tp_repr, reinterpret_cast<void*>(+[](PyObject* self) -> PyObject* {
        return PyUnicode_FromString(EnumName<E>::reprs[static_cast<size_t>(value_of<E>(self))].c_str());
    }));
    cls.slot(Py_nb_int, reinterpret_cast<void*>(+[](PyObject* self) -> PyObject* {
        return PyLong_FromLong(static_cast<long>(value_of<E>(self)));
    }));
    if (extend) extend(cls);
    PyTypeObject* tp = cls.make();
    auto& objs = EnumValues<E>::objects;
    auto& reprs = EnumName<E>::reprs;
    objs.assign(values.size(), nullptr);
    reprs.assign(values.size(), {});
    for (auto& [vname, v] : values) {
        // Values are looked up by number: each of 0..n-1 exactly once.
        auto i = static_cast<size_t>(v);
        if (i >= objs.size() || objs[i])
            raise(PyExc_RuntimeError, "zorv: " + name + ": the values must be numbered 0 to " +
                                          std::to_string(values.size() - 1) + ", each once (" + vname + ")");
        PyObject* o = tp->tp_alloc(tp, 0);
        if (!o) raise_already_set();
        value_of<E>(o) = v;
        objs[i] = o;  // kept for the life of the process
        reprs[i] = name + "." + vname;
        if (PyDict_SetItemString(tp->tp_dict, vname.c_str(), o) < 0) raise_already_set();
    }
    PyType_Modified(tp);
    return tp;
}

// Enumerations with data: each variant is a subclass of the base class.

// A variant's __match_args__ (a new reference).
inline PyObject* match_args(std::initializer_list<const char*> names) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!t) raise_already_set();
    Py_ssize_t i = 0;
    for (const char* n : names) {
        PyObject* s = PyUnicode_FromString(n);
        if (!s) {
            Py_DECREF(t);
            raise_already_set();
        }
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;
}

// Makes each variant class reachable as a class attribute of the base.
inline void attach_variants(PyTypeObject* base,
                            std::initializer_list<std::pair<const char*, PyTypeObject*>> variants) {
    for (const auto& [name, type] : variants)
        if (PyDict_SetItemString(base->tp_dict, name, reinterpret_cast<PyObject*>(type)) < 0) raise_already_set();
    PyType_Modified(base);
}

}  // namespace zorv::py
