/*
 * Matches the arguments of a Python call to a function's parameters: each parameter gets one slot
 * holding the borrowed object passed for it, or null when nothing was. make_params builds a
 * function's Params once from its text signature, with the names and interned keys that
 * place_keywords, too_many_arguments and missing_argument use. The match_arguments overloads work
 * from a plain list of names instead, one for vectorcall arguments (an array plus a tuple of
 * keyword names) and one for an argument tuple plus a keyword dict. Every refusal is a TypeError
 * worded in the interpreter's own style.
 */
#include "py/call.hpp"

#include "py/class.hpp"

namespace zorv::py {

std::vector<std::string> parameter_names(std::string_view sig) {
    std::vector<std::string> names;
    each_parameter(sig, [&](std::string_view name) { names.emplace_back(name); });
    return names;
}

// Raises RuntimeError when the signature and the function disagree on the number of parameters.
// The message names owner.func, or owner alone when func equals owner. Both arrays have arity + 1
// zeroed entries, so a null ends each of them.
const Params* make_params(std::string_view owner, std::string_view func, std::string_view text_signature,
                          size_t arity) {
    std::vector<std::string> names = parameter_names(text_signature);
    if (names.size() != arity) {
        std::string where(owner);
        if (func != owner) where.append(".").append(func);
        raise(PyExc_RuntimeError, "zorv: " + where + ": the text signature '" + std::string(text_signature) +
                                      "' names " + std::to_string(names.size()) + " parameters, the function takes " +
                                      std::to_string(arity));
    }
    // Kept for the process, as the type objects are.
    auto* name_ptrs = new const char*[arity + 1]();
    auto* keys = new PyObject*[arity + 1]();
    for (size_t i = 0; i < arity; ++i) {
        name_ptrs[i] = keep(names[i]);
        keys[i] = PyUnicode_InternFromString(name_ptrs[i]);
        if (!keys[i]) raise_already_set();
    }
    return new Params{keep(std::string(func)), arity, name_ptrs, keys};
}

namespace {

std::string plural(size_t n) { return n == 1 ? " argument" : " arguments"; }

// With max 0: "f() takes no arguments (2 given)"; with max 1: "f() takes at most 1 argument (2
// given)".
[[noreturn]] void too_many(const char* func, size_t max, size_t given) {
    if (max == 0)
        raise(PyExc_TypeError, std::string(func) + "() takes no arguments (" + std::to_string(given) + " given)");
    raise(PyExc_TypeError, std::string(func) + "() takes at most " + std::to_string(max) + plural(max) + " (" +
                               std::to_string(given) + " given)");
}

// The position is 1-based: i 0 reports "(pos 1)".
[[noreturn]] void missing(const char* func, const std::string& name, size_t i) {
    raise(PyExc_TypeError, std::string(func) + "() missing required argument '" + name + "' (pos " +
                               std::to_string(i + 1) + ")");
}

[[noreturn]] void multiple_values(const char* func, const std::string& name) {
    raise(PyExc_TypeError, std::string(func) + "() got multiple values for argument '" + name + "'");
}

[[noreturn]] void unexpected_keyword(const char* func, PyObject* key) {
    Py_ssize_t len = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &len);
    if (!k) raise_already_set();
    raise(PyExc_TypeError,
          std::string(func) + "() got an unexpected keyword argument '" + std::string(k, static_cast<size_t>(len)) + "'");
}

// The parameter a keyword names: interned names match by identity, others by
// value.
size_t keyword_index(const Params& p, PyObject* key) {
    for (size_t i = 0; i < p.count; ++i)
        if (p.keys[i] == key) return i;
    if (PyUnicode_Check(key)) {
        for (size_t i = 0; i < p.count; ++i) {
            int eq = PyUnicode_Compare(p.keys[i], key);
            if (eq == 0) return i;
            // PyUnicode_Compare returns -1 both for "less than" and for an error, so only a set
            // error means failure.
            if (eq == -1 && PyErr_Occurred()) raise_already_set();
        }
    }
    unexpected_keyword(p.func, key);
}

void place_keyword(const Params& p, PyObject** slots, PyObject* key, PyObject* value) {
    size_t i = keyword_index(p, key);
    // A filled slot means a positional argument or an earlier keyword already supplied this
    // parameter.
    if (slots[i]) multiple_values(p.func, p.names[i]);
    slots[i] = value;
}

// For callers without Params: the UTF-8 text of each keyword is compared with every name, with no
// identity shortcut.
void place_keyword(const char* func, const std::vector<std::string>& names, CallArgs& out, PyObject* key,
                   PyObject* value) {
    Py_ssize_t len = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &len);
    if (!k) raise_already_set();
    std::string_view kv(k, static_cast<size_t>(len));
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == kv) {
            if (out.slots[i]) multiple_values(func, names[i]);
            out.slots[i] = value;
            return;
        }
    }
    unexpected_keyword(func, key);
}

void check_required(const char* func, const std::vector<std::string>& names, const CallArgs& out,
                    size_t required) {
    for (size_t i = 0; i < required; ++i)
        if (!out.slots[i]) missing(func, names[i], i);
}

}  // namespace

void too_many_arguments(const Params& p, size_t given) { too_many(p.func, p.count, given); }

void missing_argument(const Params& p, size_t i) { missing(p.func, p.names[i], i); }

void place_keywords(const Params& p, PyObject** slots, PyObject* const* values, PyObject* kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nk; ++j) place_keyword(p, slots, PyTuple_GET_ITEM(kwnames, j), values[j]);
}

void place_keywords(const Params& p, PyObject** slots, PyObject* kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(p, slots, key, value);
}

CallArgs match_arguments(const char* func, const std::vector<std::string>& names, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, size_t required) {
    // Null marks a parameter that has no argument yet; place_keyword and check_required both rely
    // on this.
    CallArgs out{std::vector<PyObject*>(names.size(), nullptr)};
    auto n = static_cast<size_t>(nargs);
    // Checked before copying, so the loop below never writes past the slots.
    if (n > names.size()) too_many(func, names.size(), n);
    for (size_t i = 0; i < n; ++i) out.slots[i] = args[i];
    // In vectorcall form the keyword values follow the positional ones in args, so keyword j's
    // value is args[nargs + j].
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j)
            place_keyword(func, names, out, PyTuple_GET_ITEM(kwnames, j), args[nargs + j]);
    }
    // Only the first `required` slots must be filled. For names key, value, ttl with required 2,
    // f("a", ttl=5) leaves value empty and raises "missing required argument 'value' (pos 2)".
    check_required(func, names, out, required);
    return out;
}

// Same matching for a tuple-and-dict call; the slots borrow their objects from args_tuple and
// kwargs.
CallArgs match_arguments(const char* func, const std::vector<std::string>& names, PyObject* args_tuple,
                         PyObject* kwargs, size_t required) {
    CallArgs out{std::vector<PyObject*>(names.size(), nullptr)};
    auto n = static_cast<size_t>(PyTuple_GET_SIZE(args_tuple));
    if (n > names.size()) too_many(func, names.size(), n);
    for (size_t i = 0; i < n; ++i) out.slots[i] = PyTuple_GET_ITEM(args_tuple, static_cast<Py_ssize_t>(i));
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(func, names, out, key, value);
    }
    check_required(func, names, out, required);
    return out;
}

}  // namespace zorv::py
