/*
 * Builds Python classes from C++ values and matches Python call arguments to C++ parameters.
 * Strings and property records given to CPython are stored for the life of the process. Parameter
 * names come from a text signature, and both match_arguments forms use them with shared TypeError
 * helpers. ClassSpec gathers slots, methods, getters and attributes, and make turns them into a
 * heap type.
 */
#include "py/toolkit.hpp"

#include <deque>
#include <memory>

namespace zorv::py {

// A static deque never moves its elements on emplace_back, and nothing here removes any, so the
// returned pointer stays valid for the rest of the process, even for short strings held inline.
const char* keep(std::string s) {
    static std::deque<std::string> store;
    return store.emplace_back(std::move(s)).c_str();
}

const PropInfo* keep_prop(std::string name) {
    static std::deque<PropInfo> store;
    std::string what = "property '" + name + "'";
    return &store.emplace_back(PropInfo{std::move(name), std::move(what)});
}

// For example "($self, name, /, count=3, *, flag)" gives name, count and flag. Each comma part is
// trimmed and cut at '='; "/", "*", empty parts and names starting with '$' are skipped. Text not
// wrapped in parentheses gives no names.
std::vector<std::string> parameter_names(std::string_view sig) {
    std::vector<std::string> names;
    if (sig.size() < 2 || sig.front() != '(' || sig.back() != ')') return names;
    sig = sig.substr(1, sig.size() - 2);
    while (!sig.empty()) {
        size_t comma = sig.find(',');
        std::string_view part = sig.substr(0, comma);
        sig = comma == std::string_view::npos ? std::string_view{} : sig.substr(comma + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        part = part.substr(0, part.find('='));
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty() || part == "/" || part == "*" || part.front() == '$') continue;
        names.emplace_back(part);
    }
    return names;
}

namespace {

std::string plural(size_t n) { return n == 1 ? " argument" : " arguments"; }

[[noreturn]] void too_many(const char* func, size_t max, size_t given) {
    if (max == 0)
        raise(PyExc_TypeError, std::string(func) + "() takes no arguments (" + std::to_string(given) + " given)");
    raise(PyExc_TypeError, std::string(func) + "() takes at most " + std::to_string(max) + plural(max) + " (" +
                               std::to_string(given) + " given)");
}

void place_keyword(const char* func, const std::vector<std::string>& names, CallArgs& out, PyObject* key,
                   PyObject* value) {
    Py_ssize_t len = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &len);
    if (!k) raise_already_set();
    std::string_view kv(k, static_cast<size_t>(len));
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == kv) {
            // A slot already filled, by position or by an earlier keyword, is a duplicate: for
            // f(a, b) called as f(1, a=2) this raises "multiple values for argument 'a'".
            if (out.slots[i])
                raise(PyExc_TypeError, std::string(func) + "() got multiple values for argument '" + names[i] + "'");
            out.slots[i] = value;
            return;
        }
    }
    raise(PyExc_TypeError, std::string(func) + "() got an unexpected keyword argument '" + std::string(kv) + "'");
}

void check_required(const char* func, const std::vector<std::string>& names, const CallArgs& out,
                    size_t required) {
    // Only the first `required` slots must be filled; later slots may stay null.
    for (size_t i = 0; i < required; ++i)
        if (!out.slots[i])
            raise(PyExc_TypeError, std::string(func) + "() missing required argument '" + names[i] + "' (pos " +
                                       std::to_string(i + 1) + ")");
}

}  // namespace

CallArgs match_arguments(const char* func, const std::vector<std::string>& names, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, size_t required) {
    CallArgs out{std::vector<PyObject*>(names.size(), nullptr)};
    auto n = static_cast<size_t>(nargs);
    // Too many positionals are reported before any keyword is looked at; with an empty parameter
    // list, max is 0 and the "takes no arguments" wording is used.
    if (n > names.size()) too_many(func, names.size(), n);
    for (size_t i = 0; i < n; ++i) out.slots[i] = args[i];
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        // In the vectorcall form keyword values follow the positional ones in args, so keyword j's
        // value sits at args[nargs + j].
        for (Py_ssize_t j = 0; j < nk; ++j)
            place_keyword(func, names, out, PyTuple_GET_ITEM(kwnames, j), args[nargs + j]);
    }
    check_required(func, names, out, required);
    return out;
}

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

ClassSpec::ClassSpec(std::string name, std::string doc, size_t basicsize, destructor dealloc)
    : name_(std::move(name)), doc_(std::move(doc)), basicsize_(basicsize) {
    slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
}

void ClassSpec::add_method(const char* name, PyCFunction fn, int flags, std::string doc) {
    methods_.push_back({name, fn, flags, keep(std::move(doc))});
}

void ClassSpec::add_getset(const char* name, getter g, setter s, const void* closure, std::string doc) {
    getsets_.push_back({name, g, s, doc.empty() ? nullptr : keep(std::move(doc)),
                        const_cast<void*>(closure)});
}

PyTypeObject* ClassSpec::make() {
    for (auto& s : slots_) has_new_ = has_new_ || s.slot == Py_tp_new;
    // "Name(args)\n--\n\n" gives the class its text signature.
    std::string doc = has_new_ && !signature_.empty() ? name_ + signature_ + "\n--\n\n" + doc_ : doc_;
    std::vector<PyType_Slot> slots = slots_;
    slots.push_back({Py_tp_doc, const_cast<char*>(keep(std::move(doc)))});
    if (!methods_.empty()) {
        // Value-initialized with one spare element, which stays zeroed as the end marker CPython
        // expects; the array is not freed because the type keeps pointing into it.
        auto* defs = new PyMethodDef[methods_.size() + 1]();  // lives with the type
        std::copy(methods_.begin(), methods_.end(), defs);
        slots.push_back({Py_tp_methods, defs});
    }
    if (!getsets_.empty()) {
        auto* defs = new PyGetSetDef[getsets_.size() + 1]();
        std::copy(getsets_.begin(), getsets_.end(), defs);
        slots.push_back({Py_tp_getset, defs});
    }
    slots.push_back({0, nullptr});

    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (subclassable_) flags |= Py_TPFLAGS_BASETYPE;
    // Without tp_new the type refuses instantiation from Python, so no instance can exist with an
    // unconstructed value.
    if (!has_new_) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    // The "zorv." prefix makes CPython set the class's __module__ to zorv; the spec and its slot
    // array stay allocated alongside the type.
    auto* spec = new PyType_Spec{keep("zorv." + name_), static_cast<int>(basicsize_), 0, flags, nullptr};
    spec->slots = new PyType_Slot[slots.size()];
    std::copy(slots.begin(), slots.end(), spec->slots);

    nb::object bases;
    if (base_) bases = nb::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(base_)));
    auto* tp = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(spec, bases.ptr()));
    if (!tp) raise_already_set();
    for (auto& [attr, value] : attrs_) {
        int rc = PyDict_SetItemString(tp->tp_dict, attr.c_str(), value);
        // Each stored attribute value is an owned reference, released right after insertion
        // whether or not the insertion succeeded.
        Py_DECREF(value);
        if (rc < 0) raise_already_set();
    }
    attrs_.clear();
    // Needed because tp_dict was written directly rather than through attribute assignment, which
    // would otherwise keep the type's attribute cache current.
    PyType_Modified(tp);
    return tp;
}

}  // namespace zorv::py
