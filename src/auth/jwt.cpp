/*
 * Issues and checks HS256 tokens made of a fixed header, a claims object written directly as JSON
 * text, and an HMAC-SHA-256 over both, each part in unpadded base64url. ZORVJWTManager::create
 * builds a shared State holding two keyed HmacKey objects. Generation stamps iat and exp from the
 * wall clock or a given time. Validation splits the token at its last two dots, checks the
 * header's alg, verifies the MAC before the payload is parsed, then applies expiry with a leeway.
 * Header and payload are read by Reader, a SAX handler that fills fields straight from parser
 * events.
 */
#include "auth/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <cstring>

#include <nlohmann/json.hpp>

#include "auth/base64url.hpp"
#include "core/facade.hpp"
#include "core/json_text.hpp"

namespace zorv::auth {
namespace {

// mac() fails unless the final length equals this, and validation rejects a signature of any other
// decoded length.
constexpr size_t kMacBytes = 32;
// Nesting accepted inside members that are read past.
constexpr int kMaxDepth = 64;

// An HMAC-SHA-256 context keyed once. Each thread MACs with a copy of its
// own, made on first use and reset between uses: copying the keyed context
// per call allocates and bumps the digest's shared reference count, which
// stops concurrent callers from scaling.
class HmacKey {
public:
    // Returns null if fetching HMAC, making the context or keying it fails; the partly built key
    // is then destroyed by the unique_ptr. Ids come from a process-wide counter starting at 1, so
    // id 0 never names a key.
    static std::unique_ptr<HmacKey> make(std::string_view key) {
        static std::atomic<uint64_t> next_id{1};
        auto k = std::unique_ptr<HmacKey>(new HmacKey);
        k->id_ = next_id.fetch_add(1, std::memory_order_relaxed);
        k->mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!k->mac_) return nullptr;
        k->ctx_ = EVP_MAC_CTX_new(k->mac_);
        if (!k->ctx_) return nullptr;
        char digest[] = "SHA256";
        // The key bytes are bound to ctx_ once here; per-thread contexts are duplicates of this
        // keyed context.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (!EVP_MAC_init(k->ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params))
            return nullptr;
        return k;
    }
    ~HmacKey() {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
    }
    HmacKey(const HmacKey&) = delete;
    HmacKey& operator=(const HmacKey&) = delete;

    // Writes exactly kMacBytes into out on success. It returns false if no thread context is
    // available, if an OpenSSL step fails or if the result has another length; out must then not
    // be used.
    bool mac(std::string_view data, unsigned char (&out)[kMacBytes]) const {
        EVP_MAC_CTX* c = thread_context();
        if (!c) return false;
        size_t n = 0;
        return EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(data.data()), data.size()) &&
               EVP_MAC_final(c, out, &n, kMacBytes) && n == kMacBytes;
    }

private:
    HmacKey() = default;

    // A few keys per thread, replaced in turn; ids are never reused, so a
    // slot of a destroyed key can never be taken for a new one.
    struct Slots {
        struct Slot {
            uint64_t id = 0;
            EVP_MAC_CTX* ctx = nullptr;
        };
        // A thread using a fifth key evicts the slots in turn, and the evicted key pays for a
        // fresh duplicate the next time that thread uses it.
        Slot slot[4];
        unsigned next = 0;
        ~Slots() {
            for (auto& s : slot) EVP_MAC_CTX_free(s.ctx);
        }
    };

    // The calling thread's context for this key, ready for a new MAC.
    EVP_MAC_CTX* thread_context() const {
        thread_local Slots slots;
        // Init with a null key restarts the MAC with the key already set, so a reused context
        // starts clean without copying.
        for (auto& s : slots.slot)
            if (s.id == id_) return EVP_MAC_init(s.ctx, nullptr, 0, nullptr) ? s.ctx : nullptr;
        // next only grows; the modulo cycles through slots 0 to 3 even after it wraps.
        auto& s = slots.slot[slots.next++ % 4];
        EVP_MAC_CTX_free(s.ctx);
        s.ctx = EVP_MAC_CTX_dup(ctx_);
        // A failed duplicate leaves id 0, which no key has, so the slot is never matched and is
        // simply replaced later.
        s.id = s.ctx ? id_ : 0;
        return s.ctx;
    }

    // Tag that matches this key to its per-thread contexts; ctx_ itself is only duplicated and
    // never used to compute a MAC.
    uint64_t id_ = 0;
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
};

// base64url of {"typ":"JWT","alg":"HS256"}. A constant, not a static string:
// a daemon thread may still be issuing a token while exit destroys statics.
constexpr std::string_view header_b64() { return "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9"; }

void append_u64(std::string& out, uint64_t v) {
    // 24 bytes cover the 20 digits of the largest uint64_t.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_list(std::string& out, TextList items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        json_text::append_string(out, items[i]);
    }
    out += ']';
}

// Writes the members in a fixed order. The reserve is an estimate: 80 bytes of fixed text, plus
// each string and 3 bytes per list item for its quotes and comma. Escaped characters may still
// grow the buffer.
std::string claims_json(std::string_view sub, uint64_t exp, uint64_t iat, TextList roles, TextList permissions) {
    size_t size = 80 + sub.size();
    for (TextList list : {roles, permissions})
        for (std::string_view t : list) size += t.size() + 3;
    std::string out;
    out.reserve(size);
    out += R"({"sub":)";
    json_text::append_string(out, sub);
    out += R"(,"exp":)";
    append_u64(out, exp);
    out += R"(,"iat":)";
    append_u64(out, iat);
    out += R"(,"roles":)";
    append_list(out, roles);
    out += R"(,"permissions":)";
    append_list(out, permissions);
    out += '}';
    return out;
}

// The views point into texts, so they are valid only while the caller's vectors live; the
// generate_token overloads use them within the same call.
std::vector<std::string_view> views(const std::vector<std::string>& texts) {
    return {texts.begin(), texts.end()};
}

Error decoding_failed(std::string_view why) { return Error::other("JWT decoding failed: " + std::string(why)); }

// Reads a header or a claims object from parser events without building a
// document: members occurring twice in any object are refused, nesting is
// bounded, and the error texts never quote the input.
class Reader {
public:
    // Header mode recognises only alg; Claims mode recognises sub, exp, iat, roles and
    // permissions, and every other member is read past.
    enum class Mode { Header, Claims };
    explicit Reader(Mode m) : mode_(m) { objects_.reserve(4); }

    // Set by fail(), so it holds the reason whenever a handler has returned false.
    std::string error;
    std::optional<std::string> alg;  // Header
    JWTClaims claims;                // Claims

    bool null() { return scalar("null"); }
    bool boolean(bool) { return scalar("boolean"); }
    // The parser reports only negative integers here and non-negative ones to number_unsigned, so
    // a negative exp or iat gets its own message.
    bool number_integer(int64_t) {
        if (depth_ == 1 && (slot_ == Slot::Exp || slot_ == Slot::Iat))
            return fail("invalid value: negative integer, expected u64 for `" + slot_name() + "`");
        return scalar("integer");
    }
    // Only exp and iat directly in the root object are stored; a number anywhere else goes through
    // the ordinary scalar check.
    bool number_unsigned(uint64_t v) {
        if (depth_ == 1 && (slot_ == Slot::Exp || slot_ == Slot::Iat)) {
            (slot_ == Slot::Exp ? claims.exp : claims.iat) = v;
            return take();
        }
        return scalar("integer");
    }
    bool number_float(double, const std::string&) { return scalar("floating point"); }
    bool binary(nlohmann::json::binary_t&) { return scalar("bytes"); }
    bool string(std::string& s) {
        // Inside roles or permissions every string is appended; a non-string there reaches scalar
        // or container and fails.
        if (list_) {
            list_->push_back(std::move(s));
            return true;
        }
        if (depth_ == 1 && slot_ == Slot::Sub) {
            claims.sub = std::move(s);
            return take();
        }
        if (depth_ == 1 && slot_ == Slot::Alg) {
            alg = std::move(s);
            return take();
        }
        return scalar("string");
    }

    // Each open object gets its own key set, so the same name in two different objects is allowed.
    bool start_object(size_t) {
        if (!container("map")) return false;
        objects_.emplace_back();
        return true;
    }
    bool key(std::string& k) {
        // Duplicates are refused before slot_ changes, so a repeated sub or roles can never
        // overwrite or extend an earlier value.
        if (!objects_.back().insert(k)) return fail("duplicate field `" + printable(k) + "`");
        // Nested objects open only under members in the Other slot, so their keys leave slot_ at
        // Other.
        if (depth_ == 1) slot_ = slot_of(k);
        return true;
    }
    bool end_object() {
        objects_.pop_back();
        --depth_;
        return true;
    }
    // The list of interest takes a depth level but no key set, because end_array, not end_object,
    // closes it; nothing may nest inside it.
    bool start_array(size_t) {
        if (depth_ == 1 && (slot_ == Slot::Roles || slot_ == Slot::Permissions)) {
            list_ = slot_ == Slot::Roles ? &claims.roles : &claims.permissions;
            ++depth_;
            return true;
        }
        return container("sequence");
    }
    bool end_array() {
        // Closing roles or permissions brings depth back to 1 and marks the member seen; an empty
        // array still counts as present.
        --depth_;
        if (list_ && depth_ == 1) {
            list_ = nullptr;
            return take();
        }
        return true;
    }
    // Only the byte offset is reported, so no token text reaches the error.
    bool parse_error(size_t position, const std::string&, const nlohmann::json::exception&) {
        return fail("invalid JSON at byte " + std::to_string(position));
    }

    // Every member of the claims present, in member order.
    bool complete() {
        // Bit i+1 stands for the i-th name, matching Sub=1 through Permissions=5 in take(). A
        // payload lacking iat has bit 3 clear and fails with missing field `iat`, even if later
        // members are also absent.
        static constexpr const char* kNames[] = {"sub", "exp", "iat", "roles", "permissions"};
        for (int i = 0; i < 5; ++i)
            if (!(seen_ & (1u << (i + 1)))) return fail(std::string("missing field `") + kNames[i] + "`");
        return true;
    }

private:
    // The order is load-bearing: take() uses each value as a bit number, and complete() expects
    // Sub through Permissions as bits 1 to 5.
    enum class Slot { Other, Sub, Exp, Iat, Roles, Permissions, Alg };

    // Keys of one open object; a hash set once it grows past a few.
    struct Keys {
        std::vector<std::string> few;
        std::unique_ptr<std::unordered_set<std::string>> many;
        bool insert(const std::string& k) {
            if (many) return many->insert(k).second;
            for (const auto& f : few)
                if (f == k) return false;
            // Up to 16 keys are scanned linearly. The 17th distinct key moves all of them into a
            // hash set, so objects with many keys do not cost quadratic time.
            if (few.size() < 16) {
                few.push_back(k);
                return true;
            }
            many = std::make_unique<std::unordered_set<std::string>>(few.begin(), few.end());
            few.clear();
            return many->insert(k).second;
        }
    };

    Slot slot_of(std::string_view k) const {
        if (mode_ == Mode::Header) return k == "alg" ? Slot::Alg : Slot::Other;
        if (k == "sub") return Slot::Sub;
        if (k == "exp") return Slot::Exp;
        if (k == "iat") return Slot::Iat;
        if (k == "roles") return Slot::Roles;
        if (k == "permissions") return Slot::Permissions;
        return Slot::Other;
    }
    std::string slot_name() const {
        switch (slot_) {
            case Slot::Sub: return "sub";
            case Slot::Exp: return "exp";
            case Slot::Iat: return "iat";
            case Slot::Roles: return "roles";
            case Slot::Permissions: return "permissions";
            case Slot::Alg: return "alg";
            default: return "";
        }
    }
    std::string expected() const {
        switch (slot_) {
            case Slot::Sub: case Slot::Alg: return "a string";
            case Slot::Exp: case Slot::Iat: return "u64";
            default: return "a sequence";
        }
    }
    static std::string printable(std::string_view k) {
        // Keys come from the token: keep the text short and plain ASCII.
        std::string out;
        // Truncates the key to 32 characters and turns every byte outside 0x20 to 0x7E into '?'; a
        // key with a newline shows '?' in its place.
        for (char c : k.substr(0, 32)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
        return out;
    }

    bool fail(std::string why) {
        error = std::move(why);
        return false;
    }
    // A member of interest got its value.
    bool take() {
        // Duplicate keys are refused earlier, so each bit is set at most once.
        seen_ |= 1u << static_cast<unsigned>(slot_);
        return true;
    }
    bool type_error(std::string_view got) {
        // Depth 0 means the root value itself is not an object.
        if (depth_ == 0) {
            if (mode_ == Mode::Header) return fail("header is not a JSON object");
            return fail("invalid type: " + std::string(got) + ", expected struct JWTClaims");
        }
        if (list_) return fail("invalid type: " + std::string(got) + ", expected a string in `" + slot_name() + "`");
        return fail("invalid type: " + std::string(got) + ", expected " + expected() + " for `" + slot_name() + "`");
    }
    bool scalar(std::string_view kind) {
        // A scalar is accepted only as the value of an uninteresting member or somewhere inside
        // one; anywhere else it is a type error naming the member.
        if (depth_ == 0 || list_ || (depth_ == 1 && slot_ != Slot::Other)) return type_error(kind);
        return true;
    }
    bool container(std::string_view kind) {
        // The same rule as for scalars, except that an object is the only value allowed at the
        // root; an array at the root or any container inside a list is refused.
        if ((depth_ == 0 && kind != "map") || list_ || (depth_ == 1 && slot_ != Slot::Other))
            return type_error(kind);
        // The root object counts as depth 1, so at most 64 containers can be open at once.
        if (depth_ >= kMaxDepth) return fail("JSON nested too deeply");
        ++depth_;
        return true;
    }

    Mode mode_;
    // 0 before the root object opens and 1 inside it; members of interest are recognised only at
    // 1.
    int depth_ = 0;
    Slot slot_ = Slot::Other;
    // Points into claims while a roles or permissions array is open, otherwise null.
    std::vector<std::string>* list_ = nullptr;
    std::vector<Keys> objects_;
    unsigned seen_ = 0;
};

bool parse(std::string_view text, Reader& r) {
    // Returns false on the handler's first refusal or on malformed JSON; either way the reason is
    // left in r.error.
    return nlohmann::json::sax_parse(text.begin(), text.end(), &r);
}

}  // namespace

struct ZORVJWTManager::State {
    std::string secret;
    std::unique_ptr<HmacKey> signing_key;
    std::unique_ptr<HmacKey> verification_key;
    uint64_t expiry_secs = 0;

    // Overwrites the secret's bytes before the string releases them.
    ~State() { OPENSSL_cleanse(secret.data(), secret.size()); }
};

Result<uint64_t> unix_now() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return fail(Error::other("System time error: " + os_error_description(errno)));
    // A negative seconds count would wrap when cast to uint64_t, so a clock set before the epoch
    // is an error.
    if (ts.tv_sec < 0) return fail(Error::other("System time error: the clock is set before the Unix epoch"));
    return static_cast<uint64_t>(ts.tv_sec);
}

Result<ZORVJWTManager> ZORVJWTManager::create(std::string secret, uint64_t expiry_secs) {
    // An empty secret is refused; a short one only draws a warning and is still accepted.
    if (secret.empty()) return fail(Error::invalid_input("JWT secret must not be empty"));
    if (secret.size() < kJwtMinSecretBytes)
        facade::warn(kJwtLogTarget,
                     "JWT secret is {} bytes long; HS256 wants at least {} bytes of secret",
                     secret.size(), kJwtMinSecretBytes);
    auto s = std::make_shared<State>();
    // Signing and verification use separate HmacKey objects with their own ids, so each occupies
    // its own per-thread context slots.
    s->signing_key = HmacKey::make(secret);
    s->verification_key = HmacKey::make(secret);
    if (!s->signing_key || !s->verification_key)
        return fail(Error::other("HMAC-SHA-256 key setup failed"));
    // The secret is stored only after both keys are built.
    s->secret = std::move(secret);
    s->expiry_secs = expiry_secs;
    return ZORVJWTManager(std::move(s));
}

uint64_t ZORVJWTManager::expiry_secs() const { return state_->expiry_secs; }

Result<std::string> ZORVJWTManager::generate_token(std::string sub, std::vector<std::string> roles,
                                                   std::vector<std::string> permissions) const {
    // Passes views of the owned arguments for this one call, so nothing is copied.
    return generate_token_borrowed(sub, views(roles), views(permissions));
}

Result<std::string> ZORVJWTManager::generate_token_at(uint64_t now, std::string sub, std::vector<std::string> roles,
                                                      std::vector<std::string> permissions) const {
    return generate_token_borrowed_at(now, sub, views(roles), views(permissions));
}

Result<std::string> ZORVJWTManager::generate_token_borrowed(std::string_view sub, TextList roles,
                                                            TextList permissions) const {
    auto now = unix_now();
    if (!now) return fail(now.error());
    return generate_token_borrowed_at(*now, sub, roles, permissions);
}

Result<std::string> ZORVJWTManager::generate_token_borrowed_at(uint64_t now, std::string_view sub, TextList roles,
                                                               TextList permissions) const {
    uint64_t ttl = state_->expiry_secs;
    // exp saturates instead of wrapping: with now = 1000 and ttl = UINT64_MAX, ttl exceeds
    // UINT64_MAX - 1000, so exp becomes UINT64_MAX.
    uint64_t exp = ttl > UINT64_MAX - now ? UINT64_MAX : now + ttl;
    std::string payload = claims_json(sub, exp, now, roles, permissions);
    std::string token;
    // Reserves room for the encoded payload plus slack: two dots, the 43-character signature and
    // up to 3 characters of payload tail.
    token.reserve(header_b64().size() + payload.size() / 3 * 4 + 52);
    token += header_b64();
    token += '.';
    base64url::encode(token, payload);
    unsigned char mac[kMacBytes];
    // The MAC covers the header, the dot and the encoded payload exactly as they appear in the
    // token, which is the same text that validation recomputes over.
    if (!state_->signing_key->mac(token, mac))
        return fail(Error::other("JWT encoding failed: HMAC-SHA-256 computation failed"));
    token += '.';
    base64url::encode(token, std::string_view(reinterpret_cast<const char*>(mac), kMacBytes));
    return token;
}

Result<JWTClaims> ZORVJWTManager::validate_token(std::string_view token) const {
    auto now = unix_now();
    if (!now) return fail(now.error());
    return validate_token_at(token, *now);
}

Result<JWTClaims> ZORVJWTManager::validate_token_at(std::string_view token, uint64_t now) const {
    size_t last = token.rfind('.');
    // Splits at the last two dots, so any earlier dot stays in the header part, where base64url
    // decoding rejects it; last == 0 is tested before computing last - 1. For 'a.b.c', last is 3
    // and mid is 1.
    size_t mid = last == 0 || last == std::string_view::npos ? std::string_view::npos : token.rfind('.', last - 1);
    if (mid == std::string_view::npos)
        return fail(decoding_failed("malformed token: expected three parts separated by '.'"));
    std::string_view header_part = token.substr(0, mid);
    std::string_view payload_part = token.substr(mid + 1, last - mid - 1);
    std::string_view signature_part = token.substr(last + 1);

    auto header = base64url::decode(header_part);
    if (!header) return fail(decoding_failed("header is not valid base64url"));
    Reader h(Reader::Mode::Header);
    if (!parse(*header, h)) return fail(decoding_failed(h.error));
    if (!h.alg) return fail(decoding_failed("header has no `alg` member"));
    // The header is checked before any MAC work, and only the exact string HS256 passes.
    if (*h.alg != "HS256") return fail(decoding_failed("algorithm not allowed: only HS256 is accepted"));

    auto signature = base64url::decode(signature_part);
    if (!signature) return fail(decoding_failed("signature is not valid base64url"));
    unsigned char mac[kMacBytes];
    // The MAC is recomputed over the received text up to the last dot, not over re-encoded parts;
    // strict decoding leaves that text as the only spelling.
    if (!state_->verification_key->mac(token.substr(0, last), mac))
        return fail(decoding_failed("HMAC-SHA-256 computation failed"));
    // The length test comes first, so CRYPTO_memcmp reads exactly kMacBytes from each side; the
    // comparison does not stop at the first differing byte.
    if (signature->size() != kMacBytes || CRYPTO_memcmp(signature->data(), mac, kMacBytes) != 0)
        return fail(decoding_failed("invalid signature"));

    // The payload is decoded and parsed only after the signature has matched.
    auto payload = base64url::decode(payload_part);
    if (!payload) return fail(decoding_failed("payload is not valid base64url"));
    Reader p(Reader::Mode::Claims);
    // complete() runs only after a successful parse, so p.error names either the parse failure or
    // the first missing member.
    if (!parse(*payload, p) || !p.complete()) return fail(decoding_failed(p.error));

    // Expired once exp lies more than the leeway before now.
    if (p.claims.exp < now && now - p.claims.exp > kJwtLeewaySecs)
        return fail(decoding_failed("token has expired"));
    return std::move(p.claims);
}

size_t JWTRevocationList::size() const {
    std::lock_guard lock(mutex_);
    return revoked_tokens_.size();
}

// The std::string key is built and looked up while the mutex is held.
bool JWTRevocationList::is_revoked(std::string_view token) const {
    std::lock_guard lock(mutex_);
    return revoked_tokens_.contains(std::string(token));
}

}  // namespace zorv::auth
