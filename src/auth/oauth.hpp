// The OAuth provider registry and the authorisation URL of the
// authorisation-code flow (RFC 6749, 4.1.1). No provider is ever contacted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/cache.hpp"
#include "core/async.hpp"
#include "core/error.hpp"

namespace zorv::auth {

struct ZORVOAuthProvider {
    std::string id;
    std::string name;
    std::string client_id;
    std::string client_secret;
    std::string auth_url;
    std::string token_url;
    std::string user_info_url;
    std::vector<std::string> scopes;
    bool enabled = true;
};

struct ZORVOAuthToken {
    std::string access_token;
    std::string token_type;
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;
    std::optional<uint64_t> expires_in;
};

struct ZORVOAuthUserInfo {
    std::string id;
    std::string email;
    std::string provider;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
};

// Where every provider sends the browser back to.
inline constexpr std::string_view kOAuthRedirectUri = "http://localhost:8080/auth/callback";
// The refusal of every operation that would need an HTTP client.
inline constexpr std::string_view kOAuthNoHttpClient =
    "HTTP client is not enabled. Enable the 'http_client' feature to use OAuth functionality.";

// application/x-www-form-urlencoded serialisation of `value` (WHATWG URL
// Standard): A-Z a-z 0-9 * - . _ kept, space as "+", all else %XX upper case.
std::string form_urlencode(std::string_view value);

// The URL for `provider` and `state`, whether or not the provider is enabled.
std::string authorization_url(const ZORVOAuthProvider& provider, std::string_view state);

// The registry sits behind one lock, held only for each single step. The
// `*_now` calls are the same operations for callers outside a runtime.
class ZORVOAuthManager {
public:
    explicit ZORVOAuthManager(cache::CacheHandle cache);

    bool register_provider_now(ZORVOAuthProvider provider);
    std::optional<ZORVOAuthProvider> get_provider_now(std::string_view provider_id) const;
    std::vector<ZORVOAuthProvider> list_providers_now() const;
    bool enable_provider_now(std::string_view provider_id);
    bool disable_provider_now(std::string_view provider_id);
    std::optional<std::string> get_auth_url_now(std::string_view provider_id, std::string_view state) const;

    Async<Result<bool>> register_provider(ZORVOAuthProvider provider);
    Async<Result<std::optional<ZORVOAuthProvider>>> get_provider(std::string provider_id);
    Async<Result<std::vector<ZORVOAuthProvider>>> list_providers();
    Async<Result<bool>> enable_provider(std::string provider_id);
    Async<Result<bool>> disable_provider(std::string provider_id);
    Async<Result<std::optional<std::string>>> get_auth_url(std::string provider_id, std::string state);

    // Each fails with kOAuthNoHttpClient, whatever its arguments.
    static Error no_http_client();
    Async<Result<std::optional<ZORVOAuthToken>>> exchange_code_for_token(std::string provider_id, std::string code,
                                                                         std::string redirect_uri);
    Async<Result<std::optional<ZORVOAuthToken>>> refresh_token(std::string provider_id, std::string refresh_token);
    Async<Result<std::optional<ZORVOAuthUserInfo>>> get_user_info(std::string provider_id,
                                                                  std::string access_token);
    Async<Result<bool>> revoke_token(std::string provider_id, std::string access_token);

    const cache::CacheHandle& cache() const { return cache_; }

private:
    bool set_enabled(std::string_view provider_id, bool on);

    struct Registry {
        mutable std::shared_mutex lock;
        std::unordered_map<std::string, ZORVOAuthProvider> providers;
    };
    cache::CacheHandle cache_;
    std::unique_ptr<Registry> registry_;  // keeps the manager movable
};

}  // namespace zorv::auth
