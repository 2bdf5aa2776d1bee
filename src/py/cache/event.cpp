// ZORVCacheEvent and its variant classes ZORVCacheEvent_<Variant>.
#include "cache/events.hpp"
#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using cache::CacheEvent;

namespace {

// Indexed by the integer value of CacheEvent::kind and filled in this order by type_ZORVCacheEvent
// (0 Invalidate, 1 InvalidatePattern, 2 Clear), so that order has to match kind's numbering.
PyTypeObject* variant_types[3] = {};

// Installed as Bound<CacheEvent>::pick, so wrapping a CacheEvent gives an instance of its variant
// class rather than of the base class.
PyTypeObject* pick_variant(const CacheEvent& e) { return variant_types[static_cast<int>(e.kind)]; }

// The field-less variant answers len() and indexing like an empty tuple.
Py_ssize_t empty_len(PyObject*) { return 0; }

// A mapping slot has to return null with an error set; guarded turns what field_index throws into
// that error and returns the nullptr.
PyObject* empty_item(PyObject*, PyObject* key) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        field_index(key, 0);  // always raises: there is no field
        return nullptr;
    });
}

// Serves as both the key property of Invalidate and the pattern property of InvalidatePattern,
// since both variants keep their string in the text field.
const std::string& text_of(const CacheEvent& e) { return e.text; }

}  // namespace

// The base class is made first and marked subclassable so that each variant can name it as base.
// __match_args__ lets a match statement take the fields by position, and attach_variants makes
// each variant class reachable as an attribute of the base.
ZORV_PY_CLASS(type_ZORVCacheEvent, {
    Class<CacheEvent> cls("ZORVCacheEvent",
                          "A cache event. Each variant is a subclass reachable as a class attribute "
                          "(ZORVCacheEvent.Invalidate is ZORVCacheEvent_Invalidate).");
    cls.subclassable();
    PyTypeObject* base = cls.make();
    Bound<CacheEvent>::pick = &pick_variant;

    Class<CacheEvent> inv("ZORVCacheEvent_Invalidate", "The Invalidate variant: one key changed.");
    inv.base(base);
    inv.init<[](std::string key) { return CacheEvent::invalidate(std::move(key)); }>("(key)");
    inv.prop<&text_of>("key", "The key.");
    inv.attr("__match_args__", match_args({"key"}));
    variant_types[0] = inv.make();

    Class<CacheEvent> pat("ZORVCacheEvent_InvalidatePattern",
                          "The InvalidatePattern variant: keys matching a pattern changed.");
    pat.base(base);
    pat.init<[](std::string pattern) { return CacheEvent::invalidate_pattern(std::move(pattern)); }>(
        "(pattern)");
    pat.prop<&text_of>("pattern", "The pattern.");
    pat.attr("__match_args__", match_args({"pattern"}));
    variant_types[1] = pat.make();

    Class<CacheEvent> clr("ZORVCacheEvent_Clear", "The Clear variant: every entry was removed.");
    clr.base(base);
    clr.init<[] { return CacheEvent::clear(); }>("()");
    clr.attr("__match_args__", match_args({}));
    clr.slot(Py_mp_length, reinterpret_cast<void*>(&empty_len));
    clr.slot(Py_mp_subscript, reinterpret_cast<void*>(&empty_item));
    variant_types[2] = clr.make();

    attach_variants(base, {{"Invalidate", variant_types[0]},
                           {"InvalidatePattern", variant_types[1]},
                           {"Clear", variant_types[2]}});
    return base;
})

}  // namespace zorv::py
