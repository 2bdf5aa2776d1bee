// JSON Web Tokens signed with HMAC-SHA-256 (HS256) under one shared secret,
// and the revocation list kept next to the manager.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"

namespace zorv::auth {

// The content of every token; also the order of its JSON members.
struct JWTClaims {
    std::string sub;
    uint64_t exp = 0;
    uint64_t iat = 0;
    std::vector<std::string> roles;
    std::vector<std::string> permissions;

    friend bool operator==(const JWTClaims&, const JWTClaims&) = default;
};

// Seconds past "exp" during which a token still verifies.
inline constexpr uint64_t kJwtLeewaySecs = 60;
// RFC 7518 asks for an HMAC key at least as long as the hash.
inline constexpr size_t kJwtMinSecretBytes = 32;
// The target of the manager's log records.
inline constexpr std::string_view kJwtLogTarget = "zorv::auth::jwt";

using TextList = std::span<const std::string_view>;

// Wall-clock whole seconds since the Unix epoch; fails before the epoch.
Result<uint64_t> unix_now();

// Immutable after creation: any number of threads may share one manager.
// Copies share the same keys.
class ZORVJWTManager {
public:
    // Refuses an empty secret; a secret shorter than kJwtMinSecretBytes is
    // accepted with a warning through the logging facade.
    static Result<ZORVJWTManager> create(std::string secret, uint64_t expiry_secs);

    // A token for `sub` with iat = now and exp = now + expiry_secs (held at
    // the top of the range instead of wrapping).
    Result<std::string> generate_token(std::string sub, std::vector<std::string> roles,
                                       std::vector<std::string> permissions) const;
    Result<std::string> generate_token_at(uint64_t now, std::string sub, std::vector<std::string> roles,
                                          std::vector<std::string> permissions) const;
    // The same over borrowed texts.
    Result<std::string> generate_token_borrowed(std::string_view sub, TextList roles, TextList permissions) const;
    Result<std::string> generate_token_borrowed_at(uint64_t now, std::string_view sub, TextList roles,
                                                   TextList permissions) const;

    // The claims of a token that is well formed, HS256, correctly signed and
    // not expired by more than the leeway at `now`.
    Result<JWTClaims> validate_token(std::string_view token) const;
    Result<JWTClaims> validate_token_at(std::string_view token, uint64_t now) const;

    uint64_t expiry_secs() const;

    struct State;

private:
    explicit ZORVJWTManager(std::shared_ptr<const State> s) : state_(std::move(s)) {}
    std::shared_ptr<const State> state_;
};

// Kept per revoked token. Nothing fills one yet.
struct RevokedTokenInfo {
    std::string token_id;
    std::string user_id;
    std::optional<std::string> reason;
    uint64_t revoked_at = 0;
    uint64_t expires_at = 0;
};

// Revoked tokens, safe to use from any thread. Created empty; its limit is
// kept for the revocation operations to apply.
class JWTRevocationList {
public:
    JWTRevocationList() = default;
    static std::shared_ptr<JWTRevocationList> make() { return std::make_shared<JWTRevocationList>(); }

    size_t max_tokens() const { return max_tokens_; }
    size_t size() const;
    bool is_revoked(std::string_view token) const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> revoked_tokens_;
    std::unordered_map<std::string, RevokedTokenInfo> token_info_;
    size_t max_tokens_ = 10000;
};

}  // namespace zorv::auth
