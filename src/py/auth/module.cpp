// ZORVAuthModule and ZORVAuthConfig.
#include "auth/module.hpp"
#include "py/classes.hpp"
#include "py/result.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using auth::ZORVAuthConfig;
using auth::ZORVAuthModule;

namespace {

// Signing and verifying touch no Python object, so other Python threads may
// run meanwhile. But handing the interpreter lock over to a waiting thread
// costs two context switches, several microseconds each on a busy machine,
// and with it held a typical token of a few hundred bytes takes about one:
// the lock is released only where the work outweighs that. Verifying costs
// about 7 ns per token byte; issuing about 2 ns, and it also converts every
// role and permission and builds the result with the lock held.
constexpr size_t kVerifyReleaseAtBytes = 2 * 1024;
constexpr size_t kIssueReleaseAtBytes = 8 * 1024;

template <class F>
auto maybe_unlocked(bool release, F&& f) {
    if (!release) return f();
    Unlocked unlocked;
    return f();
}

// The UTF-8 text of a str, borrowed from the object. The message naming the
// argument is only built for a refusal.
std::string_view utf8_of(PyObject* o, const std::string& what, const char* suffix = "") {
    if (!PyUnicode_Check(o)) wrong_type(what + suffix, "str", o);
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) raise_already_set();
    return {p, static_cast<size_t>(n)};
}

// The texts of a sequence of str, copied into one buffer of our own while
// the interpreter lock is held: the signing that follows without the lock
// cannot see them change. Copying beats holding a reference to every item:
// the items are often shared by threads, and writing their reference counts
// from several cores costs far more than reading their bytes.
class TextsCopy {
public:
    TextsCopy(PyObject* o, const std::string& what) {
        // A str is a sequence of str; never split it into characters.
        if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
            wrong_type(what, "a sequence", o);
        nb::object seq = sequence_items(o);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
        views_.reserve(static_cast<size_t>(n));
        size_t total = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            views_.push_back(utf8_of(items[i], what, " item"));
            total += views_.back().size();
        }
        buffer_.reserve(total);
        for (auto& v : views_) {
            size_t at = buffer_.size();
            buffer_.append(v);
            v = std::string_view(buffer_.data() + at, v.size());  // no reallocation: reserved
        }
    }
    auth::TextList views() const { return views_; }
    size_t bytes() const { return buffer_.size() + 3 * views_.size(); }

private:
    std::string buffer_;
    std::vector<std::string_view> views_;
};

bool validate_jwt_token(const ZORVAuthModule& m, HandleOf<std::string> token) {
    nb::object held = nb::borrow(token);
    std::string_view text = utf8_of(token.ptr(), "validate_jwt_token() argument 'token'");
    return maybe_unlocked(text.size() >= kVerifyReleaseAtBytes, [&] { return m.validate_jwt_token(text); });
}

std::string generate_test_token(const ZORVAuthModule& m, HandleOf<std::string> subject,
                                HandleOf<std::vector<std::string>> roles,
                                HandleOf<std::vector<std::string>> permissions) {
    const std::string what = "generate_test_token() argument '";
    std::string sub(utf8_of(subject.ptr(), what + "subject'"));
    TextsCopy r(roles.ptr(), what + "roles'");
    TextsCopy p(permissions.ptr(), what + "permissions'");
    // The token is about 4/3 of the claims' bytes.
    size_t bytes = (sub.size() + r.bytes() + p.bytes()) * 4 / 3;
    Result<std::string> token = maybe_unlocked(bytes >= kIssueReleaseAtBytes, [&] {
        return m.generate_test_token_borrowed(sub, r.views(), p.views());
    });
    return unwrap(std::move(token));
}

}  // namespace

ZORV_PY_CLASS(type_ZORVAuthConfig, {
    Class<ZORVAuthConfig> cls("ZORVAuthConfig",
                              "Configuration for the authentication module. Holds the JWT secret and lifetime, "
                              "the session timeout, the OAuth provider names and three switches.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVAuthModule, {
    type_ZORVAuthConfig();  // the constructor's argument and the config property
    Class<ZORVAuthModule> cls("ZORVAuthModule",
                              "Main authentication module for ZORV. Bundles a JWT manager, a session manager, a "
                              "permission manager, an OAuth manager and a token revocation list under one "
                              "configuration.");
    cls.init<[](const ZORVAuthConfig& config) {
        auto m = ZORVAuthModule::create(config);
        if (!m) raise(PyExc_ValueError, m.error().display());
        return std::move(*m);
    }>("(config)");
    cls.prop<[](const ZORVAuthModule& m) { return m.config(); }>("config", "A copy of the configuration.");
    cls.prop<[](const ZORVAuthModule& m) { return m.config().enabled; }>("is_enabled");
    cls.prop<[](const ZORVAuthModule& m) { return m.config().api_keys_enabled; }>("is_api_keys_enabled");
    cls.prop<[](const ZORVAuthModule& m) { return m.config().session_auth_enabled; }>("is_session_auth_enabled");
    cls.prop<[](const ZORVAuthModule& m) { return m.jwt_expiry_secs(); }>("jwt_expiry_secs",
                                                                          "Token lifetime in seconds.");
    cls.prop<[](const ZORVAuthModule& m) { return m.config().session_timeout_secs; }>(
        "session_timeout_secs", "Session timeout in seconds.");
    cls.prop<[](const ZORVAuthModule& m) { return m.config().oauth_providers; }>(
        "oauth_providers", "A new list of the configured provider names.");
    cls.def<&validate_jwt_token>("validate_jwt_token", "($self, token)",
                                 "True when the token is an unexpired HS256 token signed with the secret.");
    cls.def<&generate_test_token>("generate_test_token", "($self, subject, roles, permissions)",
                                  "A signed token for the subject with the given roles and permissions.");
    return cls.make();
})

}  // namespace zorv::py
