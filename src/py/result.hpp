// Turning results into Python values or exceptions at the boundary.
#pragma once

#include "core/error.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

// RuntimeError with the error's display text, after an optional prefix.
[[noreturn]] inline void raise_error(const Error& e, std::string_view prefix = {}) {
    raise(PyExc_RuntimeError, std::string(prefix) + e.display());
}

template <class T>
T unwrap(Result<T> r, std::string_view prefix = {}) {
    if (!r) raise_error(r.error(), prefix);
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace zorv::py
