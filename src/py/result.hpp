// Turning results into Python values or exceptions at the boundary.
#pragma once

#include <boost/system/system_error.hpp>

#include <system_error>

#include "core/async.hpp"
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

// Runs asynchronous work to completion on a runtime built for this call;
// only building that runtime can raise a system error.
template <class T>
T run_for_call(Async<T> op) {
    try {
        return run_blocking(std::move(op));
    } catch (const boost::system::system_error& e) {
        raise(PyExc_RuntimeError, std::string("Failed to create runtime: ") + e.what());
    } catch (const std::system_error& e) {
        raise(PyExc_RuntimeError, std::string("Failed to create runtime: ") + e.what());
    }
}

}  // namespace zorv::py
