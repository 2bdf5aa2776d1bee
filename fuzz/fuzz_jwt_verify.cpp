// JWT verification under one fixed secret. Any token text gives claims or an
// error with a plain-ASCII reason. Header and claims texts from the input,
// signed with the secret, reach the claims reader: what it accepts is a JSON
// object holding exactly those claims. Claims issued from the input verify
// back to the same claims, and changing any one character of the token makes
// it fail.
// links: zorv_fuzz_services
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "auth/base64url.hpp"
#include "auth/jwt.hpp"
#include "fuzz_check.hpp"

namespace auth = zorv::auth;
namespace b64 = zorv::auth::base64url;

namespace {

constexpr std::string_view kSecret = "fuzzing-secret-of-thirty-two-byt";
constexpr uint64_t kNow = 1'700'000'000;
constexpr uint64_t kTtl = 3600;

const auth::ZORVJWTManager& manager() {
    static const auth::ZORVJWTManager m = auth::ZORVJWTManager::create(std::string(kSecret), kTtl).value();
    return m;
}

bool ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

// Splits at NUL bytes.
std::vector<std::string> split(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t nul = s.find('\0', start);
        out.emplace_back(s.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (nul == std::string_view::npos) return out;
        start = nul + 1;
    }
}

zorv::Result<auth::JWTClaims> verify(std::string_view token, uint64_t now = kNow) {
    auto r = manager().validate_token_at(token, now);
    if (!r) {
        std::string why = r.error().display();
        FUZZ_CHECK(!why.empty());
        FUZZ_CHECK(ascii(why));
    }
    return r;
}

// header.claims.signature, signed with the fixed secret.
std::string sign(std::string_view header, std::string_view claims) {
    std::string token = b64::encode(header) + "." + b64::encode(claims);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    FUZZ_CHECK(HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
                    reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &n));
    return token + "." + b64::encode(std::string_view(reinterpret_cast<const char*>(mac), n));
}

std::vector<std::string> strings(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.get<std::string>());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = as_text(data, size);

    // The token as given.
    (void)verify(text);

    // Signed header and claims texts (split at the first NUL).
    size_t nul = text.find('\0');
    std::string_view header = nul == std::string_view::npos ? R"({"alg":"HS256"})" : text.substr(0, nul);
    std::string_view claims = nul == std::string_view::npos ? text : text.substr(nul + 1);
    if (auto c = verify(sign(header, claims))) {
        auto h = nlohmann::json::parse(header, nullptr, false);
        FUZZ_CHECK(h.is_object() && h.value("alg", "") == "HS256");
        auto j = nlohmann::json::parse(claims, nullptr, false);
        FUZZ_CHECK(j.is_object());
        FUZZ_CHECK(j.at("sub").get<std::string>() == c->sub);
        FUZZ_CHECK(j.at("exp").is_number_unsigned() && j.at("exp").get<uint64_t>() == c->exp);
        FUZZ_CHECK(j.at("iat").is_number_unsigned() && j.at("iat").get<uint64_t>() == c->iat);
        FUZZ_CHECK(strings(j.at("roles")) == c->roles);
        FUZZ_CHECK(strings(j.at("permissions")) == c->permissions);
        FUZZ_CHECK(c->exp >= kNow - auth::kJwtLeewaySecs);
    }

    // Claims issued from the input: sub, then roles and permissions
    // alternating, split at NUL bytes.
    std::vector<std::string> parts = split(text);
    auth::JWTClaims want;
    want.sub = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) (i % 2 ? want.roles : want.permissions).push_back(parts[i]);
    uint64_t now = size ? (data[0] & 1 ? UINT64_MAX - data[0] : uint64_t{data[0]} << 32) : kNow;
    want.iat = now;
    want.exp = now > UINT64_MAX - kTtl ? UINT64_MAX : now + kTtl;
    auto token = manager().generate_token_at(now, want.sub, want.roles, want.permissions);
    FUZZ_CHECK(token.has_value());
    auto back = verify(*token, now);
    FUZZ_CHECK(back.has_value());
    bool utf8 = zorv::text::valid_utf8(text);
    if (utf8) FUZZ_CHECK(*back == want);
    FUZZ_CHECK(back->iat == want.iat && back->exp == want.exp);
    FUZZ_CHECK(back->roles.size() == want.roles.size() && back->permissions.size() == want.permissions.size());
    // Past the leeway it has expired.
    if (want.exp < UINT64_MAX - auth::kJwtLeewaySecs) {
        FUZZ_CHECK(verify(*token, want.exp + auth::kJwtLeewaySecs).has_value());
        FUZZ_CHECK(!verify(*token, want.exp + auth::kJwtLeewaySecs + 1).has_value());
    }

    // One character changed anywhere: refused.
    if (size) {
        std::string forged = *token;
        size_t at = (size_t{data[0]} * 7919 + size) % forged.size();
        forged[at] = forged[at] == 'A' ? 'B' : 'A';
        FUZZ_CHECK(!verify(forged, now).has_value());
    }
    return 0;
}
