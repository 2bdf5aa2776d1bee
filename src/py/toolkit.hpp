// The Python exposure toolkit: classes built directly on the CPython type API
// so that every convention of the zorv surface holds exactly:
//  - builtin-style methods and constructors with real text signatures,
//  - argument conversion that names the argument, OverflowError for ints out
//    of range, bool fields that take only bool, str refused as a sequence,
//  - getset properties (fast reads) whose deletion says "can't delete attribute",
//  - classes without a constructor raising CPython's own "cannot create" text,
//  - plain enumerations whose values are singletons made once.
// nanobind supplies the object handles.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorv::py {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Errors crossing from binding code to Python.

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

// Runs `f`, turning what it throws into a Python error; returns `fail` then.
template <class R, class F>
R guarded(R fail, F&& f) noexcept {
    try {
        return f();
    } catch (const ErrorAlreadySet&) {
    } catch (const Raise& r) {
        PyErr_SetString(r.type, r.message.c_str());
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return fail;
}

// Releases the interpreter lock for a wait that touches no Python object.
class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
private:
    PyThreadState* state_;
};

// ---------------------------------------------------------------------------
// Instances: a C++ value right after the object header.

template <class T>
struct Box {
    PyObject_HEAD
    T value;
};

template <class T>
T& value_of(PyObject* o) { return reinterpret_cast<Box<T>*>(o)->value; }

// The Python class of a C++ type; `pick` chooses a subclass for a value
// (enumerations with data).
template <class T>
struct Bound {
    static inline PyTypeObject* type = nullptr;
    static inline PyTypeObject* (*pick)(const T&) = nullptr;
};

// Plain enumerations: one singleton per value, indexed by the value's number.
template <class E>
struct EnumValues {
    static inline std::vector<PyObject*> objects;
};

// New Python object holding `value` (a copy or a move).
template <class T>
PyObject* wrap(T value) {
    PyTypeObject* tp = Bound<T>::pick ? Bound<T>::pick(value) : Bound<T>::type;
    if (!tp) raise(PyExc_RuntimeError, "zorv: class used before registration");
    PyObject* o = tp->tp_alloc(tp, 0);
    if (!o) raise_already_set();
    new (&value_of<T>(o)) T(std::move(value));
    return o;
}

// ---------------------------------------------------------------------------
// Conversion. `Conv<T>::from` throws with a message naming `what` (for
// example "ZORVError_Io() argument '_0'"); `Conv<T>::to` returns a new reference.

inline std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

[[noreturn]] inline void wrong_type(const std::string& what, const char* expected, PyObject* got) {
    raise(PyExc_TypeError, what + " must be " + expected + ", not " + type_name(got));
}

template <class T>
struct Conv;  // classes registered with ClassBuilder: see the last specialisation

template <>
struct Conv<std::string> {
    static std::string from(PyObject* o, const std::string& what) {
        if (!PyUnicode_Check(o)) wrong_type(what, "str", o);
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) raise_already_set();
        return std::string(s, static_cast<size_t>(n));
    }
    static PyObject* to(std::string_view s) {
        PyObject* r = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
        if (!r) raise_already_set();
        return r;
    }
};

template <>
struct Conv<bool> {
    static bool from(PyObject* o, const std::string& what) {
        if (!PyBool_Check(o)) wrong_type(what, "bool", o);
        return o == Py_True;
    }
    static PyObject* to(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Conv<I> {
    static I from(PyObject* o, const std::string& what) {
        if (!PyLong_Check(o)) {
            if (PyFloat_Check(o) || !PyIndex_Check(o)) wrong_type(what, "int", o);
        }
        nb::object idx = nb::steal(PyNumber_Index(o));
        if (!idx) raise_already_set();
        if constexpr (std::is_signed_v<I>) {
            long long v = PyLong_AsLongLong(idx.ptr());
            if (v == -1 && PyErr_Occurred()) raise_already_set();
            if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
                raise(PyExc_OverflowError, "out of range integral type conversion attempted");
            return static_cast<I>(v);
        } else {
            unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_already_set();
            if (v > std::numeric_limits<I>::max())
                raise(PyExc_OverflowError, "out of range integral type conversion attempted");
            return static_cast<I>(v);
        }
    }
    static PyObject* to(I v) {
        PyObject* r = std::is_signed_v<I> ? PyLong_FromLongLong(static_cast<long long>(v))
                                          : PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
        if (!r) raise_already_set();
        return r;
    }
};

template <class F>
    requires std::is_floating_point_v<F>
struct Conv<F> {
    static F from(PyObject* o, const std::string& what) {
        if (!PyFloat_Check(o) && !PyLong_Check(o)) wrong_type(what, "float", o);
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) raise_already_set();
        return static_cast<F>(d);
    }
    static PyObject* to(F v) { return PyFloat_FromDouble(static_cast<double>(v)); }
};

template <class T>
struct Conv<std::optional<T>> {
    static std::optional<T> from(PyObject* o, const std::string& what) {
        if (o == Py_None) return std::nullopt;
        return Conv<T>::from(o, what);
    }
    static PyObject* to(const std::optional<T>& v) {
        return v ? Conv<T>::to(*v) : Py_NewRef(Py_None);
    }
};

// An argument that accepts None but has no default: it must be passed.
template <class T>
struct Nullable : std::optional<T> {
    using std::optional<T>::optional;
    Nullable(std::optional<T> o) : std::optional<T>(std::move(o)) {}
};

template <class T>
struct Conv<Nullable<T>> {
    static Nullable<T> from(PyObject* o, const std::string& what) {
        return Conv<std::optional<T>>::from(o, what);
    }
    static PyObject* to(const Nullable<T>& v) { return Conv<std::optional<T>>::to(v); }
};

template <class T>
struct Conv<std::vector<T>> {
    static std::vector<T> from(PyObject* o, const std::string& what) {
        // A str is a sequence of str; never split it into characters.
        if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
            wrong_type(what, "a sequence", o);
        nb::object seq = nb::steal(PySequence_Fast(o, ""));
        if (!seq) raise_already_set();
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
        std::vector<T> out;
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(Conv<T>::from(items[i], what + " item"));
        return out;
    }
    static PyObject* to(const std::vector<T>& v) {
        nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        if (!list) raise_already_set();
        for (size_t i = 0; i < v.size(); ++i)
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), Conv<T>::to(v[i]));
        return list.release().ptr();
    }
};

// Any Python object, borrowed for the call.
template <>
struct Conv<nb::handle> {
    static nb::handle from(PyObject* o, const std::string&) { return nb::handle(o); }
};
template <>
struct Conv<nb::object> {
    static nb::object from(PyObject* o, const std::string&) { return nb::borrow(o); }
    static PyObject* to(nb::object o) { return o.release().ptr(); }
};

// Values of registered classes (records, plain enumerations).
template <class T>
    requires std::is_class_v<T>
struct Conv<T> {
    static const T& from(PyObject* o, const std::string& what) {
        PyTypeObject* tp = Bound<T>::type;
        if (!tp || !PyObject_TypeCheck(o, tp)) wrong_type(what, tp ? tp->tp_name : "?", o);
        return value_of<T>(o);
    }
    static PyObject* to(T v) { return wrap<T>(std::move(v)); }
};

template <class E>
    requires std::is_enum_v<E>
struct Conv<E> {
    static E from(PyObject* o, const std::string& what) {
        PyTypeObject* tp = Bound<E>::type;
        if (!tp || !PyObject_TypeCheck(o, tp)) wrong_type(what, tp ? tp->tp_name : "?", o);
        return value_of<E>(o);
    }
    static PyObject* to(E v) {
        auto& objs = EnumValues<E>::objects;
        auto i = static_cast<size_t>(v);
        if (i >= objs.size()) raise(PyExc_RuntimeError, "zorv: enumeration value out of range");
        return Py_NewRef(objs[i]);
    }
};

// Index of a positional field access (variants with unnamed fields): taken
// as unsigned, so a negative index raises OverflowError; IndexError past
// `count`.
inline size_t field_index(PyObject* key, size_t count) {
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

template <class T>
using bare = std::remove_cvref_t<T>;

// The result of a call, converted; `void` gives None, a raw PyObject* is
// taken as a new reference.
template <class F, class... A>
PyObject* to_python(F&& f, A&&... a) {
    using R = std::invoke_result_t<F, A...>;
    if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)(std::forward<A>(a)...);
        Py_RETURN_NONE;
    } else if constexpr (std::is_same_v<R, PyObject*>) {
        PyObject* r = std::forward<F>(f)(std::forward<A>(a)...);
        if (!r) raise_already_set();
        return r;
    } else {
        return Conv<bare<R>>::to(std::forward<F>(f)(std::forward<A>(a)...));
    }
}

// ---------------------------------------------------------------------------
// Callables: the argument list of a function pointer or captureless lambda.

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
    using args = std::tuple<A...>;
};

// Parameter names from a text signature such as "($self, key, ttl=None)".
std::vector<std::string> parameter_names(std::string_view text_signature);

// Positional and keyword arguments of one call, matched to parameter names.
// Throws TypeError with CPython's wording on a mismatch.
struct CallArgs {
    std::vector<PyObject*> slots;  // borrowed, nullptr when not given
};
CallArgs match_arguments(const char* func, const std::vector<std::string>& names,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         size_t required);
CallArgs match_arguments(const char* func, const std::vector<std::string>& names,
                         PyObject* args_tuple, PyObject* kwargs, size_t required);

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// How many leading parameters must be given (the trailing optionals may not).
template <class Tuple, size_t... I>
constexpr size_t required_count(std::index_sequence<I...>) {
    size_t req = 0;
    ((is_optional<bare<std::tuple_element_t<I, Tuple>>> ? 0 : (req = I + 1)), ...);
    return req;
}

struct CallInfo {
    std::string func;                 // "get" or "ZORVError_Io" (for messages)
    std::vector<std::string> names;   // parameter names
};

template <class P>
decltype(auto) convert_arg(PyObject* o, const CallInfo& info, size_t i) {
    using T = bare<P>;
    if (!o) {
        if constexpr (is_optional<T>) return T{};
        else raise(PyExc_TypeError, info.func + "() missing required argument '" + info.names[i] + "'");
    } else {
        return Conv<T>::from(o, info.func + "() argument '" + info.names[i] + "'");
    }
}

// The converted Python arguments of F (after `Skip` leading C++ ones), in
// parameter order: a braced list converts left to right, so the first bad
// argument is the one reported.
template <auto F, size_t Skip>
auto convert_args(const CallInfo& info, const CallArgs& call) {
    using All = typename Signature<decltype(F)>::args;
    return [&]<size_t... I>(std::index_sequence<I...>) {
        using Converted = std::tuple<decltype(convert_arg<std::tuple_element_t<I + Skip, All>>(
            call.slots[I], info, I))...>;
        return Converted{convert_arg<std::tuple_element_t<I + Skip, All>>(call.slots[I], info, I)...};
    }(std::make_index_sequence<std::tuple_size_v<All> - Skip>{});
}

// Calls F with converted arguments; `Lead` are already-supplied leading
// arguments (the C++ self).
template <auto F, size_t Skip, class... Lead>
PyObject* invoke(const CallInfo& info, const CallArgs& call, Lead&&... lead) {
    return std::apply(
        [&](auto&&... args) {
            return to_python(F, std::forward<Lead>(lead)..., std::forward<decltype(args)>(args)...);
        },
        convert_args<F, Skip>(info, call));
}

template <auto F, size_t Skip>
constexpr size_t required_of() {
    using All = typename Signature<decltype(F)>::args;
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return required_count<std::tuple<std::tuple_element_t<I + Skip, All>...>>(
            std::index_sequence_for<std::tuple_element_t<I + Skip, All>...>{});
    }(std::make_index_sequence<std::tuple_size_v<All> - Skip>{});
}

template <auto F>
struct Info {
    static inline CallInfo call;
};

// Method: F(T& or const T&, args...).
template <class T, auto F>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&] {
        const CallInfo& info = Info<F>::call;
        CallArgs call = match_arguments(info.func.c_str(), info.names, args, PyVectorcall_NARGS(nargs),
                                        kwnames, required_of<F, 1>());
        return invoke<F, 1>(info, call, value_of<T>(self));
    });
}

// Static method: F(args...).
template <auto F>
PyObject* static_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&] {
        const CallInfo& info = Info<F>::call;
        CallArgs call = match_arguments(info.func.c_str(), info.names, args, PyVectorcall_NARGS(nargs),
                                        kwnames, required_of<F, 0>());
        return invoke<F, 0>(info, call);
    });
}

// Method that also sees its Python self: F(PyObject* self, T&, args...).
template <class T, auto F>
PyObject* raw_method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&] {
        const CallInfo& info = Info<F>::call;
        CallArgs call = match_arguments(info.func.c_str(), info.names, args, PyVectorcall_NARGS(nargs),
                                        kwnames, required_of<F, 2>());
        return invoke<F, 2>(info, call, self, value_of<T>(self));
    });
}

// Constructor: F(args...) returns the T to place in the new object.
template <class T, auto F>
PyObject* new_entry(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const CallInfo& info = Info<F>::call;
        CallArgs call = match_arguments(info.func.c_str(), info.names, args, kwargs, required_of<F, 0>());
        T value = std::apply([](auto&&... args) { return F(std::forward<decltype(args)>(args)...); },
                             convert_args<F, 0>(info, call));
        PyObject* o = tp->tp_alloc(tp, 0);
        if (!o) raise_already_set();
        new (&value_of<T>(o)) T(std::move(value));
        return o;
    });
}

// Properties.
struct PropInfo {
    std::string name;
    std::string what;  // "property 'name'" for messages
};

template <class T, auto G>
PyObject* getter_entry(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&] { return to_python(G, value_of<T>(self)); });
}

template <class T, auto S>
int setter_entry(PyObject* self, PyObject* v, void* closure) {
    auto* info = static_cast<const PropInfo*>(closure);
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
    }
    return guarded<int>(-1, [&] {
        using A = std::tuple_element_t<1, typename Signature<decltype(S)>::args>;
        S(value_of<T>(self), Conv<bare<A>>::from(v, info->what));
        return 0;
    });
}

inline int readonly_setter(PyObject*, PyObject* v, void* closure) {
    auto* info = static_cast<const PropInfo*>(closure);
    if (!v) PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    else PyErr_Format(PyExc_AttributeError, "attribute '%s' is read-only", info->name.c_str());
    return -1;
}

template <class T>
void dealloc_entry(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    value_of<T>(o).~T();
    tp->tp_free(o);
    Py_DECREF(tp);
}

// ---------------------------------------------------------------------------
// Building a class.

class ClassSpec {
public:
    ClassSpec(std::string name, std::string doc, size_t basicsize, destructor dealloc);

    void set_signature(std::string text_signature) { signature_ = std::move(text_signature); }
    // A later slot of the same id replaces the earlier one (a class may swap
    // in its own tp_dealloc, for instance).
    void add_slot(int id, void* fn) {
        for (auto& s : slots_)
            if (s.slot == id) { s.pfunc = fn; return; }
        slots_.push_back({id, fn});
    }
    void add_method(const char* name, PyCFunction fn, int flags, std::string doc);
    void add_getset(const char* name, getter g, setter s, const void* closure, std::string doc);
    void set_base(PyTypeObject* base) { base_ = base; }
    void set_subclassable() { subclassable_ = true; }
    void add_attr(std::string name, PyObject* value) { attrs_.emplace_back(std::move(name), value); }
    const std::string& name() const { return name_; }

    // Makes the type object; it lives for the rest of the process.
    PyTypeObject* make();

private:
    std::string name_, doc_, signature_;
    size_t basicsize_;
    std::vector<PyType_Slot> slots_;
    std::vector<PyMethodDef> methods_;
    std::vector<PyGetSetDef> getsets_;
    std::vector<std::pair<std::string, PyObject*>> attrs_;  // owned references
    PyTypeObject* base_ = nullptr;
    bool subclassable_ = false;
    bool has_new_ = false;
};

// Text kept for the life of the process (docs, names of type slots).
const char* keep(std::string s);
const PropInfo* keep_prop(std::string name);

template <class T>
class Class {
public:
    Class(std::string name, std::string doc)
        : spec_(std::move(name), std::move(doc), sizeof(Box<T>), &dealloc_entry<T>) {}

    // Constructor with text signature, e.g. "(name)".
    template <auto F>
    Class& init(std::string text_signature) {
        Info<F>::call = {spec_.name(), parameter_names(text_signature)};
        spec_.set_signature(std::move(text_signature));
        spec_.add_slot(Py_tp_new, reinterpret_cast<void*>(&new_entry<T, F>));
        return *this;
    }

    // Method with text signature, e.g. "($self, key)".
    template <auto F>
    Class& def(const char* name, std::string text_signature, std::string doc = {}) {
        Info<F>::call = {name, parameter_names(text_signature)};
        spec_.add_method(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&method_entry<T, F>)),
                         METH_FASTCALL | METH_KEYWORDS,
                         std::string(name) + text_signature + "\n--\n\n" + doc);
        return *this;
    }

    // Method that also receives the Python self object.
    template <auto F>
    Class& def_raw(const char* name, std::string text_signature, std::string doc = {}) {
        Info<F>::call = {name, parameter_names(text_signature)};
        spec_.add_method(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&raw_method_entry<T, F>)),
                         METH_FASTCALL | METH_KEYWORDS,
                         std::string(name) + text_signature + "\n--\n\n" + doc);
        return *this;
    }

    template <auto F>
    Class& def_static(const char* name, std::string text_signature, std::string doc = {}) {
        Info<F>::call = {name, parameter_names(text_signature)};
        spec_.add_method(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&static_entry<F>)),
                         METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                         std::string(name) + text_signature + "\n--\n\n" + doc);
        return *this;
    }

    // Read-only property: G(const T&) -> value.
    template <auto G>
    Class& prop(const char* name, std::string doc = {}) {
        spec_.add_getset(name, &getter_entry<T, G>, &readonly_setter, keep_prop(name), std::move(doc));
        return *this;
    }

    // Read-write property: G(const T&) -> value, S(T&, value).
    template <auto G, auto S>
    Class& prop(const char* name, std::string doc = {}) {
        spec_.add_getset(name, &getter_entry<T, G>, &setter_entry<T, S>, keep_prop(name), std::move(doc));
        return *this;
    }

    // Read-write property straight on a member.
    template <auto M>
    Class& field(const char* name, std::string doc = {}) {
        return prop<[](const T& t) { return t.*M; },
                    [](T& t, const bare<decltype(std::declval<T&>().*M)>& v) { t.*M = v; }>(name, std::move(doc));
    }

    template <auto F>
    Class& str() {
        spec_.add_slot(Py_tp_str, reinterpret_cast<void*>(+[](PyObject* self) -> PyObject* {
            return guarded<PyObject*>(nullptr, [&] { return to_python(F, value_of<T>(self)); });
        }));
        return *this;
    }

    template <auto F>
    Class& repr() {
        spec_.add_slot(Py_tp_repr, reinterpret_cast<void*>(+[](PyObject* self) -> PyObject* {
            return guarded<PyObject*>(nullptr, [&] { return to_python(F, value_of<T>(self)); });
        }));
        return *this;
    }

    Class& base(PyTypeObject* b) { spec_.set_base(b); return *this; }
    Class& subclassable() { spec_.set_subclassable(); return *this; }
    Class& slot(int id, void* fn) { spec_.add_slot(id, fn); return *this; }
    // Class attribute; the reference is stolen.
    Class& attr(std::string name, PyObject* value) { spec_.add_attr(std::move(name), value); return *this; }

    ClassSpec& spec() { return spec_; }

    // Makes the type; the first class made for T becomes T's class.
    PyTypeObject* make() {
        PyTypeObject* tp = spec_.make();
        if (!Bound<T>::type) Bound<T>::type = tp;
        return tp;
    }

private:
    ClassSpec spec_;
};

// Plain enumeration: no constructor, one singleton class attribute per value,
// repr "Class.Variant", int() gives the number.
template <class E>
struct EnumName {
    static inline std::vector<std::string> reprs;
};

template <class E>
PyTypeObject* make_enum(std::string name, std::string doc, std::vector<std::pair<std::string, E>> values,
                        void (*extend)(Class<E>&) = nullptr) {
    Class<E> cls(name, std::move(doc));
    cls.slot(Py_tp_repr, reinterpret_cast<void*>(+[](PyObject* self) -> PyObject* {
        return PyUnicode_FromString(EnumName<E>::reprs[static_cast<size_t>(value_of<E>(self))].c_str());
    }));
    cls.slot(Py_nb_int, reinterpret_cast<void*>(+[](PyObject* self) -> PyObject* {
        return PyLong_FromLong(static_cast<long>(value_of<E>(self)));
    }));
    if (extend) extend(cls);
    PyTypeObject* tp = cls.make();
    auto& objs = EnumValues<E>::objects;
    auto& reprs = EnumName<E>::reprs;
    objs.assign(values.size(), nullptr);
    reprs.assign(values.size(), {});
    for (auto& [vname, v] : values) {
        PyObject* o = tp->tp_alloc(tp, 0);
        if (!o) return nullptr;
        value_of<E>(o) = v;
        auto i = static_cast<size_t>(v);
        objs[i] = o;  // kept for the life of the process
        reprs[i] = name + "." + vname;
        if (PyDict_SetItemString(tp->tp_dict, vname.c_str(), o) < 0) return nullptr;
    }
    PyType_Modified(tp);
    return tp;
}

// Makes the class on first use, keeping it for the process.
#define ZORV_PY_CLASS(fn, ...)                                        \
    PyTypeObject* fn() {                                              \
        static PyTypeObject* tp = [] { __VA_ARGS__ }();              \
        return tp;                                                    \
    }

}  // namespace zorv::py
