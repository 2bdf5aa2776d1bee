// Errors crossing from binding code to Python, and the interpreter lock.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <signal.h>
#include <unistd.h>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zorv::py {

namespace nb = nanobind;

// A Python error is already set.
struct ErrorAlreadySet {};

// Raise `type` with `message` once control returns to Python.
struct Raise {
    PyObject* type;
    std::string message;
};
[[noreturn]] inline void raise(PyObject* type, std::string message) {
    throw Raise{type, std::move(message)};
}
[[noreturn]] inline void raise_already_set() { throw ErrorAlreadySet{}; }

// Sets `type` with the whole of `message`: a NUL does not end it, and bytes
// that are not UTF-8 (a library's text cut inside a character) read as U+FFFD
// instead of turning the error into a UnicodeDecodeError.
inline void set_error(PyObject* type, std::string_view message) noexcept {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return;  // the decoder's own error (memory) stays set
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

// Once the interpreter is finalising, a thread other than the finalising one
// that waits for the interpreter lock is ended by CPython with pthread_exit:
// a forced unwind, which our noexcept frames would turn into std::terminate
// and an aborted exit. Such a thread stops here instead, holding no lock,
// until the process ends; its signals go to the other threads.
[[noreturn]] inline void park_at_exit() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

// Runs `f`, turning what it throws into a Python error; returns `fail` then.
template <class R, class F>
R guarded(R fail, F&& f) noexcept {
    try {
        return f();
    } catch (const ErrorAlreadySet&) {
    } catch (const Raise& r) {
        set_error(r.type, r.message);
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_error(PyExc_RuntimeError, e.what());
    } catch (...) {
        // Python code that `f` called was ended at exit (see park_at_exit).
        // That forced unwind is no C++ exception: there is nothing to hold.
        if (!std::current_exception()) park_at_exit();
        std::terminate();  // anything else ends the process, as the noexcept would
    }
    return fail;
}

// Has the interpreter call `def` (a module-less builtin, no arguments) at
// its exit, through the atexit module.
inline void call_at_exit(PyMethodDef& def) {
    nb::object fn = nb::steal(PyCFunction_New(&def, nullptr));
    nb::object atexit = nb::steal(PyImport_ImportModule("atexit"));
    if (!fn || !atexit) raise_already_set();
    nb::object r = nb::steal(PyObject_CallMethod(atexit.ptr(), "register", "O", fn.ptr()));
    if (!r) raise_already_set();
}

#if PY_VERSION_HEX >= 0x030D0000
extern "C" int _PyOS_IsMainThread(void);  // still exported, no longer declared
inline bool interpreter_finalizing() noexcept { return Py_IsFinalizing(); }
#else
inline bool interpreter_finalizing() noexcept { return _Py_IsFinalizing(); }
#endif

// The thread state that the innermost lock release saved, when it runs on
// the main thread: only there does the interpreter run signal handlers.
inline thread_local PyThreadState* released_on_main = nullptr;

// Releases the interpreter lock for a wait that touches no Python object.
// Taking it back at exit may end the thread: see park_at_exit.
class Unlocked {
public:
    Unlocked() {
        bool main = _PyOS_IsMainThread() != 0;
        state_ = PyEval_SaveThread();
        outer_ = std::exchange(released_on_main, main ? state_ : nullptr);
    }
    ~Unlocked() {
        released_on_main = outer_;
        try {
            PyEval_RestoreThread(state_);
        } catch (...) {  // only the forced unwind of a thread ended at exit
            park_at_exit();
        }
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
private:
    PyThreadState* state_;
    PyThreadState* outer_;
};

// Set while a wait runs where nothing may be raised (a deallocator): Ctrl-C
// is then only noted (`sigint_noted`), its handler not run, for the caller
// to hand back to the interpreter once the wait is over.
inline thread_local bool sigint_only_noted = false;
inline thread_local bool sigint_noted = false;

// The check behind interrupt::requested: a wait on the main thread with the
// lock released takes it back for a moment and runs the signal handlers that
// are due. True when one raised (KeyboardInterrupt for Ctrl-C): the error
// stays set, for the call to raise once its work has stopped.
inline bool signal_raised() noexcept {
    PyThreadState* state = released_on_main;
    if (!state || interpreter_finalizing()) return false;
    // A handler that calls back into us runs with the lock held.
    released_on_main = nullptr;
    PyEval_RestoreThread(state);
    bool raised;
    if (sigint_only_noted) {
        raised = PyOS_InterruptOccurred() != 0;  // takes SIGINT off, runs nothing
        sigint_noted = sigint_noted || raised;
    } else {
        raised = PyErr_CheckSignals() != 0;
    }
    PyEval_SaveThread();
    released_on_main = state;
    return raised;
}

}  // namespace zorv::py
