// Byte-string arguments and results.
#pragma once

#include <string>

#include "py/toolkit.hpp"

namespace zorv::py {

// Exactly a bytes object (bytearray and str are refused); converts to bytes.
struct Bytes {
    std::string data;
};

// A bytes or bytearray object, or a sequence of ints from 0 to 255.
struct ByteString {
    std::string data;
};

template <>
struct Conv<Bytes> {
    static Bytes from(PyObject* o, const What& what) {
        if (!PyBytes_Check(o)) wrong_type(what, "bytes", o);
        return {std::string(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)))};
    }
    static PyObject* to(const Bytes& b) {
        PyObject* r = PyBytes_FromStringAndSize(b.data.data(), static_cast<Py_ssize_t>(b.data.size()));
        if (!r) raise_already_set();
        return r;
    }
};

// Any item that is not an int from 0 to 255, out-of-range ints included, is
// the wrong kind (TypeError), as for the sequence itself.
template <>
struct Conv<ByteString> {
    static ByteString from(PyObject* o, const What& what) {
        if (PyBytes_Check(o))
            return {std::string(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)))};
        if (PyByteArray_Check(o))
            return {std::string(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)))};
        if (PyUnicode_Check(o) || !PySequence_Check(o))
            wrong_type(what, "bytes, bytearray or a sequence of ints from 0 to 255", o);
        nb::object seq = sequence_items(o);
        ByteString out;
        out.data.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())));
        for_each_item(seq.ptr(), [&](PyObject* item) {
            if (PyFloat_Check(item) || !PyIndex_Check(item)) wrong_type(what.item(), kItem, item);
            nb::object idx = nb::steal(PyNumber_Index(item));
            if (!idx) raise_callers_error();
            int overflow = 0;
            long v = PyLong_AsLongAndOverflow(idx.ptr(), &overflow);
            if (v == -1 && !overflow && PyErr_Occurred()) raise_already_set();
            if (overflow || v < 0 || v > 255) raise(PyExc_TypeError, what.item().text() + " must be " + kItem);
            out.data += static_cast<char>(v);
        });
        return out;
    }

private:
    static constexpr const char* kItem = "an int from 0 to 255";
};

template <>
struct Annotation<Bytes> {
    static std::string text() { return "bytes"; }
};

template <>
struct Annotation<ByteString> {
    static std::string text() { return "bytes | bytearray | Sequence[int]"; }
};

}  // namespace zorv::py
