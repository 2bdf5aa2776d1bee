// ZORVOAuthManager and its records. Every registry operation finishes at
// once, so the methods run it on the calling thread.
#include "auth/oauth.hpp"
#include "cache/backends/memory.hpp"
#include "py/classes.hpp"
#include "py/result.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using auth::ZORVOAuthManager;
using auth::ZORVOAuthProvider;
using auth::ZORVOAuthToken;
using auth::ZORVOAuthUserInfo;

namespace {

// All four network operations end here. The error comes from ZORVOAuthManager::no_http_client, so
// its text is the manager's own and its Python type follows raise_error's mapping of that error.
[[noreturn]] void no_http_client() { raise_error(ZORVOAuthManager::no_http_client()); }

}  // namespace

// Until this type is made, annotations of provider values give an empty text. The manager's class
// therefore makes it first, so its method stubs can name this type.
ZORV_PY_CLASS(type_ZORVOAuthProvider, {
    Class<ZORVOAuthProvider> cls("ZORVOAuthProvider",
                                 "OAuth provider configuration. Handed out by ZORVOAuthManager.get_provider() "
                                 "and list_providers().");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVOAuthToken, {
    Class<ZORVOAuthToken> cls("ZORVOAuthToken", "OAuth token response.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVOAuthUserInfo, {
    Class<ZORVOAuthUserInfo> cls("ZORVOAuthUserInfo", "OAuth user information.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVOAuthManager, {
    type_ZORVOAuthProvider();  // taken and handed out by the methods
    Class<ZORVOAuthManager> cls("ZORVOAuthManager",
                                "OAuth manager for handling multiple identity providers. Keeps a registry of "
                                "providers by id and builds authorisation URLs; it contacts no provider.");
    cls.init<[] { return ZORVOAuthManager(std::make_shared<cache::MemoryCache>()); }>("()");
    cls.def<[](ZORVOAuthManager& m, const ZORVOAuthProvider& provider) {
        // Each manager is built with a fresh in-memory cache of its own. Registering stores a
        // copy, so later changes to the Python object leave the registered provider unchanged.
        return m.register_provider_now(provider);
    }>("register_provider", "($self, provider)", "Registers a copy of the provider, replacing one with its id.");
    cls.def<[](const ZORVOAuthManager& m, const std::string& provider_id) {
        // The copy is detached from the registry: editing it changes nothing until it is
        // registered again.
        return m.get_provider_now(provider_id);
    }>("get_provider", "($self, provider_id)", "A copy of the provider, or None.");
    cls.def<[](const ZORVOAuthManager& m) { return m.list_providers_now(); }>(
        "list_providers", "($self)", "Copies of every registered provider, enabled or not.");
    cls.def<[](ZORVOAuthManager& m, const std::string& provider_id) { return m.enable_provider_now(provider_id); }>(
        "enable_provider", "($self, provider_id)", "Switches the provider on; False when the id is unknown.");
    cls.def<[](ZORVOAuthManager& m, const std::string& provider_id) { return m.disable_provider_now(provider_id); }>(
        "disable_provider", "($self, provider_id)", "Switches the provider off; False when the id is unknown.");
    cls.def<[](const ZORVOAuthManager& m, const std::string& provider_id, const std::string& state) {
        // None covers both an unknown id and a provider that is registered but disabled. Enable
        // the provider first to get its URL.
        return m.get_auth_url_now(provider_id, state);
    }>("get_auth_url", "($self, provider_id, state)",
       "The authorisation URL of an enabled provider, or None.");
    cls.def<[](ZORVOAuthManager&, const std::string&, const std::string&, const std::string&) { no_http_client(); }>(
        "exchange_code_for_token", "($self, provider_id, code, redirect_uri)", "Not available: raises RuntimeError.");
    cls.def<[](ZORVOAuthManager&, const std::string&, const std::string&) { no_http_client(); }>(
        "refresh_token", "($self, provider_id, refresh_token)", "Not available: raises RuntimeError.");
    cls.def<[](ZORVOAuthManager&, const std::string&, const std::string&) { no_http_client(); }>(
        "get_user_info", "($self, provider_id, access_token)", "Not available: raises RuntimeError.");
    cls.def<[](ZORVOAuthManager&, const std::string&, const std::string&) { no_http_client(); }>(
        "revoke_token", "($self, provider_id, access_token)", "Not available: raises RuntimeError.");
    return cls.make();
})

}  // namespace zorv::py
