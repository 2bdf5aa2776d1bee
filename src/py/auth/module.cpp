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
// run meanwhile. Handing the interpreter lock over to a waiting thread costs
// a few microseconds, as much as a typical token of a few hundred bytes
// takes: the lock is released only for tokens from about 1 KiB up.
constexpr size_t kReleaseAtBytes = 1024;

template <class F>
auto maybe_unlocked(size_t bytes, F&& f) {
    if (bytes < kReleaseAtBytes) return f();
    Unlocked unlocked;
    return f();
}

bool validate_jwt_token(const ZORVAuthModule& m, const std::string& token) {
    return maybe_unlocked(token.size(), [&] { return m.validate_jwt_token(token); });
}

std::string generate_test_token(const ZORVAuthModule& m, std::string subject, std::vector<std::string> roles,
                                std::vector<std::string> permissions) {
    size_t bytes = subject.size();
    for (const auto& list : {&roles, &permissions})
        for (const auto& s : *list) bytes += s.size() + 3;
    // The token is about 4/3 of the claims' bytes.
    Result<std::string> token = maybe_unlocked(bytes * 4 / 3, [&] {
        return m.generate_test_token(std::move(subject), std::move(roles), std::move(permissions));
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
