// Python classes over C++ values: methods, constructors and properties on the
// CPython type API, with text signatures that inspect.signature reads,
// getset properties (fast reads) whose deletion says "can't delete
// attribute", and classes without a constructor raising CPython's own
// "cannot create" text.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/annotation.hpp"
#include "py/boundary.hpp"
#include "py/call.hpp"
#include "py/convert.hpp"
#include "py/record.hpp"

namespace zorv::py {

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
        // The interpreter's errors come out as "property 'x': ...", as an argument's do.
        S(value_of<T>(self), convert_named<bare<A>>(v, info->what));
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
// Python types of a function's parameters and result, for the editors' stubs
// (scripts/gen_stub.py). Made only when asked, once every class exists.

// A parameter takes what its conversion accepts: any sequence for a list.
template <class T>
struct ParamAnnotation {
    static std::string text() { return Annotation<T>::text(); }
};
template <class T>
std::string param_annotation() { return ParamAnnotation<bare<T>>::text(); }
template <class T>
struct ParamAnnotation<std::vector<T>> {
    static std::string text() {
        std::string inner = param_annotation<T>();
        return inner.empty() ? inner : "Sequence[" + inner + "]";
    }
};
template <class T>
struct ParamAnnotation<std::optional<T>> {
    static std::string text() {
        std::string inner = param_annotation<T>();
        return inner.empty() ? inner : inner + " | None";
    }
};
template <class T>
struct ParamAnnotation<Nullable<T>> : ParamAnnotation<std::optional<T>> {};
// The default shows as "= ..." beside the type.
template <class T>
struct ParamAnnotation<Defaulted<T>> : ParamAnnotation<T> {};
template <class T>
struct ParamAnnotation<HandleOf<T>> : ParamAnnotation<T> {};

template <class F, class Args>
struct ResultOf;
template <class F, class... A>
struct ResultOf<F, std::tuple<A...>> {
    using type = std::invoke_result_t<F, A...>;
};

template <class R>
std::string result_annotation() {
    if constexpr (std::is_void_v<R>) return "None";
    else if constexpr (std::is_same_v<R, PyObject*>) return "Any";
    else return Annotation<bare<R>>::text();
}

// The parameters' types after `Skip` leading C++ ones, then the result's
// (None for a constructor).
template <auto F, size_t Skip, bool Constructor = false>
std::vector<std::string> signature_types() {
    using All = typename Signature<decltype(F)>::args;
    std::vector<std::string> out;
    [&]<size_t... I>(std::index_sequence<I...>) {
        (out.push_back(param_annotation<std::tuple_element_t<I + Skip, All>>()), ...);
    }(std::make_index_sequence<arity_of<F, Skip>>{});
    if constexpr (Constructor) out.emplace_back("None");
    else out.push_back(result_annotation<typename ResultOf<decltype(F), All>::type>());
    return out;
}

using SignatureTypes = std::vector<std::string> (*)();

// A function registered by a class: its class, name and types.
struct SignatureEntry {
    PyTypeObject* type;
    const char* name;
    SignatureTypes types;
};
// Every function that the classes made so far registered.
const std::vector<SignatureEntry>& signatures();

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
    // The property's Python type, for __annotations__; read-only ones as "Final[...]".
    void annotate(const char* name, std::string (*type)(), bool readonly) {
        annotations_.push_back({name, type, readonly});
    }
    void add_signature(const char* name, SignatureTypes types) { signatures_.push_back({name, types}); }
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
    struct PropType {
        const char* name;
        std::string (*type)();
        bool readonly;
    };
    std::vector<PropType> annotations_;
    std::vector<std::pair<const char*, SignatureTypes>> signatures_;
    PyTypeObject* base_ = nullptr;
    bool subclassable_ = false;
    bool has_new_ = false;
};

// Text kept for the life of the process (docs, names of type slots).
const char* keep(std::string s);
const PropInfo* keep_prop(std::string name);
// Fills in the annotations that name classes made since.
void resolve_annotations();

template <class T, auto G>
std::string getter_annotation() {
    return Annotation<bare<std::invoke_result_t<decltype(G), T&>>>::text();
}

template <class T>
class Class {
public:
    Class(std::string name, std::string doc)
        : spec_(std::move(name), std::move(doc), sizeof(Box<T>), &dealloc_entry<T>) {}

    // Constructor with text signature, e.g. "(name)".
    template <auto F>
    Class& init(TextSignature<arity_of<F, 0>> text_signature) {
        register_params<F, 0>(spec_.name(), spec_.name(), text_signature.text());
        spec_.add_signature("__init__", &signature_types<F, 0, true>);
        spec_.set_signature(std::string(text_signature.text()));
        spec_.add_slot(Py_tp_new, reinterpret_cast<void*>(&new_entry<T, F>));
        return *this;
    }

    // Method with text signature, e.g. "($self, key)".
    template <auto F>
    Class& def(const char* name, TextSignature<arity_of<F, 1>> text_signature, std::string doc = {}) {
        register_params<F, 1>(spec_.name(), name, text_signature.text());
        spec_.add_signature(name, &signature_types<F, 1>);
        return method(name, &method_entry<T, F>, 0, text_signature.text(), doc);
    }

    // Method that also receives the Python self object.
    template <auto F>
    Class& def_raw(const char* name, TextSignature<arity_of<F, 2>> text_signature, std::string doc = {}) {
        register_params<F, 2>(spec_.name(), name, text_signature.text());
        spec_.add_signature(name, &signature_types<F, 2>);
        return method(name, &raw_method_entry<T, F>, 0, text_signature.text(), doc);
    }

    template <auto F>
    Class& def_static(const char* name, TextSignature<arity_of<F, 0>> text_signature, std::string doc = {}) {
        register_params<F, 0>(spec_.name(), name, text_signature.text());
        spec_.add_signature(name, &signature_types<F, 0>);
        return method(name, &static_entry<F>, METH_STATIC, text_signature.text(), doc);
    }

    // Read-only property: G(const T&) -> value.
    template <auto G>
    Class& prop(const char* name, std::string doc = {}) {
        spec_.add_getset(name, &getter_entry<T, G>, &readonly_setter, keep_prop(name), std::move(doc));
        spec_.annotate(name, &getter_annotation<T, G>, true);
        return *this;
    }

    // Read-write property: G(const T&) -> value, S(T&, value).
    template <auto G, auto S>
    Class& prop(const char* name, std::string doc = {}) {
        spec_.add_getset(name, &getter_entry<T, G>, &setter_entry<T, S>, keep_prop(name), std::move(doc));
        spec_.annotate(name, &getter_annotation<T, G>, false);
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
        resolve_annotations();
        return tp;
    }

private:
    Class& method(const char* name, _PyCFunctionFastWithKeywords entry, int flags, std::string_view text_signature,
                  const std::string& doc) {
        spec_.add_method(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(entry)),
                         METH_FASTCALL | METH_KEYWORDS | flags,
                         std::string(name) + std::string(text_signature) + "\n--\n\n" + doc);
        return *this;
    }

    ClassSpec spec_;
};

// Makes the class on first use, keeping it for the process.
#define ZORV_PY_CLASS(fn, ...)                                        \
    PyTypeObject* fn() {                                              \
        static PyTypeObject* tp = [] { __VA_ARGS__ }();              \
        return tp;                                                    \
    }

}  // namespace zorv::py
