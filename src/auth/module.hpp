// The authentication module: one configuration and the components built
// from it, each held through a shared handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt.hpp"
#include "auth/locked.hpp"
#include "auth/oauth.hpp"
#include "auth/permissions.hpp"
#include "auth/session.hpp"
#include "core/error.hpp"

namespace zorv::auth {

// Of these fields, `create` reads only the secret, the JWT expiry and the session timeout; the
// rest are just kept in `config_`. With the defaults the secret is empty, which the JWT manager
// refuses. With `jwt_expiry_secs` of 0 a token gets exp = iat = now, and it still verifies until
// now + 60 through the leeway.
struct ZORVAuthConfig {
    std::string jwt_secret;
    std::vector<std::string> oauth_providers;
    uint64_t jwt_expiry_secs = 0;
    uint64_t session_timeout_secs = 0;
    bool enabled = false;
    bool api_keys_enabled = false;
    bool session_auth_enabled = false;
};

// Every component sits behind a shared pointer, so copies of the module share the same managers.
// The mutable managers sit in `Locked`, and callers take that lock themselves. The JWT manager is
// const and needs no lock, and the revocation list locks itself.
class ZORVAuthModule {
public:
    // Fails only when the JWT manager refuses the secret.
    static Result<ZORVAuthModule> create(ZORVAuthConfig config);

    const ZORVAuthConfig& config() const { return config_; }
    // Read from the manager, which was built from `config_.jwt_expiry_secs`, so the two agree.
    uint64_t jwt_expiry_secs() const { return jwt_manager_->expiry_secs(); }

    // True for a token the JWT manager accepts; why one is refused is dropped.
    bool validate_jwt_token(std::string_view token) const;
    Result<std::string> generate_test_token(std::string subject, std::vector<std::string> roles,
                                            std::vector<std::string> permissions) const;
    Result<std::string> generate_test_token_borrowed(std::string_view subject, TextList roles,
                                                     TextList permissions) const;

    // These return the handles by reference. A caller that copies a pointer keeps that component
    // alive after the module is gone.
    const std::shared_ptr<const ZORVJWTManager>& jwt_manager() const { return jwt_manager_; }
    const std::shared_ptr<Locked<ZORVSessionManager>>& session_manager() const { return session_manager_; }
    const std::shared_ptr<Locked<ZORVPermissionManager>>& permission_manager() const { return permission_manager_; }
    const std::shared_ptr<Locked<ZORVOAuthManager>>& oauth_manager() const { return oauth_manager_; }
    const std::shared_ptr<JWTRevocationList>& revocation_list() const { return revocation_list_; }

private:
    // Private, so outside code gets a module only through `create`, which sets every handle.
    ZORVAuthModule() = default;

    ZORVAuthConfig config_;
    std::shared_ptr<const ZORVJWTManager> jwt_manager_;
    std::shared_ptr<Locked<ZORVSessionManager>> session_manager_;
    std::shared_ptr<Locked<ZORVPermissionManager>> permission_manager_;
    std::shared_ptr<Locked<ZORVOAuthManager>> oauth_manager_;
    std::shared_ptr<JWTRevocationList> revocation_list_;
};

}  // namespace zorv::auth
