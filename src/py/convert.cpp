#include "py/convert.hpp"

namespace zorv::py {

std::string What::text() const {
    std::string out;
    if (func_) {
        out.append(func_).append("() argument '").append(text_).append("'");
    } else {
        out.append(text_);
    }
    for (int i = 0; i < items_; ++i) out += " item";
    return out;
}

void wrong_type(const What& what, const char* expected, PyObject* got) {
    raise(PyExc_TypeError, what.text() + " must be " + expected + ", not " + type_name(got));
}

void out_of_range_int() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

size_t field_index(PyObject* key, size_t count) {
    if (PyFloat_Check(key) || !PyIndex_Check(key)) wrong_type("index", "int", key);
    nb::object idx = nb::steal(PyNumber_Index(key));
    if (!idx) raise_already_set();
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow == 0 && i == -1 && PyErr_Occurred()) raise_already_set();
    if (overflow < 0 || (overflow == 0 && i < 0))
        raise(PyExc_OverflowError, "can't convert negative int to unsigned");
    if (overflow > 0 || static_cast<unsigned long long>(i) >= count)
        raise(PyExc_IndexError, "tuple index out of range");
    return static_cast<size_t>(i);
}

}  // namespace zorv::py
