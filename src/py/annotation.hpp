// The Python type of a converted C++ value, as annotation text. Classes keep
// their properties' annotations in __annotations__, from which the editors'
// stub is generated. A class not made yet gives "" (filled in once it is).
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/convert.hpp"
#include "py/record.hpp"

namespace zorv::py {

template <class T>
struct Annotation {
    static std::string text() { return "Any"; }
};

template <>
struct Annotation<std::string> {
    static std::string text() { return "str"; }
};

template <>
struct Annotation<bool> {
    static std::string text() { return "bool"; }
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Annotation<I> {
    static std::string text() { return "int"; }
};

template <class F>
    requires std::is_floating_point_v<F>
struct Annotation<F> {
    static std::string text() { return "float"; }
};

template <class T>
std::string optional_annotation() {
    std::string inner = Annotation<T>::text();
    return inner.empty() ? inner : inner + " | None";
}

template <class T>
struct Annotation<std::optional<T>> {
    static std::string text() { return optional_annotation<T>(); }
};

template <class T>
struct Annotation<Nullable<T>> {
    static std::string text() { return optional_annotation<T>(); }
};

template <class T>
struct Annotation<std::vector<T>> {
    static std::string text() {
        std::string inner = Annotation<T>::text();
        return inner.empty() ? inner : "list[" + inner + "]";
    }
};

template <class K, class V>
struct Annotation<std::map<K, V>> {
    static std::string text() {
        std::string k = Annotation<K>::text(), v = Annotation<V>::text();
        return k.empty() || v.empty() ? std::string() : "dict[" + k + ", " + v + "]";
    }
};

template <class A, class B>
struct Annotation<std::pair<A, B>> {
    static std::string text() {
        std::string a = Annotation<A>::text(), b = Annotation<B>::text();
        return a.empty() || b.empty() ? std::string() : "tuple[" + a + ", " + b + "]";
    }
};

// A result built by hand (a new reference), of the Python type T converts
// to: the stubs then name that type rather than Any.
template <class T>
struct Made {
    PyObject* ref;
};

template <class T>
struct Conv<Made<T>> {
    static PyObject* to(Made<T> m) {
        if (!m.ref) raise_already_set();
        return m.ref;
    }
};

template <class T>
struct Annotation<Made<T>> {
    static std::string text() { return Annotation<T>::text(); }
};

// An argument taken as it is and converted by hand into what T converts from.
template <class T>
struct HandleOf : nb::handle {};

template <class T>
struct Conv<HandleOf<T>> {
    static HandleOf<T> from(PyObject* o, const What&) { return {nb::handle(o)}; }
};

// Registered classes and plain enumerations: the class's own name.
template <class T>
    requires((std::is_class_v<T> || std::is_enum_v<T>) && !std::is_base_of_v<nb::handle, T>)
struct Annotation<T> {
    static std::string text() {
        PyTypeObject* tp = Bound<T>::type;
        if (!tp) return "";
        const char* dot = std::strrchr(tp->tp_name, '.');
        return dot ? dot + 1 : tp->tp_name;
    }
};

}  // namespace zorv::py
