// The authentication module, the permission manager's system roles and the
// session manager's settings.
#include <gtest/gtest.h>

#include "auth/module.hpp"

namespace zorv::auth {
namespace {

// Checks that ZORVAuthModule::create builds each component from one ZORVAuthConfig, that the
// permission and session managers start from fixed defaults, and that a module's tokens validate
// only under its own secret. The config helper fills the config positionally with a secret, two
// OAuth provider ids, the JWT expiry, a session timeout of 1800 and three flags; tests vary only
// the secret and the expiry. create returns a result with has_value and error, so each test checks
// it before dereferencing, and an empty secret yields an error instead of a module.
ZORVAuthConfig config(std::string secret = "module-secret-0123456789-abcdefg", uint64_t expiry = 60) {
    return {std::move(secret), {"google", "github"}, expiry, 1800, true, false, true};
}

// Only the two system roles exist at first, with no standalone permissions and no user-to-role
// assignments; admin holds nothing but the wildcard permission.
TEST(PermissionManager, SeedsTheTwoSystemRoles) {
    ZORVPermissionManager m;
    auto roles = m.roles();
    ASSERT_EQ(roles.size(), 2u);
    const ZORVRole& admin = roles.at("admin");
    EXPECT_EQ(admin.id, "admin");
    EXPECT_EQ(admin.name, "Administrator");
    EXPECT_EQ(admin.description, "Full system access");
    EXPECT_EQ(admin.permissions, std::unordered_set<std::string>{"*"});
    EXPECT_TRUE(admin.is_system);
    const ZORVRole& user = roles.at("user");
    EXPECT_EQ(user.id, "user");
    EXPECT_EQ(user.name, "User");
    EXPECT_EQ(user.description, "Standard user access");
    EXPECT_EQ(user.permissions,
              (std::unordered_set<std::string>{"read:profile", "update:profile", "read:own_data"}));
    EXPECT_TRUE(user.is_system);
    EXPECT_TRUE(m.permissions().empty());
    EXPECT_TRUE(m.user_roles().empty());
}

TEST(SessionManager, KeepsItsTimeoutAndLimit) {
    // Zero and UINT64_MAX are kept exactly as given, so the constructor neither clamps nor rejects
    // the timeout, and the per-user limit stays 5 whatever the timeout.
    for (uint64_t t : {uint64_t{0}, uint64_t{3600}, UINT64_MAX}) {
        ZORVSessionManager s(t);
        EXPECT_EQ(s.timeout_secs(), t);
        EXPECT_EQ(s.max_sessions_per_user(), 5u);
        EXPECT_EQ(s.session_count(), 0u);
    }
}

TEST(AuthModule, BuildsEveryComponentFromTheConfiguration) {
    auto m = ZORVAuthModule::create(config());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->config().oauth_providers, (std::vector<std::string>{"google", "github"}));
    EXPECT_EQ(m->jwt_expiry_secs(), 60u);
    // 1800 is the fourth positional field of config(), which reaches the session manager as its
    // timeout.
    EXPECT_EQ(m->session_manager()->value.timeout_secs(), 1800u);
    EXPECT_EQ(m->permission_manager()->value.roles().size(), 2u);
    EXPECT_TRUE(m->oauth_manager()->value.list_providers_now().empty());
    EXPECT_NE(m->oauth_manager()->value.cache(), nullptr);
    EXPECT_EQ(m->revocation_list()->size(), 0u);
    EXPECT_EQ(m->revocation_list()->max_tokens(), 10000u);
    // Each module has components of its own.
    auto other = ZORVAuthModule::create(config());
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(m->oauth_manager()->value.cache(), other->oauth_manager()->value.cache());
}

TEST(AuthModule, IssuesTestTokensAndChecksThem) {
    auto m = ZORVAuthModule::create(config());
    ASSERT_TRUE(m.has_value());
    auto t = m->generate_test_token("alice", {"admin"}, {});
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(m->validate_jwt_token(*t));
    auto claims = m->jwt_manager()->validate_token(*t);
    ASSERT_TRUE(claims.has_value());
    // exp minus iat equals the configured expiry of 60, so issued tokens are stamped from
    // jwt_expiry_secs.
    EXPECT_EQ(claims->exp - claims->iat, 60u);
    EXPECT_EQ(claims->roles, std::vector<std::string>{"admin"});
    EXPECT_TRUE(claims->permissions.empty());

    auto other = ZORVAuthModule::create(config("another-secret-0123456789-abcdef"));
    ASSERT_TRUE(other.has_value());
    std::string tampered = *t;
    // Flipping the low bit of the fifth byte after the first dot alters the payload segment, so
    // the signature no longer matches.
    tampered[tampered.find('.') + 5] ^= 1;
    // Three rejections: an empty string, the tampered token, and a well-formed token signed by a
    // module with a different secret.
    for (const std::string& bad : {std::string(), tampered, *other->generate_test_token("alice", {}, {})})
        EXPECT_FALSE(m->validate_jwt_token(bad)) << bad;
}

TEST(AuthModule, RefusesAnEmptySecret) {
    auto m = ZORVAuthModule::create(config(""));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().display(), "Invalid input: JWT secret must not be empty");
}

}  // namespace
}  // namespace zorv::auth
