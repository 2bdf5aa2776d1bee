// ZORVCacheManager: the cache manager over an in-process backend of its own.

#include <cstring>

#include "cache/backends/memory.hpp"
#include "cache/manager.hpp"
#include "py/classes.hpp"
#include "py/result.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using cache::CacheManager;
using cache::CacheStats;
using cache::Ttl;

namespace {

constexpr std::string_view kPrefix = "Cache error: ";

// A str argument as its own UTF-8 form, borrowed for the call: no copy, and
// the text is known valid (a str with lone surrogates is refused here, as the
// UTF-8 conversion of every str argument refuses it).
struct StrArg {
    std::string_view utf8;
};

// A value read back as a Python str, made straight from the stored JSON text.
// Empty with a Python error set when making the str failed.
struct StoredStr {
    nb::object str;

    static std::expected<StoredStr, std::string> from_json_text(std::string_view json);
};

// From UTF-8 known to hold only ASCII: a compact str filled by one copy.
PyObject* ascii_str(std::string_view s) {
    PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
    if (o) std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
    return o;
}

std::expected<StoredStr, std::string> StoredStr::from_json_text(std::string_view json) {
    std::string scratch;
    if (auto lit = cache::decode_json_literal(json, scratch)) {
        if (lit->ascii) return StoredStr{nb::steal(ascii_str(lit->text))};
        PyObject* o = PyUnicode_DecodeUTF8(lit->text.data(), static_cast<Py_ssize_t>(lit->text.size()), nullptr);
        if (o || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return StoredStr{nb::steal(o)};
        PyErr_Clear();  // not UTF-8: the reader below words the refusal
    }
    auto text = cache::decode_json_string(json);
    if (!text) return std::unexpected(std::move(text.error()));
    return StoredStr{nb::steal(PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), nullptr))};
}

}  // namespace

template <>
struct Conv<StrArg> {
    static StrArg from(PyObject* o, const What& what) { return {str_utf8(o, what)}; }
};

// Both are str to Python; the stub says so.
template <>
struct Annotation<StrArg> {
    static std::string text() { return "str"; }
};

template <>
struct Annotation<StoredStr> {
    static std::string text() { return "str"; }
};

template <>
struct Conv<StoredStr> {
    static PyObject* to(const StoredStr& v) {
        if (!v.str) raise_already_set();
        return Py_NewRef(v.str.ptr());
    }
};

namespace {

// The plain-call road with every step it can inline flattened into one body:
// in our large unity batches GCC otherwise leaves even std::string's moves
// and the log level test as calls, which cost a cache hit as much as its work.
[[gnu::flatten]] std::optional<StoredStr> get_now(CacheManager& m, std::string_view key) {
    return unwrap(m.get_now<StoredStr>(key), kPrefix);
}

[[gnu::flatten]] void set_now(CacheManager& m, std::string_view key, cache::ValidUtf8 text, Ttl ttl) {
    unwrap(m.set_now(key, text, ttl), kPrefix);
}

// A backend that never waits is driven on the calling thread directly.
std::optional<StoredStr> get(CacheManager& m, StrArg key) {
    if (m.immediate()) return get_now(m, key.utf8);
    // Decoded to std::string first: the str is made back on this thread.
    auto text = unwrap(run_for_call(m.get<std::string>(std::string(key.utf8))), kPrefix);
    if (!text) return std::nullopt;
    return StoredStr{nb::steal(Conv<std::string>::to(*text))};
}

void set(CacheManager& m, StrArg key, StrArg value, Nullable<uint64_t> ttl_seconds) {
    cache::ValidUtf8 text{value.utf8};
    if (m.immediate()) return set_now(m, key.utf8, text, ttl_seconds);
    unwrap(run_for_call(m.set(std::string(key.utf8), text, ttl_seconds)), kPrefix);
}

bool del(CacheManager& m, const std::string& key) {
    if (m.immediate()) return unwrap(m.del_now(key), kPrefix);
    return unwrap(run_for_call(m.del(key)), kPrefix);
}

bool exists(CacheManager& m, const std::string& key) {
    if (m.immediate()) return m.exists_now(key);
    return run_for_call(m.exists(key));
}

void clear(CacheManager& m) {
    if (m.immediate()) return unwrap(m.clear_now(), kPrefix);
    unwrap(run_for_call(m.clear()), kPrefix);
}

CacheStats stats(CacheManager& m) {
    if (m.immediate()) return m.stats_now();
    return run_for_call(m.stats());
}

uint64_t cleanup_expired(CacheManager& m) {
    if (m.immediate()) return unwrap(m.cleanup_expired_now(), kPrefix);
    return unwrap(run_for_call(m.cleanup_expired()), kPrefix);
}

}  // namespace

ZORV_PY_CLASS(type_ZORVCacheManager, {
    type_ZORVCacheStats();  // stats() hands out its instances
    Class<CacheManager> cls("ZORVCacheManager",
                            "A cache of text values over an in-process backend of its own. Values are "
                            "kept as JSON text; set() and delete() publish invalidation events.");
    cls.init<[] { return CacheManager(std::make_shared<cache::MemoryCache>()); }>("()");
    cls.def<&get>("get", "($self, key)", "The stored text, or None when there is no live entry.");
    cls.def<&set>("set", "($self, key, value, ttl_seconds)",
                  "Stores the text under key; ttl_seconds is a number of seconds or None for no expiry.");
    cls.def<&del>("delete", "($self, key)", "Removes the entry; True when there was one.");
    cls.def<&exists>("exists", "($self, key)", "True when key holds a live entry.");
    cls.def<&clear>("clear", "($self)", "Removes every entry.");
    cls.def<&stats>("stats", "($self)", "A copy of the backend's statistics.");
    cls.def<&cleanup_expired>("cleanup_expired", "($self)",
                              "Removes the expired entries and returns how many were removed.");
    return cls.make();
})

}  // namespace zorv::py
