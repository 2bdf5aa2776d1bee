/*
 * Form-encodes values, builds the authorisation URL, and implements the provider registry behind
 * one `shared_mutex`. Lookups take the lock shared and changes take it unique, with one lock per
 * call, so a listing or a fetched provider is a copy, not a live view. Each async method returns
 * the result of its `_now` counterpart without awaiting anything. The token, user-info and
 * revocation operations fail with the no-HTTP-client error whatever they are given. The cache
 * passed to the constructor is only stored.
 */
#include "auth/oauth.hpp"

#include <mutex>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace zorv::auth {
namespace {

// The bytes the form serialiser leaves as they are. An RFC 3986 encoder
// would also keep "~" and write a space as "%20".
constexpr boost::urls::grammar::lut_chars kFormKept(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._");

}  // namespace

// Bytes outside `kFormKept` become %XX in upper case, and a space becomes "+". For example, "a
// b/c~" gives "a+b%2Fc%7E".
std::string form_urlencode(std::string_view value) {
    boost::urls::encoding_opts opt;
    opt.space_as_plus = true;
    opt.lower_case = false;
    return boost::urls::encode(value, kFormKept, opt);
}

std::string authorization_url(const ZORVOAuthProvider& p, std::string_view state) {
    std::string scope;
    // Scopes are joined with single spaces before encoding, so {"openid","email"} ends up as
    // "scope=openid+email". An empty list leaves "scope=" empty.
    for (size_t i = 0; i < p.scopes.size(); ++i) {
        if (i) scope += ' ';
        scope += p.scopes[i];
    }
    // `auth_url` is copied without encoding. The parameters follow it in a fixed order: client_id,
    // redirect_uri, response_type, scope, state.
    std::string url = p.auth_url;
    url += "?client_id=";
    url += form_urlencode(p.client_id);
    url += "&redirect_uri=";
    // The same redirect URI is sent for every provider.
    url += form_urlencode(kOAuthRedirectUri);
    url += "&response_type=code&scope=";
    url += form_urlencode(scope);
    url += "&state=";
    url += form_urlencode(state);
    return url;
}

ZORVOAuthManager::ZORVOAuthManager(cache::CacheHandle cache)
    : cache_(std::move(cache)), registry_(std::make_unique<Registry>()) {}

bool ZORVOAuthManager::register_provider_now(ZORVOAuthProvider provider) {
    std::unique_lock lock(registry_->lock);
    // The id is copied first because `provider` is moved into the map in the same call. Reading
    // `provider.id` there could see a moved-from string. An existing id is replaced whole, enabled
    // flag included.
    std::string id = provider.id;
    registry_->providers.insert_or_assign(std::move(id), std::move(provider));
    return true;
}

std::optional<ZORVOAuthProvider> ZORVOAuthManager::get_provider_now(std::string_view provider_id) const {
    std::shared_lock lock(registry_->lock);
    // The map is keyed by `std::string` and looked up with one, so the view is copied. The
    // provider returned is a copy made while the lock is still held.
    auto it = registry_->providers.find(std::string(provider_id));
    if (it == registry_->providers.end()) return std::nullopt;
    return it->second;
}

std::vector<ZORVOAuthProvider> ZORVOAuthManager::list_providers_now() const {
    std::shared_lock lock(registry_->lock);
    std::vector<ZORVOAuthProvider> out;
    out.reserve(registry_->providers.size());
    // The order follows the `unordered_map` and is unspecified.
    for (const auto& [id, p] : registry_->providers) out.push_back(p);
    return out;
}

// An unknown id gives false and changes nothing. Enabling and disabling both pass through here.
bool ZORVOAuthManager::set_enabled(std::string_view provider_id, bool on) {
    std::unique_lock lock(registry_->lock);
    auto it = registry_->providers.find(std::string(provider_id));
    if (it == registry_->providers.end()) return false;
    it->second.enabled = on;
    return true;
}

bool ZORVOAuthManager::enable_provider_now(std::string_view provider_id) { return set_enabled(provider_id, true); }
bool ZORVOAuthManager::disable_provider_now(std::string_view provider_id) { return set_enabled(provider_id, false); }

std::optional<std::string> ZORVOAuthManager::get_auth_url_now(std::string_view provider_id,
                                                             std::string_view state) const {
    std::shared_lock lock(registry_->lock);
    auto it = registry_->providers.find(std::string(provider_id));
    // `authorization_url` does not look at `enabled`, so this check is what keeps disabled
    // providers out. The lock stays held while the URL is built from the stored provider.
    if (it == registry_->providers.end() || !it->second.enabled) return std::nullopt;
    return authorization_url(it->second, state);
}

Async<Result<bool>> ZORVOAuthManager::register_provider(ZORVOAuthProvider provider) {
    // The ids and state are taken as owned strings, so the coroutine frame holds its own copies
    // rather than views that could outlive the caller's text.
    co_return register_provider_now(std::move(provider));
}
Async<Result<std::optional<ZORVOAuthProvider>>> ZORVOAuthManager::get_provider(std::string provider_id) {
    co_return get_provider_now(provider_id);
}
Async<Result<std::vector<ZORVOAuthProvider>>> ZORVOAuthManager::list_providers() { co_return list_providers_now(); }
Async<Result<bool>> ZORVOAuthManager::enable_provider(std::string provider_id) {
    co_return enable_provider_now(provider_id);
}
Async<Result<bool>> ZORVOAuthManager::disable_provider(std::string provider_id) {
    co_return disable_provider_now(provider_id);
}
Async<Result<std::optional<std::string>>> ZORVOAuthManager::get_auth_url(std::string provider_id,
                                                                        std::string state) {
    co_return get_auth_url_now(provider_id, state);
}

// All four HTTP-dependent operations below report this one message.
Error ZORVOAuthManager::no_http_client() { return Error::other(std::string(kOAuthNoHttpClient)); }

Async<Result<std::optional<ZORVOAuthToken>>> ZORVOAuthManager::exchange_code_for_token(std::string, std::string,
                                                                                      std::string) {
    // The arguments are unnamed and never read.
    co_return fail(no_http_client());
}
Async<Result<std::optional<ZORVOAuthToken>>> ZORVOAuthManager::refresh_token(std::string, std::string) {
    co_return fail(no_http_client());
}
Async<Result<std::optional<ZORVOAuthUserInfo>>> ZORVOAuthManager::get_user_info(std::string, std::string) {
    co_return fail(no_http_client());
}
Async<Result<bool>> ZORVOAuthManager::revoke_token(std::string, std::string) { co_return fail(no_http_client()); }

}  // namespace zorv::auth
