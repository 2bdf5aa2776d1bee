/*
 * Builds CPython heap types from what a ClassSpec collects: slots, methods, getsets, class
 * attributes, property annotations and signature entries. make() copies these into a PyType_Spec,
 * creates the type, moves the attributes into its dict and writes __annotations__. An annotation
 * whose type text is still empty is written as "Any" and queued in pending until
 * resolve_annotations, run after later classes are made, replaces it. Texts and definition arrays
 * the type points to are allocated here and never freed.
 */
#include "py/class.hpp"

#include <deque>
#include <memory>
#include <vector>

namespace zorv::py {

// A deque does not move its elements when it grows, so each returned c_str stays valid as later
// strings are added.
const char* keep(std::string s) {
    static std::deque<std::string> store;
    return store.emplace_back(std::move(s)).c_str();
}

// Kept in a deque for the same reason: the pointer becomes a getset closure read on every property
// set.
const PropInfo* keep_prop(std::string name) {
    static std::deque<PropInfo> store;
    std::string what = "property '" + name + "'";
    return &store.emplace_back(PropInfo{std::move(name), std::move(what)});
}

namespace {

// An annotation naming a class that was not made when its owner was. The
// dict is the owner's __annotations__, alive as long as the class (for the
// process): a plain pointer, so nothing is released after the interpreter.
struct Pending {
    PyObject* dict;
    std::string name;
    std::string (*type)();
    bool readonly;
};
std::vector<Pending> pending;

std::vector<SignatureEntry> signature_entries;

nb::object annotation_text(const std::string& type, bool readonly) {
    std::string text = readonly ? "Final[" + type + "]" : type;
    nb::object s = nb::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!s) raise_already_set();
    return s;
}

}  // namespace

const std::vector<SignatureEntry>& signatures() { return signature_entries; }

void resolve_annotations() {
    std::erase_if(pending, [](const Pending& p) {
        std::string type = p.type();
        // A type still without text stays queued; returning true drops the entry once its real
        // annotation is written.
        if (type.empty()) return false;
        if (PyDict_SetItemString(p.dict, p.name.c_str(), annotation_text(type, p.readonly).ptr()) < 0)
            raise_already_set();
        return true;
    });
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
    // tp_new may come from init() or from a raw slot() call, so the slot list is scanned.
    for (auto& s : slots_) has_new_ = has_new_ || s.slot == Py_tp_new;
    // "Name(args)\n--\n\n" gives the class its text signature.
    std::string doc = has_new_ && !signature_.empty() ? name_ + signature_ + "\n--\n\n" + doc_ : doc_;
    std::vector<PyType_Slot> slots = slots_;
    slots.push_back({Py_tp_doc, const_cast<char*>(keep(std::move(doc)))});
    if (!methods_.empty()) {
        // The extra value-initialized entry is the all-null sentinel that ends the method array.
        auto* defs = new PyMethodDef[methods_.size() + 1]();  // lives with the type
        std::copy(methods_.begin(), methods_.end(), defs);
        slots.push_back({Py_tp_methods, defs});
    }
    if (!getsets_.empty()) {
        auto* defs = new PyGetSetDef[getsets_.size() + 1]();
        std::copy(getsets_.begin(), getsets_.end(), defs);
        slots.push_back({Py_tp_getset, defs});
    }
    // The {0, nullptr} entry ends the slot list.
    slots.push_back({0, nullptr});

    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (subclassable_) flags |= Py_TPFLAGS_BASETYPE;
    // Without tp_new, calling the class raises CPython's own "cannot create" TypeError.
    if (!has_new_) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    auto* spec = new PyType_Spec{keep("zorv." + name_), static_cast<int>(basicsize_), 0, flags, nullptr};
    spec->slots = new PyType_Slot[slots.size()];
    std::copy(slots.begin(), slots.end(), spec->slots);

    nb::object bases;
    // With no base, bases stays null and CPython uses object.
    if (base_) bases = nb::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(base_)));
    auto* tp = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(spec, bases.ptr()));
    if (!tp) raise_already_set();
    for (auto& [attr, value] : attrs_) {
        int rc = PyDict_SetItemString(tp->tp_dict, attr.c_str(), value);
        // The owned reference is released whether or not the insert succeeded; the dict holds its
        // own on success.
        Py_DECREF(value);
        if (rc < 0) raise_already_set();
    }
    // Cleared so a second make() does not release the same references again.
    attrs_.clear();
    if (!annotations_.empty()) {
        nb::object dict = nb::steal(PyDict_New());
        if (!dict || PyDict_SetItemString(tp->tp_dict, "__annotations__", dict.ptr()) < 0) raise_already_set();
        for (const PropType& a : annotations_) {
            std::string type = a.type();
            if (type.empty()) pending.push_back({dict.ptr(), a.name, a.type, a.readonly});
            if (PyDict_SetItemString(dict.ptr(), a.name, annotation_text(type.empty() ? "Any" : type, a.readonly).ptr()) < 0)
                raise_already_set();
        }
    }
    for (const auto& [name, types] : signatures_) signature_entries.push_back({tp, name, types});
    signatures_.clear();
    // tp_dict was changed directly after creation, so the type's attribute cache must be
    // invalidated.
    PyType_Modified(tp);
    return tp;
}

}  // namespace zorv::py
