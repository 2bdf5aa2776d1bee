// A path argument: a str without NUL. The C library would stop at a NUL and
// act on a shorter path, so one is refused as Python's os refuses it.
#pragma once

#include <string>

#include "core/text.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

struct PathArg {
    std::string text;
};

template <>
struct Conv<PathArg> {
    static PathArg from(PyObject* o, const What& what) {
        PathArg p{Conv<std::string>::from(o, what)};
        if (text::has_nul(p.text)) raise(PyExc_ValueError, std::string(text::kEmbeddedNul));
        return p;
    }
};

template <>
struct Annotation<PathArg> {
    static std::string text() { return "str"; }
};

}  // namespace zorv::py
