// Turning results into Python values or exceptions at the boundary.
#pragma once

#include <boost/system/system_error.hpp>

#include <optional>
#include <system_error>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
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
// only building that runtime can raise a system error. A wait inside that
// a signal stopped (see signal_raised) ends the call with the signal's
// error once the work is torn down.
template <class T>
T run_for_call(Async<T> op) {
    // Built in place from the run's own result: a call pays no extra move.
    std::optional<T> out = [&] {
        try {
            return run_interruptible(std::move(op));
        } catch (...) {
            // The signal's error wins over whatever the stopped work ended with.
            if (interrupt::take()) raise_already_set();
            try {
                throw;
            } catch (const boost::system::system_error& e) {
                raise(PyExc_RuntimeError, std::string("Failed to create runtime: ") + e.what());
            } catch (const std::system_error& e) {
                raise(PyExc_RuntimeError, std::string("Failed to create runtime: ") + e.what());
            }
        }
    }();
    if (interrupt::take()) raise_already_set();
    return std::move(*out);
}

// Runs `destroy`, which may end a logger (its end waits for the log file: a
// pipe's reader, a lock), without the interpreter lock, from a deallocator.
// Ctrl-C cuts that wait; as nothing may be raised here, the interpreter gets
// the signal back and raises KeyboardInterrupt at its next check.
template <class F>
void without_lock_in_dealloc(F&& destroy) noexcept {
    const bool outer = std::exchange(sigint_only_noted, true);
    {
        Unlocked unlocked;
        destroy();
    }
    sigint_only_noted = outer;
    if (outer) return;
    interrupt::take();
    if (std::exchange(sigint_noted, false)) PyErr_SetInterrupt();
}

// The deallocator of a class whose value may hold the last handles to a
// logger (through copies the value shares): see without_lock_in_dealloc.
template <class T>
void dealloc_without_lock(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    without_lock_in_dealloc([&] { value_of<T>(o).~T(); });
    tp->tp_free(o);
    Py_DECREF(tp);
}

}  // namespace zorv::py
