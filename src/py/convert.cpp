#include "py/convert.hpp"

namespace zorv::py {

std::string What::text() const {
    std::string out;
    std::string_view text = name_ ? std::string_view(name_) : text_;
    if (func_) {
        out.append(func_).append("() argument '").append(text).append("'");
    } else {
        out.append(text);
    }
    for (int i = 0; i < items_; ++i) out += " item";
    return out;
}

void wrong_type(const What& what, const char* expected, PyObject* got) {
    raise(PyExc_TypeError, what.text() + " must be " + expected + ", not " + type_name(got));
}

namespace {

// The error `v` of type `t` worded "what: message", or null when it is left
// as it is (see name_conversion_error). Clears any error of its own.
nb::object named(PyObject* t, PyObject* v, const What& what) {
    if ((PyType_GetFlags(reinterpret_cast<PyTypeObject*>(t)) & Py_TPFLAGS_HEAPTYPE) ||
        !PyErr_GivenExceptionMatches(t, PyExc_Exception))
        return {};
    nb::object text = nb::steal(PyObject_Str(v));
    Py_ssize_t n = 0;
    const char* s = text ? PyUnicode_AsUTF8AndSize(text.ptr(), &n) : nullptr;
    std::string name = what.text();
    if (!s || n == 0 || std::string_view(s, static_cast<size_t>(n)).starts_with(name)) {
        PyErr_Clear();
        return {};
    }
    std::string message = name + ": " + std::string(s, static_cast<size_t>(n));
    nb::object words =
        nb::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    nb::object out = words ? nb::steal(PyObject_CallOneArg(t, words.ptr())) : nb::object();
    // A class that words itself from other fields (UnicodeEncodeError) or
    // adds to the message (KeyError's quotes) is left whole.
    nb::object check = out ? nb::steal(PyObject_Str(out.ptr())) : nb::object();
    if (!check || PyUnicode_Compare(check.ptr(), words.ptr()) != 0) {
        PyErr_Clear();
        return {};
    }
    // The history goes along: cause and context here, the traceback with the error.
    if (PyObject* cause = PyException_GetCause(v)) PyException_SetCause(out.ptr(), cause);
    if (PyObject* context = PyException_GetContext(v)) PyException_SetContext(out.ptr(), context);
    return out;
}

}  // namespace

void raise_callers_error() { throw CallersError{}; }

void name_conversion_error(const What& what) {
    // Told apart here, not by a handler of its own in convert_named: every
    // handler there is code inlined into each argument's conversion.
    try {
        throw;
    } catch (const CallersError&) {
        throw;
    } catch (...) {
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    nb::object t = nb::steal(type), v = nb::steal(value), trace = nb::steal(tb);
    nb::object renamed = t && v ? named(t.ptr(), v.ptr(), what) : nb::object();
    PyErr_Restore(t.release().ptr(), (renamed ? renamed : v).release().ptr(), trace.release().ptr());
    raise_already_set();
}

void as_double_failed(PyObject* o) {
    if (PyLong_Check(o) && Py_TYPE(o)->tp_as_number->nb_float == PyLong_Type.tp_as_number->nb_float)
        raise_already_set();
    raise_callers_error();
}

double hook_as_double(PyObject* o, const What& what) {
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (nb && nb->nb_float) {
        // __float__ must return a float: its errors, and the interpreter's
        // complaints about its result, are all the caller's.
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) raise_callers_error();
        return d;
    }
    if (!nb || !nb->nb_index) wrong_type(what, "float", o);
    nb::object idx = nb::steal(PyNumber_Index(o));
    if (!idx) raise_callers_error();
    double d = PyLong_AsDouble(idx.ptr());
    if (d == -1.0 && PyErr_Occurred()) raise_already_set();
    return d;
}

void out_of_range_int() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    raise_already_set();
}

size_t field_index(PyObject* key, size_t count) {
    // Read as unsigned 64-bit: OverflowError below 0 and past 2**64 - 1.
    uint64_t i = convert_named<uint64_t>(key, What("__getitem__", "idx"));
    if (i >= count) raise(PyExc_IndexError, "tuple index out of range");
    return static_cast<size_t>(i);
}

}  // namespace zorv::py
