// Tokens: their exact bytes, strict verification of every part, expiry with
// the leeway, the refusal of tampered and foreign tokens, and the secret
// checks made when a manager is created.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <thread>
#include <vector>

#include "auth/base64url.hpp"
#include "auth/jwt.hpp"
#include "cache_support.hpp"

namespace zorv::auth {
namespace {

namespace b64 = base64url;

const std::string kSecret = "a-test-secret-that-is-32-bytes-!";
constexpr uint64_t kNow = 1'700'000'000;

ZORVJWTManager manager(std::string secret = kSecret, uint64_t expiry = 3600) {
    auto m = ZORVJWTManager::create(std::move(secret), expiry);
    EXPECT_TRUE(m.has_value());
    return *m;
}

// An HS256 token over the given JSON texts, signed independently of the
// manager (OpenSSL's one-shot HMAC).
std::string signed_token(std::string_view header, std::string_view payload, const std::string& secret = kSecret) {
    std::string input = b64::encode(header) + "." + b64::encode(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &n);
    return input + "." + b64::encode(std::string_view(reinterpret_cast<const char*>(mac), n));
}

constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";

std::string claims(std::string_view exp = "1700003600") {
    return R"({"sub":"alice","exp":)" + std::string(exp) +
           R"(,"iat":1700000000,"roles":["admin"],"permissions":["read:profile"]})";
}

std::vector<std::string> parts(const std::string& token) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
        out.push_back(token.substr(start, dot - start));
    out.push_back(token.substr(start));
    return out;
}

TEST(Base64Url, EncodesAndDecodesTheRfcVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},          {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
        {std::string("\0\0", 2), "AAA"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(b64::encode(bytes), text);
        EXPECT_EQ(b64::decode(text), bytes) << text;
    }
}

TEST(Base64Url, RefusesEveryOtherSpelling) {
    for (std::string_view bad : std::vector<std::string_view>{"Zg==", "Zm8=", "Z", "Zm9vY", "Zh", "Zm9", "Zm+v", "Zm/v", "Zm9v\n", " Zg",
                                 "Zm 9v", "Zm9v.", std::string_view("Zm\09v", 5)})
        EXPECT_FALSE(b64::decode(bad).has_value()) << bad;
}

TEST(Jwt, IssuesTheExactHeaderAndClaimsBytes) {
    auto m = manager(kSecret, 3600);
    auto t = m.generate_token_at(kNow, "alice", {"admin", "user", "admin"}, {});
    ASSERT_TRUE(t.has_value());
    auto p = parts(*t);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(b64::decode(p[0]), R"({"typ":"JWT","alg":"HS256"})");
    EXPECT_EQ(b64::decode(p[1]),
              R"({"sub":"alice","exp":1700003600,"iat":1700000000,"roles":["admin","user","admin"],"permissions":[]})");
    // The signature is HMAC-SHA-256 of the first two parts under the secret.
    EXPECT_EQ(*t, signed_token(*b64::decode(p[0]), *b64::decode(p[1])));
}

TEST(Jwt, EscapesTextInClaims) {
    auto t = manager().generate_token_at(kNow, "a\"b\\c\n\xc3\xa9", {"r\t"}, {""});
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(b64::decode(parts(*t)[1]),
              "{\"sub\":\"a\\\"b\\\\c\\n\xc3\xa9\",\"exp\":1700003600,\"iat\":1700000000,"
              "\"roles\":[\"r\\t\"],\"permissions\":[\"\"]}");
    auto c = manager().validate_token_at(*t, kNow);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->sub, "a\"b\\c\n\xc3\xa9");
    EXPECT_EQ(c->roles, std::vector<std::string>{"r\t"});
    EXPECT_EQ(c->permissions, std::vector<std::string>{""});
}

TEST(Jwt, RoundTripKeepsEveryClaim) {
    auto m = manager(kSecret, 900);
    auto t = m.generate_token(std::string("bob"), {"user"}, {"read:profile", "update:profile"});
    ASSERT_TRUE(t.has_value());
    auto c = m.validate_token(*t);
    ASSERT_TRUE(c.has_value()) << c.error().display();
    EXPECT_EQ(c->sub, "bob");
    EXPECT_EQ(c->roles, std::vector<std::string>{"user"});
    EXPECT_EQ(c->permissions, (std::vector<std::string>{"read:profile", "update:profile"}));
    EXPECT_EQ(c->exp - c->iat, 900u);
    auto now = unix_now();
    ASSERT_TRUE(now.has_value());
    EXPECT_LE(c->iat, *now);
    EXPECT_GE(c->iat + 5, *now);
}

TEST(Jwt, AnotherManagerWithTheSameSecretVerifies) {
    auto t = manager().generate_token_at(kNow, "alice", {}, {});
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(manager(kSecret, 1).validate_token_at(*t, kNow).has_value());
}

TEST(Jwt, ExpiryAllowsSixtySecondsOfLeeway) {
    auto m = manager(kSecret, 0);
    auto t = m.generate_token_at(kNow, "alice", {}, {});
    ASSERT_TRUE(t.has_value());
    struct Case {
        uint64_t now;
        bool ok;
    };
    for (auto [now, ok] : {Case{kNow - 1000, true}, Case{kNow, true}, Case{kNow + 59, true}, Case{kNow + 60, true},
                           Case{kNow + 61, false}, Case{kNow + 100000, false}}) {
        auto c = m.validate_token_at(*t, now);
        EXPECT_EQ(c.has_value(), ok) << now - kNow;
        if (!ok) EXPECT_EQ(c.error().display(), "JWT decoding failed: token has expired");
    }
    // The clock read by validate_token itself.
    auto now = unix_now();
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(m.validate_token(signed_token(kHeader, claims(std::to_string(*now - 60)))).has_value());
    EXPECT_FALSE(m.validate_token(signed_token(kHeader, claims(std::to_string(*now - 62)))).has_value());
}

TEST(Jwt, ExpiryNearTheTopOfTheRangeDoesNotWrap) {
    auto m = manager(kSecret, UINT64_MAX - 10);
    auto t = m.generate_token_at(kNow, "alice", {}, {});
    ASSERT_TRUE(t.has_value());
    auto c = m.validate_token_at(*t, kNow);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->exp, UINT64_MAX);
    // A clock close to the epoch: exp 0 is within the leeway at second 60.
    auto at0 = signed_token(kHeader, claims("0"));
    EXPECT_TRUE(m.validate_token_at(at0, 60).has_value());
    EXPECT_FALSE(m.validate_token_at(at0, 61).has_value());
}

struct Refusal {
    const char* name;
    std::string token;
    const char* why;  // the text after "JWT decoding failed: "
};

std::string flip_last(std::string s) {
    s.back() = s.back() == 'A' ? 'B' : 'A';
    return s;
}

std::vector<Refusal> refusals() {
    const std::string good = signed_token(kHeader, claims());
    const auto p = parts(good);
    const std::string sig = p[2];
    auto with = [&](std::string_view header, std::string_view payload, std::string_view signature) {
        return b64::encode(header) + "." + b64::encode(payload) + "." + std::string(signature);
    };
    return {
        {"empty", "", "malformed token: expected three parts separated by '.'"},
        {"one part", "abc", "malformed token: expected three parts separated by '.'"},
        {"two parts", p[0] + "." + p[1], "malformed token: expected three parts separated by '.'"},
        {"four parts", "x." + good, "header is not valid base64url"},
        {"tampered signature", p[0] + "." + p[1] + "." + flip_last(sig.substr(0, 42)) + sig.substr(42),
         "invalid signature"},
        {"signature with padding", good + "=", "signature is not valid base64url"},
        {"signature with stray bits", p[0] + "." + p[1] + "." + sig.substr(0, 42) + "B", "signature is not valid base64url"},
        {"truncated signature", p[0] + "." + p[1] + "." + sig.substr(0, 40), "invalid signature"},
        {"empty signature", p[0] + "." + p[1] + ".", "invalid signature"},
        {"tampered payload", with(kHeader, claims("1800000000"), sig), "invalid signature"},
        {"other secret", signed_token(kHeader, claims(), "another-secret-of-32-bytes-long!"), "invalid signature"},
        {"secret with a suffix", signed_token(kHeader, claims(), kSecret + "x"), "invalid signature"},
        {"alg none unsigned", with(R"({"typ":"JWT","alg":"none"})", claims(), ""),
         "algorithm not allowed: only HS256 is accepted"},
        {"alg none signed", signed_token(R"({"typ":"JWT","alg":"none"})", claims()),
         "algorithm not allowed: only HS256 is accepted"},
        {"alg HS512", signed_token(R"({"typ":"JWT","alg":"HS512"})", claims()),
         "algorithm not allowed: only HS256 is accepted"},
        {"alg lower case", signed_token(R"({"typ":"JWT","alg":"hs256"})", claims()),
         "algorithm not allowed: only HS256 is accepted"},
        {"alg missing", signed_token(R"({"typ":"JWT"})", claims()), "header has no `alg` member"},
        {"alg not a string", signed_token(R"({"alg":256})", claims()),
         "invalid type: integer, expected a string for `alg`"},
        {"alg twice", signed_token(R"({"alg":"HS256","alg":"none"})", claims()), "duplicate field `alg`"},
        {"header not an object", signed_token(R"(["HS256"])", claims()), "header is not a JSON object"},
        {"header not JSON", signed_token("{\"alg\":\"HS256\"", claims()), "invalid JSON at byte 15"},
        {"header padded", b64::encode(kHeader) + "=." + p[1] + "." + sig, "header is not valid base64url"},
        {"payload padded", p[0] + "." + p[1] + "==." + sig, "invalid signature"},
        {"payload not base64url", signed_token(kHeader, "x").replace(b64::encode(kHeader).size() + 1, 2, "@@"),
         "invalid signature"},
        {"payload an array", signed_token(kHeader, "[1,2]"), "invalid type: sequence, expected struct JWTClaims"},
        {"payload a string", signed_token(kHeader, R"("alice")"), "invalid type: string, expected struct JWTClaims"},
        {"payload not JSON", signed_token(kHeader, R"({"sub":)"), "invalid JSON at byte 8"},
        {"payload with trailing text", signed_token(kHeader, claims() + "x"), "invalid JSON at byte 99"},
        {"exp twice", signed_token(kHeader, R"({"exp":4000000000,)" + claims().substr(1)), "duplicate field `exp`"},
        {"sub twice", signed_token(kHeader, claims().substr(0, claims().size() - 1) + R"(,"sub":"root"})"),
         "duplicate field `sub`"},
        {"unknown member twice",
         signed_token(kHeader, claims().substr(0, claims().size() - 1) + R"(,"x":1,"x":2})"), "duplicate field `x`"},
        {"nested member twice",
         signed_token(kHeader, claims().substr(0, claims().size() - 1) + R"(,"x":{"a":1,"a":2}})"),
         "duplicate field `a`"},
        {"roles missing", signed_token(kHeader, R"({"sub":"a","exp":4000000000,"iat":1,"permissions":[]})"),
         "missing field `roles`"},
        {"exp missing", signed_token(kHeader, R"({"sub":"a","iat":1,"roles":[],"permissions":[]})"),
         "missing field `exp`"},
        {"sub missing", signed_token(kHeader, R"({"exp":4000000000,"iat":1,"roles":[],"permissions":[]})"),
         "missing field `sub`"},
        {"exp negative", signed_token(kHeader, claims("-1")),
         "invalid value: negative integer, expected u64 for `exp`"},
        {"exp fractional", signed_token(kHeader, claims("4000000000.5")),
         "invalid type: floating point, expected u64 for `exp`"},
        {"exp past 64 bits", signed_token(kHeader, claims("18446744073709551616")),
         "invalid type: floating point, expected u64 for `exp`"},
        {"exp a string", signed_token(kHeader, claims("\"4000000000\"")),
         "invalid type: string, expected u64 for `exp`"},
        {"exp null", signed_token(kHeader, claims("null")), "invalid type: null, expected u64 for `exp`"},
        {"sub not UTF-8",
         signed_token(kHeader, "{\"sub\":\"a\xff\",\"exp\":4000000000,\"iat\":1,\"roles\":[],\"permissions\":[]}"),
         "invalid JSON at byte 10"},
        {"sub a number",
         signed_token(kHeader, R"({"sub":7,"exp":4000000000,"iat":1,"roles":[],"permissions":[]})"),
         "invalid type: integer, expected a string for `sub`"},
        {"roles a string",
         signed_token(kHeader, R"({"sub":"a","exp":4000000000,"iat":1,"roles":"admin","permissions":[]})"),
         "invalid type: string, expected a sequence for `roles`"},
        {"roles holding a number",
         signed_token(kHeader, R"({"sub":"a","exp":4000000000,"iat":1,"roles":["a",1],"permissions":[]})"),
         "invalid type: integer, expected a string in `roles`"},
        {"permissions holding a list",
         signed_token(kHeader, R"({"sub":"a","exp":4000000000,"iat":1,"roles":[],"permissions":[["a"]]})"),
         "invalid type: sequence, expected a string in `permissions`"},
        {"deep nesting", signed_token(kHeader, claims().substr(0, claims().size() - 1) + R"(,"x":)" +
                                                   std::string(100000, '[') + std::string(100000, ']') + "}"),
         "JSON nested too deeply"},
        {"expired", signed_token(kHeader, claims("1699999939")), "token has expired"},
    };
}

TEST(Jwt, RefusesMalformedTamperedAndForeignTokens) {
    auto m = manager();
    for (const auto& r : refusals()) {
        auto c = m.validate_token_at(r.token, kNow);
        ASSERT_FALSE(c.has_value()) << r.name;
        EXPECT_EQ(c.error().kind(), ErrorKind::Other) << r.name;
        EXPECT_EQ(c.error().display(), std::string("JWT decoding failed: ") + r.why) << r.name;
        EXPECT_EQ(c.error().display().find(kSecret), std::string::npos) << r.name;
    }
}

TEST(Jwt, AcceptsWhatTheReaderIgnores) {
    auto m = manager();
    const std::string extra = claims().substr(0, claims().size() - 1) +
                              R"(,"nbf":4000000000,"aud":["x"],"nested":{"a":[1,{"b":null}]},"iss":"me"})";
    const std::string future_iat = R"({"sub":"alice","exp":1700003600,"iat":4000000000,"roles":["admin"],)"
                                   R"("permissions":["read:profile"]})";
    const std::string reordered = R"({"permissions":["read:profile"],"roles":["admin"],"iat":1700000000,)"
                                  R"("exp":1700003600,"sub":"alice"})";
    const std::string spaced = " {\n \"sub\" : \"alice\", \"exp\":1700003600 ,\"iat\":1700000000,"
                               "\"roles\":[ \"admin\" ],\"permissions\":[\"read:profile\"]}\t";
    for (const std::string& payload : {extra, future_iat, reordered, spaced}) {
        for (std::string_view header : {kHeader, std::string_view(R"({"alg":"HS256"})"),
                                        std::string_view(R"({"alg":"HS256","typ":"JWT","kid":"k1"})")}) {
            auto c = m.validate_token_at(signed_token(header, payload), kNow);
            ASSERT_TRUE(c.has_value()) << payload << " " << c.error().display();
            EXPECT_EQ(c->sub, "alice");
            EXPECT_EQ(c->exp, 1700003600u);
            EXPECT_EQ(c->roles, std::vector<std::string>{"admin"});
            EXPECT_EQ(c->permissions, std::vector<std::string>{"read:profile"});
        }
    }
}

TEST(Jwt, VerifiesATokenMadeByPyJwt) {
    // jwt.encode({"sub": "alice", "exp": 4102444800, "iat": 1700000000,
    //             "roles": ["admin", "user"], "permissions": ["read:profile"]}, secret, "HS256")
    const std::string token =
        "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJhbGljZSIsImV4cCI6NDEwMjQ0NDgwMCwiaWF0IjoxNzAwMDAwMDAwLCJy"
        "b2xlcyI6WyJhZG1pbiIsInVzZXIiXSwicGVybWlzc2lvbnMiOlsicmVhZDpwcm9maWxlIl19.KJt3TaBRqo7XzQojTDX8U3pR-xq30Qux"
        "joDZ_-CbXXE";
    auto c = manager("interop-secret-0123456789abcdef-0123").validate_token(token);
    ASSERT_TRUE(c.has_value()) << c.error().display();
    EXPECT_EQ(*c, (JWTClaims{"alice", 4102444800, 1700000000, {"admin", "user"}, {"read:profile"}}));
    EXPECT_FALSE(manager().validate_token(token).has_value());
}

TEST(Jwt, EmptySecretIsRefusedAndShortOneWarned) {
    zorv::cache::testing::CapturedLog log;
    auto empty = ZORVJWTManager::create("", 60);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().display(), "Invalid input: JWT secret must not be empty");
    EXPECT_TRUE(log.records().empty());

    const std::string short_secret = "hunter2-short";
    auto m = ZORVJWTManager::create(short_secret, 60);
    ASSERT_TRUE(m.has_value());
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, facade::Level::Warn);
    EXPECT_EQ(records[0].target, "zorv::auth::jwt");
    EXPECT_EQ(records[0].message, "JWT secret is 13 bytes long; HS256 wants at least 32 bytes of secret");
    EXPECT_EQ(records[0].message.find(short_secret), std::string::npos);
    // A short secret still signs and verifies.
    auto t = m->generate_token_at(kNow, "alice", {}, {});
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, signed_token(kHeader, R"({"sub":"alice","exp":1700000060,"iat":1700000000,"roles":[],"permissions":[]})",
                               short_secret));

    log.reset();
    ASSERT_TRUE(ZORVJWTManager::create(std::string(32, 'k'), 60).has_value());
    EXPECT_TRUE(log.records().empty());
}

TEST(Jwt, SecretBytesAreTheRawKey) {
    // No decoding of the text: a secret that looks like base64 is used as is.
    const std::string secret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3JldA==";
    auto t = manager(secret).generate_token_at(kNow, "x", {}, {});
    ASSERT_TRUE(t.has_value());
    auto p = parts(*t);
    EXPECT_EQ(*t, signed_token(*b64::decode(p[0]), *b64::decode(p[1]), secret));
}

TEST(Jwt, OneManagerServesManyThreads) {
    auto m = manager();
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                std::string sub = "user-" + std::to_string(t) + "-" + std::to_string(i);
                auto token = m.generate_token_at(kNow, sub, {"r"}, {});
                auto c = token ? m.validate_token_at(*token, kNow) : Result<JWTClaims>(fail(token.error()));
                if (!c || c->sub != sub) ++bad;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(RevocationList, StartsEmptyWithItsLimit) {
    auto l = JWTRevocationList::make();
    EXPECT_EQ(l->size(), 0u);
    EXPECT_EQ(l->max_tokens(), 10000u);
    EXPECT_FALSE(l->is_revoked("anything"));
}

}  // namespace
}  // namespace zorv::auth
