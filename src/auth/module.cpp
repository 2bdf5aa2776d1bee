/*
 * Builds the authentication module from its configuration and hands token checks and test-token
 * generation to the JWT manager. `create` builds the JWT manager first, so a refused secret stops
 * creation before any other component exists. It then wraps the session, permission and OAuth
 * managers each in a `Locked`, gives the OAuth manager a new in-process cache, and adds an empty
 * revocation list. The config is stored last.
 */
#include "auth/module.hpp"

#include "cache/backends/memory.hpp"

namespace zorv::auth {

Result<ZORVAuthModule> ZORVAuthModule::create(ZORVAuthConfig config) {
    // The secret is copied rather than moved because `config` is moved into `config_` at the end,
    // so the stored configuration still holds it.
    auto jwt = ZORVJWTManager::create(config.jwt_secret, config.jwt_expiry_secs);
    if (!jwt) return fail(jwt.error());
    ZORVAuthModule m;
    m.jwt_manager_ = std::make_shared<const ZORVJWTManager>(std::move(*jwt));
    // The empty braces initialise the `Locked` lock member; the manager built from the configured
    // timeout becomes its value.
    m.session_manager_ = std::shared_ptr<Locked<ZORVSessionManager>>(
        new Locked<ZORVSessionManager>{{}, ZORVSessionManager(config.session_timeout_secs)});
    m.permission_manager_ = std::shared_ptr<Locked<ZORVPermissionManager>>(
        new Locked<ZORVPermissionManager>{{}, ZORVPermissionManager()});
    // The OAuth manager gets a cache of its own; no other component here is handed it.
    cache::CacheHandle cache = std::make_shared<cache::MemoryCache>();
    m.oauth_manager_ = std::shared_ptr<Locked<ZORVOAuthManager>>(
        new Locked<ZORVOAuthManager>{{}, ZORVOAuthManager(std::move(cache))});
    m.revocation_list_ = JWTRevocationList::make();
    m.config_ = std::move(config);
    return m;
}

bool ZORVAuthModule::validate_jwt_token(std::string_view token) const {
    // Checks against the current clock; any refusal, whether bad form, bad signature or expiry
    // past the leeway, becomes false.
    return jwt_manager_->validate_token(token).has_value();
}

Result<std::string> ZORVAuthModule::generate_test_token(std::string subject, std::vector<std::string> roles,
                                                        std::vector<std::string> permissions) const {
    return jwt_manager_->generate_token(std::move(subject), std::move(roles), std::move(permissions));
}

Result<std::string> ZORVAuthModule::generate_test_token_borrowed(std::string_view subject, TextList roles,
                                                                 TextList permissions) const {
    return jwt_manager_->generate_token_borrowed(subject, roles, permissions);
}

}  // namespace zorv::auth
