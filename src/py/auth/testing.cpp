// A seam for the tests and benchmarks: builds the records Python cannot
// create (a module configuration, an OAuth provider) from a dict. It is a C
// symbol of the library, reached with ctypes.PyDLL; the module itself offers
// no way to it.
#include "auth/module.hpp"
#include "auth/oauth.hpp"
#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

template <class T>
T item(PyObject* fields, const char* key) {
    PyObject* v = PyDict_GetItemString(fields, key);  // borrowed
    if (!v) raise(PyExc_KeyError, key);
    return Conv<T>::from(v, std::string("field '") + key + "'");
}

PyObject* make(const char* kind, PyObject* fields) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (!kind || !PyDict_Check(fields)) raise(PyExc_TypeError, "expected a kind and a dict");
        std::string_view k(kind);
        if (k == "config") {
            type_ZORVAuthConfig();
            return wrap(auth::ZORVAuthConfig{
                item<std::string>(fields, "jwt_secret"),
                item<std::vector<std::string>>(fields, "oauth_providers"),
                item<uint64_t>(fields, "jwt_expiry_secs"),
                item<uint64_t>(fields, "session_timeout_secs"),
                item<bool>(fields, "enabled"),
                item<bool>(fields, "api_keys_enabled"),
                item<bool>(fields, "session_auth_enabled"),
            });
        }
        if (k == "provider") {
            type_ZORVOAuthProvider();
            return wrap(auth::ZORVOAuthProvider{
                item<std::string>(fields, "id"),
                item<std::string>(fields, "name"),
                item<std::string>(fields, "client_id"),
                item<std::string>(fields, "client_secret"),
                item<std::string>(fields, "auth_url"),
                item<std::string>(fields, "token_url"),
                item<std::string>(fields, "user_info_url"),
                item<std::vector<std::string>>(fields, "scopes"),
                item<bool>(fields, "enabled"),
            });
        }
        raise(PyExc_ValueError, "unknown kind");
    });
}

}  // namespace
}  // namespace zorv::py

extern "C" __attribute__((visibility("default"))) PyObject* zorv_testing_make_auth_record(const char* kind,
                                                                                            PyObject* fields) {
    return zorv::py::make(kind, fields);
}
