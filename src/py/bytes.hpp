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

template <>
struct Conv<ByteString> {
    static ByteString from(PyObject* o, const What& what) {
        if (PyBytes_Check(o))
            return {std::string(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)))};
        if (PyByteArray_Check(o))
            return {std::string(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)))};
        if (PyUnicode_Check(o) || !PySequence_Check(o))
            wrong_type(what, "bytes, bytearray or a sequence of ints", o);
        ByteString out;
        for (uint8_t b : Conv<std::vector<uint8_t>>::from(o, what)) out.data += static_cast<char>(b);
        return out;
    }
};

}  // namespace zorv::py
