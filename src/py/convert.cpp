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

void out_of_range_int() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

size_t field_index(PyObject* key, size_t count) {
    if (PyFloat_Check(key) || !PyIndex_Check(key)) wrong_type(What("__getitem__", "idx"), "int", key);
    nb::object idx = nb::steal(PyNumber_Index(key));
    if (!idx) raise_already_set();
    // Read as unsigned 64-bit: CPython's OverflowError below 0 and past 2**64 - 1.
    unsigned long long i = PyLong_AsUnsignedLongLong(idx.ptr());
    if (i == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_already_set();
    if (i >= count) raise(PyExc_IndexError, "tuple index out of range");
    return static_cast<size_t>(i);
}

}  // namespace zorv::py
