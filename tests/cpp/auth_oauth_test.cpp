// The OAuth provider registry, the authorisation URL and its form encoding,
// and the operations that need an HTTP client.
#include <gtest/gtest.h>

#include "auth/oauth.hpp"
#include "cache/backends/memory.hpp"
#include "core/async.hpp"

namespace zorv::auth {
namespace {

// Exercises the OAuth manager's provider registry and the authorisation URL it builds, through the
// plain *_now calls and through the async calls run to completion by run_blocking. The provider
// helper fills a ZORVOAuthProvider positionally with id, display name, client id, secret,
// authorisation, token and user-info endpoints, scopes and the enabled flag, and make_manager
// wraps each manager around a fresh in-memory cache. The URL tests pin form_urlencode: letters,
// digits and *-._ pass unchanged, a space becomes +, and every other byte becomes %XX in
// upper-case hex, including ~ and each byte of multi-byte sequences. Token exchange, refresh, user
// info and revocation all fail with the kOAuthNoHttpClient text, for known and unknown ids alike.
ZORVOAuthProvider provider(std::string id, std::vector<std::string> scopes = {"read", "write"},
                           std::string client_id = "client-1") {
    return {id, "Name " + id, std::move(client_id), "s3cr3t", "https://idp.example/oauth/authorize",
            "https://idp.example/token", "https://idp.example/me", std::move(scopes), true};
}

ZORVOAuthManager make_manager() { return ZORVOAuthManager(std::make_shared<cache::MemoryCache>()); }

// The redirect URI of every authorisation URL, already in form-encoded shape; the URL tests expect
// it verbatim between client_id and response_type.
constexpr std::string_view kRedirect = "http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback";

// Each case pairs raw input with its expected encoding; '%' is itself escaped, so "%20" becomes
// "%2520" and already encoded input is encoded again rather than passed through.
TEST(FormUrlencode, FollowsTheFormSerialiser) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09", "AZaz09"},
        {"*-._", "*-._"},
        {"a b", "a+b"},
        {"  ", "++"},
        {"~", "%7E"},
        {"a+b", "a%2Bb"},
        {"%20", "%2520"},
        {":/?#[]@!$&'()=,;", "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%3D%2C%3B"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {std::string("\x00\x01\x1f\x7f", 4), "%00%01%1F%7F"},
        {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "%E6%97%A5%E6%9C%AC"},
        {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},
        {"\xff\xfe", "%FF%FE"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencode(in), out) << in;
}

TEST(OAuthUrl, BuildsEveryParameterInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> scopes;
        std::string client_id;
        std::string state;
        std::string query;  // after the endpoint
    };
    // Fixed middle of every expected query: parameters always appear as client_id, redirect_uri,
    // response_type, scope, state, in that order.
    const std::string r = "&redirect_uri=" + std::string(kRedirect) + "&response_type=code&scope=";
    // Scopes are joined with single spaces before encoding, so read and write give read+write, two
    // empty scopes give one "+", and an empty list leaves scope= empty; client_id and state are
    // encoded the same way.
    const Case cases[] = {
        {"plain", {"read", "write"}, "client-1", "xyz", "?client_id=client-1" + r + "read+write&state=xyz"},
        {"no scopes", {}, "client-1", "xyz", "?client_id=client-1" + r + "&state=xyz"},
        {"empty state", {"openid"}, "client-1", "", "?client_id=client-1" + r + "openid&state="},
        {"empty scope texts", {"", ""}, "c", "s", "?client_id=c" + r + "+&state=s"},
        {"spaces", {"user profile", "email"}, "my client", "a b c",
         "?client_id=my+client" + r + "user+profile+email&state=a+b+c"},
        {"reserved", {"https://www.googleapis.com/auth/drive"}, "id&x=1", "s=1&t=2#f",
         "?client_id=id%26x%3D1" + r + "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive&state=s%3D1%26t%3D2%23f"},
        {"non-ASCII", {"l\xc3\xa9\x67ume"}, "\xe2\x82\xac", "\xf0\x9f\x94\x91",
         "?client_id=%E2%82%AC" + r + "l%C3%A9gume&state=%F0%9F%94%91"},
        {"kept characters", {"a.b-c_d*e~f"}, "A-z.0_9*", "~", "?client_id=A-z.0_9*" + r + "a.b-c_d*e%7Ef&state=%7E"},
    };
    // A fresh manager per case keeps one case's registration from leaking into the next.
    for (const auto& c : cases) {
        auto m = make_manager();
        m.register_provider_now(provider("p", c.scopes, c.client_id));
        EXPECT_EQ(m.get_auth_url_now("p", c.state), "https://idp.example/oauth/authorize" + c.query) << c.name;
    }
}

// The endpoint is concatenated as stored: its own query and trailing space are neither encoded nor
// merged, so the first 50 characters are the 40-character endpoint followed by ?client_id.
TEST(OAuthUrl, TakesTheEndpointUnchanged) {
    auto p = provider("p");
    p.auth_url = "https://idp.example/auth?prompt=consent ";
    EXPECT_EQ(authorization_url(p, "s").substr(0, 50), "https://idp.example/auth?prompt=consent ?client_id");
}

// Lookups, URL building and enable or disable on an unknown id report absence or false rather than
// an error, and create no entry.
TEST(OAuthRegistry, StartsEmpty) {
    auto m = make_manager();
    EXPECT_TRUE(m.list_providers_now().empty());
    EXPECT_FALSE(m.get_provider_now("p").has_value());
    EXPECT_FALSE(m.get_auth_url_now("p", "s").has_value());
    EXPECT_FALSE(m.enable_provider_now("p"));
    EXPECT_FALSE(m.disable_provider_now("p"));
    EXPECT_TRUE(m.list_providers_now().empty());
    EXPECT_NE(m.cache(), nullptr);
}

TEST(OAuthRegistry, DisablingHidesTheUrlButKeepsTheProvider) {
    auto m = make_manager();
    EXPECT_TRUE(m.register_provider_now(provider("p")));
    ASSERT_TRUE(m.get_auth_url_now("p", "s").has_value());
    EXPECT_TRUE(m.disable_provider_now("p"));
    // Disabling twice still returns true, so the result says the id exists, not that its state
    // changed.
    EXPECT_TRUE(m.disable_provider_now("p"));
    EXPECT_FALSE(m.get_auth_url_now("p", "s").has_value());
    auto got = m.get_provider_now("p");
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->enabled);
    ASSERT_EQ(m.list_providers_now().size(), 1u);
    EXPECT_FALSE(m.list_providers_now()[0].enabled);
    EXPECT_TRUE(m.enable_provider_now("p"));
    EXPECT_TRUE(m.get_auth_url_now("p", "s").has_value());
    // A provider registered switched off gives no URL until switched on.
    auto off = provider("q");
    off.enabled = false;
    // The enabled flag is taken from the registered value as given.
    m.register_provider_now(off);
    EXPECT_FALSE(m.get_auth_url_now("q", "s").has_value());
}

// Registering an existing id overwrites the whole entry: the count stays 2 and the later client id
// and scopes win.
TEST(OAuthRegistry, RegisteringAnIdAgainReplacesTheProvider) {
    auto m = make_manager();
    m.register_provider_now(provider("p", {"a"}, "first"));
    m.register_provider_now(provider("other"));
    m.register_provider_now(provider("p", {"b"}, "second"));
    EXPECT_EQ(m.list_providers_now().size(), 2u);
    auto p = m.get_provider_now("p");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->client_id, "second");
    EXPECT_EQ(p->scopes, std::vector<std::string>{"b"});
    // Ids compare byte for byte.
    EXPECT_FALSE(m.get_provider_now("P").has_value());
    EXPECT_FALSE(m.get_provider_now("p ").has_value());
}

// get_provider_now hands back a copy, so editing its scopes or enabled flag leaves the stored
// provider untouched.
TEST(OAuthRegistry, HandsOutCopies) {
    auto m = make_manager();
    m.register_provider_now(provider("p"));
    auto p = m.get_provider_now("p");
    p->scopes.push_back("admin");
    p->enabled = false;
    EXPECT_EQ(m.get_provider_now("p")->scopes.size(), 2u);
    EXPECT_TRUE(m.get_provider_now("p")->enabled);
}

// Each async call must produce the same result as its plain counterpart, including the exact URL
// text.
TEST(OAuthRegistry, AsyncOperationsAgreeWithThePlainOnes) {
    auto m = make_manager();
    EXPECT_EQ(run_blocking(m.register_provider(provider("p"))).value(), true);
    auto url = run_blocking(m.get_auth_url("p", "xyz"));
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, m.get_auth_url_now("p", "xyz"));
    EXPECT_EQ(run_blocking(m.disable_provider("p")).value(), true);
    EXPECT_FALSE(run_blocking(m.get_auth_url("p", "xyz")).value().has_value());
    EXPECT_EQ(run_blocking(m.enable_provider("nope")).value(), false);
    EXPECT_EQ(run_blocking(m.list_providers())->size(), 1u);
    EXPECT_EQ(run_blocking(m.get_provider("p")).value()->id, "p");
}

TEST(OAuthRegistry, TokenOperationsNeedAnHttpClient) {
    auto m = make_manager();
    m.register_provider_now(provider("p"));
    // Expected display text of every error below, for the registered id and for the unknown one.
    const std::string text(kOAuthNoHttpClient);
    for (const char* id : {"p", "unknown"}) {
        auto a = run_blocking(m.exchange_code_for_token(id, "code", "http://x"));
        auto b = run_blocking(m.refresh_token(id, "r"));
        auto c = run_blocking(m.get_user_info(id, "a"));
        auto d = run_blocking(m.revoke_token(id, "a"));
        // All four operations must fail; the identical outcome for both ids shows the id's
        // presence does not change the result.
        ASSERT_FALSE(a || b || c || d);
        for (const Error& e : {a.error(), b.error(), c.error(), d.error()}) {
            EXPECT_EQ(e.kind(), ErrorKind::Other);
            EXPECT_EQ(e.display(), text);
        }
    }
}

}  // namespace
}  // namespace zorv::auth
