// The Python type of a converted C++ value, as annotation text. Classes keep
// their properties' annotations in __annotations__, from which the editors'
// stub is generated. A class not made yet gives "" (filled in once it is).
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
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
