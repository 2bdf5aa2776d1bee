// Instances: a C++ value right after the Python object header, and the
// Python class that holds each C++ type.
#pragma once

#include <Python.h>

#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/boundary.hpp"

namespace zorv::py {

template <class T>
struct Box {
    PyObject_HEAD
    T value;
};

template <class T>
T& value_of(PyObject* o) { return reinterpret_cast<Box<T>*>(o)->value; }

// The Python class of a C++ type; `pick` chooses a subclass for a value
// (enumerations with data).
template <class T>
struct Bound {
    static inline PyTypeObject* type = nullptr;
    static inline PyTypeObject* (*pick)(const T&) = nullptr;
};

// Plain enumerations: one singleton per value, indexed by the value's number.
template <class E>
struct EnumValues {
    static inline std::vector<PyObject*> objects;
};

// A plain enumeration's value as its class's own variant object (a new
// reference), so that identity and == hold for equal values.
template <class E>
    requires std::is_enum_v<E>
PyObject* enum_object(E v) {
    const auto& objs = EnumValues<E>::objects;
    auto i = static_cast<size_t>(v);
    if (i >= objs.size() || !objs[i]) raise(PyExc_RuntimeError, "zorv: enumeration value out of range");
    return Py_NewRef(objs[i]);
}

// New Python object holding `value` (a copy or a move); a plain enumeration
// gives its variant object instead.
template <class T>
PyObject* wrap(T value) {
    if constexpr (std::is_enum_v<T>) {
        return enum_object(value);
    } else {
        PyTypeObject* tp = Bound<T>::pick ? Bound<T>::pick(value) : Bound<T>::type;
        if (!tp) raise(PyExc_RuntimeError, "zorv: class used before registration");
        PyObject* o = tp->tp_alloc(tp, 0);
        if (!o) raise_already_set();
        new (&value_of<T>(o)) T(std::move(value));
        return o;
    }
}

}  // namespace zorv::py
