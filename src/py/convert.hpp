// Conversion between Python objects and C++ values. `Conv<T>::from` throws
// with a message naming what it converts (for example "get() argument
// 'key'"), the interpreter's own errors named by `convert_named` and the
// errors of the caller's own code (an __index__, an __iter__) left as raised;
// `Conv<T>::to` returns a new reference.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/boundary.hpp"
#include "py/record.hpp"

namespace zorv::py {

// What is being converted, for the error text. A call's argument is kept as
// (function, name) and put into words only when its conversion fails, so a
// call that succeeds builds no text.
class What {
public:
    What(const std::string& text) : text_(text) {}
    What(std::string_view text) : text_(text) {}
    What(const char* text) : text_(text) {}
    // "func() argument 'name'"
    What(const char* func, std::string_view name) : func_(func), text_(name) {}
    // The same, the name's length found only if the text is made.
    What(const char* func, const char* name) : func_(func), name_(name) {}

    // An item of the value described: "... item".
    What item() const {
        What w = *this;
        ++w.items_;
        return w;
    }
    std::string text() const;
    operator std::string() const { return text(); }

private:
    const char* func_ = nullptr;
    const char* name_ = nullptr;  // when set, the text in place of text_
    std::string_view text_;
    int items_ = 0;
};

inline std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

[[noreturn, gnu::cold]] void wrong_type(const What& what, const char* expected, PyObject* got);

// The error set was raised by the caller's own code that a conversion ran
// (__index__, __float__, __iter__, __len__, __getitem__), or by the
// interpreter about what that code did ("__index__ returned non-int"): the
// caller gets that very object, with its notes and attributes, never a
// renamed copy.
struct CallersError : ErrorAlreadySet {};
[[noreturn, gnu::cold]] void raise_callers_error();

// Called in a handler of ErrorAlreadySet: raises again the error the
// interpreter set while converting `what` (its OverflowError, say), as
// "what: message" of the same type. A CallersError, an error class of Python
// code, one that is not an Exception, one without a message and one that
// cannot be made from a message alone (UnicodeEncodeError) stay as they are.
[[noreturn, gnu::cold]] void name_conversion_error(const What& what);

// PyFloat_AsDouble(o) failed on an int: one whose __float__ is int's own
// overflowed (the conversion's error); any other ran the caller's __float__.
[[noreturn, gnu::cold]] void as_double_failed(PyObject* o);

// A float from an object that is neither a float nor an int, as float()
// makes it: through its __float__, else its __index__. The hook is the
// caller's code (CallersError); the int that __index__ hands back is
// converted here, so one too large is the conversion's own OverflowError.
[[gnu::cold]] double hook_as_double(PyObject* o, const What& what);

// Any value Python converts to a float: a float, an int, an object with
// __float__ or __index__.
inline double real_as_double(PyObject* o, const What& what) {
    if (!PyFloat_Check(o) && !PyLong_Check(o)) [[unlikely]] return hook_as_double(o, what);
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) as_double_failed(o);
    return d;
}

template <class T>
struct Conv;  // classes registered with Class<T>: see the last specialisations

// Conv<T>::from with the interpreter's errors named: what every argument and
// property setter converts through. Errors a conversion raises itself say
// what they want (wrong_type names; a path's NUL is refused in os's words);
// those of the caller's code stay as raised (CallersError).
// Always inlined: with its handler, -Os would make it a call of its own, a
// dozen instructions on every argument of every call.
template <class T>
[[gnu::always_inline]] inline decltype(auto) convert_named(PyObject* o, const What& what) {
    try {
        return Conv<T>::from(o, what);
    } catch (const ErrorAlreadySet&) {
        name_conversion_error(what);
    }
}

// A sequence's items as a list or tuple, for for_each_item: a list or tuple
// as it is, anything else copied into a list. The copy runs the caller's
// __iter__, __len__ or __getitem__, whose errors pass untouched
// (PySequence_Fast would swap a TypeError of __iter__ for its own).
inline nb::object sequence_items(PyObject* o) {
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) [[likely]] return nb::borrow(o);
    PyObject* list = PySequence_List(o);
    if (!list) raise_callers_error();
    return nb::steal(list);
}

// Calls f(item) for each item of a list or tuple (see sequence_items). An
// item's conversion may run Python code (__index__)
// that changes the list: its size is read again for every item and the item
// is held while f runs.
template <class F>
void for_each_item(PyObject* seq, F&& f) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(seq, i));
        f(item.ptr());
    }
}

// A str's UTF-8 form, owned by the str (valid while it lives).
inline std::string_view str_utf8(PyObject* o, const What& what) {
    if (!PyUnicode_Check(o)) [[unlikely]] wrong_type(what, "str", o);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) raise_already_set();
    return std::string_view(s, static_cast<size_t>(n));
}

template <>
struct Conv<std::string> {
    static std::string from(PyObject* o, const What& what) { return std::string(str_utf8(o, what)); }
    static PyObject* to(std::string_view s) {
        PyObject* r = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
        if (!r) raise_already_set();
        return r;
    }
};

template <>
struct Conv<bool> {
    static bool from(PyObject* o, const What& what) {
        if (!PyBool_Check(o)) [[unlikely]] wrong_type(what, "bool", o);
        return o == Py_True;
    }
    static PyObject* to(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
};

// Sets the interpreter's kind of error, so that it is named as theirs are.
[[noreturn, gnu::cold]] void out_of_range_int();

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Conv<I> {
    static I from(PyObject* o, const What& what) {
        if (PyLong_CheckExact(o)) [[likely]] return from_long(o);
        if (PyFloat_Check(o) || !PyIndex_Check(o)) wrong_type(what, "int", o);
        nb::object idx = nb::steal(PyNumber_Index(o));
        if (!idx) raise_callers_error();
        return from_long(idx.ptr());
    }
    static PyObject* to(I v) {
        PyObject* r = std::is_signed_v<I> ? PyLong_FromLongLong(static_cast<long long>(v))
                                          : PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
        if (!r) raise_already_set();
        return r;
    }

private:
    // Both CPython readers raise OverflowError past their own range.
    static I from_long(PyObject* o) {
        if constexpr (std::is_signed_v<I>) {
            long long v = PyLong_AsLongLong(o);
            if (v == -1 && PyErr_Occurred()) raise_already_set();
            if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) out_of_range_int();
            return static_cast<I>(v);
        } else {
            unsigned long long v = PyLong_AsUnsignedLongLong(o);
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_already_set();
            if (v > std::numeric_limits<I>::max()) out_of_range_int();
            return static_cast<I>(v);
        }
    }
};

template <class F>
    requires std::is_floating_point_v<F>
struct Conv<F> {
    static F from(PyObject* o, const What& what) {
        if (!PyFloat_Check(o) && !PyLong_Check(o)) wrong_type(what, "float", o);
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) as_double_failed(o);
        return static_cast<F>(d);
    }
    static PyObject* to(F v) { return PyFloat_FromDouble(static_cast<double>(v)); }
};

template <class T>
struct Conv<std::optional<T>> {
    static std::optional<T> from(PyObject* o, const What& what) {
        if (o == Py_None) return std::nullopt;
        return Conv<T>::from(o, what);
    }
    static PyObject* to(const std::optional<T>& v) {
        return v ? Conv<T>::to(*v) : Py_NewRef(Py_None);
    }
};

// An argument that accepts None but has no default: it must be passed.
template <class T>
struct Nullable : std::optional<T> {
    using std::optional<T>::optional;
    Nullable(std::optional<T> o) : std::optional<T>(std::move(o)) {}
};

template <class T>
struct Conv<Nullable<T>> {
    static Nullable<T> from(PyObject* o, const What& what) {
        return Conv<std::optional<T>>::from(o, what);
    }
    static PyObject* to(const Nullable<T>& v) { return Conv<std::optional<T>>::to(v); }
};

template <class T>
struct Conv<std::vector<T>> {
    static std::vector<T> from(PyObject* o, const What& what) {
        // A str is a sequence of str; never split it into characters.
        if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
            wrong_type(what, "a sequence", o);
        nb::object seq = sequence_items(o);
        std::vector<T> out;
        out.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())));
        What item = what.item();
        for_each_item(seq.ptr(), [&](PyObject* i) { out.push_back(Conv<T>::from(i, item)); });
        return out;
    }
    static PyObject* to(const std::vector<T>& v) {
        nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        if (!list) raise_already_set();
        for (size_t i = 0; i < v.size(); ++i)
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), Conv<T>::to(v[i]));
        return list.release().ptr();
    }
};

// Any Python object, borrowed for the call.
template <>
struct Conv<nb::handle> {
    static nb::handle from(PyObject* o, const What&) { return nb::handle(o); }
};
template <>
struct Conv<nb::object> {
    static nb::object from(PyObject* o, const What&) { return nb::borrow(o); }
    static PyObject* to(nb::object o) { return o.release().ptr(); }
};

// Values of registered classes (records, plain enumerations).
template <class T>
    requires std::is_class_v<T>
struct Conv<T> {
    static const T& from(PyObject* o, const What& what) {
        PyTypeObject* tp = Bound<T>::type;
        if (!tp || !PyObject_TypeCheck(o, tp)) wrong_type(what, tp ? tp->tp_name : "?", o);
        return value_of<T>(o);
    }
    static PyObject* to(T v) { return wrap<T>(std::move(v)); }
};

template <class E>
    requires std::is_enum_v<E>
struct Conv<E> {
    static E from(PyObject* o, const What& what) {
        PyTypeObject* tp = Bound<E>::type;
        if (!tp || !PyObject_TypeCheck(o, tp)) wrong_type(what, tp ? tp->tp_name : "?", o);
        return value_of<E>(o);
    }
    static PyObject* to(E v) { return enum_object(v); }
};

// Index `idx` of a positional field access (variants with unnamed fields):
// read as an unsigned 64-bit integer, so a negative index or one past 2**64 - 1
// raises OverflowError; IndexError at or past `count`.
size_t field_index(PyObject* key, size_t count);

template <class T>
using bare = std::remove_cvref_t<T>;

// The result of a call, converted; `void` gives None, a raw PyObject* is
// taken as a new reference.
template <class F, class... A>
PyObject* to_python(F&& f, A&&... a) {
    using R = std::invoke_result_t<F, A...>;
    if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)(std::forward<A>(a)...);
        Py_RETURN_NONE;
    } else if constexpr (std::is_same_v<R, PyObject*>) {
        PyObject* r = std::forward<F>(f)(std::forward<A>(a)...);
        if (!r) raise_already_set();
        return r;
    } else {
        return Conv<bare<R>>::to(std::forward<F>(f)(std::forward<A>(a)...));
    }
}

}  // namespace zorv::py
