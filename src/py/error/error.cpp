// ZORVError and its 27 variant classes ZORVError_<Variant>.
#include "core/error.hpp"

#include <array>

#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

// One variant class per error kind, indexed by the kind's number; make_variants fills every slot
// while ZORVError is made, and pick_variant only reads it afterwards.
std::array<PyTypeObject*, kErrorKindCount> variant_types{};

// Chooses the Python class for an Error by its kind; it is installed as Bound<Error>::pick, so it
// relies on variant_types having been filled during the same class setup.
PyTypeObject* pick_variant(const Error& e) { return variant_types[static_cast<int>(e.kind())]; }

// Getter shared by every field property. The closure holds the field's index (0 or 1) as a
// pointer-sized integer, set by make_variant. CircularDependency ignores it and returns its module
// list; every other kind returns that field as str. Through guarded, a C++ exception becomes a
// Python error with a null result.
PyObject* field_get(PyObject* self, void* closure) {
    return guarded<PyObject*>(nullptr, [&] {
        const Error& e = value_of<Error>(self);
        if (e.kind() == ErrorKind::CircularDependency) return Conv<std::vector<std::string>>::to(e.modules());
        return Conv<std::string>::to(e.field(static_cast<int>(reinterpret_cast<intptr_t>(closure))));
    });
}

// Every field is read-only: v is non-null for assignment and null for del, and both fail with
// AttributeError.
int field_set(PyObject*, PyObject* v, void*) {
    PyErr_SetString(PyExc_AttributeError, v ? "attribute is read-only" : "can't delete attribute");
    return -1;
}

// Unnamed variants act as one-item mappings: len() is 1, and err[key] resolves key with
// field_index against that length.
Py_ssize_t unnamed_len(PyObject*) { return 1; }

PyObject* unnamed_item(PyObject* self, PyObject* key) {
    return guarded<PyObject*>(nullptr, [&] {
        return Conv<std::string>::to(value_of<Error>(self).field(static_cast<int>(field_index(key, 1))));
    });
}

// Parses a variant's constructor arguments by its field names, so each field may be given by
// position or keyword. CircularDependency takes one list of module names; other kinds take one or
// two texts, and a one-field kind gets an empty second text.
template <int V>
Error construct(PyObject* args, PyObject* kwargs) {
    constexpr auto kind = static_cast<ErrorKind>(V);
    const auto& info = error_info(kind);
    std::string func = std::string("ZORVError_") + info.name;
    std::vector<std::string> names(info.field_names, info.field_names + info.field_count);
    CallArgs call = match_arguments(func.c_str(), names, args, kwargs, names.size());
    // Context for a conversion error, in the form ZORVError_<Name>() argument '<field>'.
    auto what = [&](int i) { return func + "() argument '" + names[static_cast<size_t>(i)] + "'"; };
    if constexpr (kind == ErrorKind::CircularDependency) {
        return Error(Conv<std::vector<std::string>>::from(call.slots[0], what(0)));
    } else {
        std::string a = Conv<std::string>::from(call.slots[0], what(0));
        std::string b = info.field_count == 2 ? Conv<std::string>::from(call.slots[1], what(1)) : std::string();
        return Error(kind, std::move(a), std::move(b));
    }
}

// tp_new of variant V. The arguments are parsed before anything is allocated, so a bad call
// allocates nothing; the Error is then placement-constructed into the new object's storage.
template <int V>
PyObject* variant_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Error e = construct<V>(args, kwargs);
        PyObject* o = tp->tp_alloc(tp, 0);
        if (!o) raise_already_set();
        new (&value_of<Error>(o)) Error(std::move(e));
        return o;
    });
}

// The fields' Python types, for the stubs: texts, but a list of names for
// CircularDependency.
bool listed(int v) { return static_cast<ErrorKind>(v) == ErrorKind::CircularDependency; }

// Parameter types for the __init__ signature: one per field, then None as the return type, e.g.
// {"str", "str", "None"} for a two-field kind.
template <int V>
std::vector<std::string> constructor_types() {
    std::vector<std::string> out(static_cast<size_t>(error_info(static_cast<ErrorKind>(V)).field_count),
                                 listed(V) ? param_annotation<std::vector<std::string>>() : "str");
    out.emplace_back("None");
    return out;
}

template <int V>
bool is_variant(const Error& e) { return e.kind() == static_cast<ErrorKind>(V); }

// Turns a CamelCase kind name into a predicate suffix: each capital is lowered, with an underscore
// before it unless it is first, so CircularDependency gives circular_dependency.
std::string snake(std::string_view camel) {
    std::string out;
    for (char c : camel) {
        if (c >= 'A' && c <= 'Z') {
            if (!out.empty()) out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

// A one-message Error of kind K, behind the static constructors from_str, io, serde, config and
// hook.
template <ErrorKind K>
Error factory(std::string message) { return Error(K, std::move(message)); }

// Makes the subclass ZORVError_<Name> of base: per field a read-only property, an annotation and a
// __match_args__ entry, plus a signature such as (a, b) built from the field names and the given
// tp_new.
PyTypeObject* make_variant(PyTypeObject* base, int v, newfunc new_fn, SignatureTypes types) {
    const auto& info = error_info(static_cast<ErrorKind>(v));
    std::string name = std::string("ZORVError_") + info.name;
    Class<Error> cls(name, std::string("The ") + info.name + " variant of ZORVError.");
    cls.base(base);
    std::string sig = "(";
    nb::object match = nb::steal(PyTuple_New(info.field_count));
    for (int f = 0; f < info.field_count; ++f) {
        const char* field = info.field_names[f];
        sig += (f ? ", " : "") + std::string(field);
        cls.spec().add_getset(field, &field_get, &field_set, reinterpret_cast<void*>(static_cast<intptr_t>(f)), "");
        cls.spec().annotate(
            field, listed(v) ? &Annotation<std::vector<std::string>>::text : &Annotation<std::string>::text, true);
        PyTuple_SET_ITEM(match.ptr(), f, PyUnicode_FromString(field));
    }
    cls.spec().set_signature(sig + ")");
    cls.spec().add_signature("__init__", types);
    cls.slot(Py_tp_new, reinterpret_cast<void*>(new_fn));
    // release() passes the tuple's reference on to the class attribute.
    cls.attr("__match_args__", match.release().ptr());
    if (info.unnamed) {
        cls.slot(Py_mp_length, reinterpret_cast<void*>(&unnamed_len));
        cls.slot(Py_mp_subscript, reinterpret_cast<void*>(&unnamed_item));
    }
    return cls.make();
}

// Fold over 0..kErrorKindCount-1: each kind gets its own class, tp_new and signature types, stored
// at its own index.
template <size_t... V>
void make_variants(PyTypeObject* base, std::index_sequence<V...>) {
    ((variant_types[V] = make_variant(base, static_cast<int>(V), &variant_new<static_cast<int>(V)>,
                                           &constructor_types<static_cast<int>(V)>)), ...);
}

template <size_t... V>
void add_predicates(Class<Error>& cls, std::index_sequence<V...>) {
    (cls.def<&is_variant<static_cast<int>(V)>>(
         keep("is_" + snake(error_info(static_cast<ErrorKind>(V)).name)), "($self)",
         std::string("True when this is the ") + error_info(static_cast<ErrorKind>(V)).name + " variant."),
     ...);
}

}  // namespace

// Order matters: the base is made before the variants, which name it as their base, and the
// variants exist before they go into its dictionary. PyType_Modified follows the direct tp_dict
// writes so that attribute lookups see the new entries.
ZORV_PY_CLASS(type_ZORVError, {
    Class<Error> cls("ZORVError",
                     "The error enumeration of zorv. Each variant is a subclass reachable as a class "
                     "attribute (ZORVError.Io is ZORVError_Io). For inspection only: errors reach Python "
                     "as RuntimeError.");
    cls.subclassable();
    cls.str<[](const Error& e) { return e.display(); }>();
    cls.repr<[](const Error& e) { return e.debug(); }>();
    cls.def_static<&factory<ErrorKind::Other>>("from_str", "(message)", "A new Other error.");
    cls.def_static<&factory<ErrorKind::Io>>("io", "(message)", "A new Io error.");
    cls.def_static<&factory<ErrorKind::Serde>>("serde", "(message)", "A new Serde error.");
    cls.def_static<&factory<ErrorKind::Config>>("config", "(message)", "A new Config error.");
    cls.def_static<&factory<ErrorKind::Hook>>("hook", "(message)", "A new Hook error.");
    add_predicates(cls, std::make_index_sequence<kErrorKindCount>{});
    PyTypeObject* base = cls.make();
    Bound<Error>::pick = &pick_variant;
    make_variants(base, std::make_index_sequence<kErrorKindCount>{});
    for (int v = 0; v < kErrorKindCount; ++v) {
        if (PyDict_SetItemString(base->tp_dict, error_info(static_cast<ErrorKind>(v)).name,
                                 reinterpret_cast<PyObject*>(variant_types[v])) < 0)
            raise_already_set();
    }
    PyType_Modified(base);
    return base;
})

}  // namespace zorv::py
