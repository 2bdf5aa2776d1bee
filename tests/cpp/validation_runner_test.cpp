/*
 * Checks how findings gather into a ValidationResult and how ValidatorBuilder chains rules into a
 * runner for one named field. Only Error entries make a result invalid and appear in errors() and
 * to_string(); Warning and Info entries go to warnings(). A built runner applies every rule in the
 * order it was added and stamps each finding with its field name. It answers a missing value with
 * REQUIRED unless the nullable or optional flag is set. The validators namespace bundles fixed
 * rule sets for common fields, and the expected code lists show each set's order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "validation/error.hpp"
#include "validation/validator.hpp"

using namespace zorv::validation;

namespace {

// Reduces a result to its error codes in order, so the tests compare order as well as membership.
std::vector<std::string> codes(const ValidationResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.errors()) out.push_back(e.code);
    return out;
}

using Codes = std::vector<std::string>;

}  // namespace

// From warn, info, one Error and warn again, the result holds exactly one error and two entries in
// warnings().
TEST(ValidationResult, InvalidSortsBySeverity) {
    auto warn = ValidationError::make("w", "careful", "W");
    warn.severity = Severity::Warning;
    auto info = ValidationError::make("i", "fyi", "I");
    info.severity = Severity::Info;
    auto r = ValidationResult::invalid({warn, info, ValidationError::make("e", "bad", "E"), warn});
    EXPECT_FALSE(r.is_valid());
    EXPECT_EQ(codes(r), Codes{"E"});
    ASSERT_EQ(r.warnings().size(), 2u);
    // to_string gives the error count, then each error as 'field: message', joined by ', '.
    EXPECT_EQ(r.to_string(), "Validation failed with 1 error(s): e: bad");

    // No Error entry: valid, and printed as such.
    auto only_warnings = ValidationResult::invalid({warn, info});
    // Validity depends on Error entries alone, so invalid() with only warnings, or with no entries
    // at all, is still valid.
    EXPECT_TRUE(only_warnings.is_valid());
    EXPECT_EQ(only_warnings.to_string(), "Validation passed");
    EXPECT_TRUE(ValidationResult::invalid({}).is_valid());

    ValidationResult added = ValidationResult::success();
    // add_error files an entry by its severity, whatever its name says.
    added.add_error(info);  // not an error: a warning entry, still valid
    EXPECT_TRUE(added.is_valid());
    EXPECT_EQ(added.warnings().size(), 1u);
    added.add_error(ValidationError::make("a", "m1", "X"));
    added.add_error(ValidationError::make("b", "m2", "Y"));
    // Errors keep the order they were added in, both in errors() and in the printed list.
    EXPECT_EQ(added.to_string(), "Validation failed with 2 error(s): a: m1, b: m2");
}

// '12' passes numeric and fails the other four: it is below 18, above 10, has no '7' and is two
// characters long. max_length(1) was added last, so its finding comes last.
TEST(ValidationRunner, EveryRuleRunsInOrderWithTheFieldName) {
    // build() is called on an rvalue builder, as in the flag test below.
    auto runner = std::move(ValidatorBuilder("age")
                                .add(numeric_rule())
                                .add(min_value_rule(18))
                                .add(max_value_rule(10))
                                .add(contains_rule("7"))
                                .max_length(1))
                      .build();
    auto r = runner.validate_value("12");
    EXPECT_EQ(codes(r), (Codes{"MIN_VALUE", "MAX_VALUE", "CONTAINS", "MAX_LENGTH"}));
    for (const auto& e : r.errors()) EXPECT_EQ(e.field, "age");
    // A missing value gives one REQUIRED finding and nothing from the rules.
    EXPECT_TRUE(runner.validate_value(std::nullopt).errors().size() == 1);
    EXPECT_EQ(runner.validate_value(std::nullopt).errors()[0].code, "REQUIRED");
    EXPECT_EQ(runner.validate_value(std::nullopt).to_string(),
              "Validation failed with 1 error(s): age: Value is required");
}

// Either flag alone makes a missing value valid. Only with both false is it refused.
TEST(ValidationRunner, MissingValueAndFlags) {
    for (auto [nullable, optional, valid] : {std::tuple{false, false, false}, {true, false, true},
                                            {false, true, true}, {true, true, true}}) {
        ValidatorBuilder b("f");
        b.not_empty();
        b.set_nullable(nullable);
        b.set_optional(optional);
        auto runner = std::move(b).build();
        EXPECT_EQ(runner.validate_value(std::nullopt).is_valid(), valid);
        // flags never excuse a present value
        EXPECT_FALSE(runner.validate_value("").is_valid());
    }
    // A runner with no rules accepts an empty string, so the failures in the loop come from
    // not_empty().
    EXPECT_TRUE(ValidationRunner("empty").validate_value("").is_valid());
}

// Each validators function returns a finished result. username("") fails not-empty, minimum length
// 3 and alphanumeric, and 33 letters break its maximum. length keeps its bounds as given: with
// minimum 5 and maximum 3, 'abcd' fails both. Valid rows give an empty field that is never
// compared, since they have no errors.
TEST(ValidationRunner, StaticValidators) {
    struct Case {
        const char* what;
        ValidationResult result;
        Codes codes;
        const char* field;
    };
    // 250 letters plus '@example.com' make 262 characters, past the email length cap. The shape is
    // still a valid address, so only MAX_LENGTH fires.
    std::string long_email = std::string(250, 'a') + "@example.com";
    Case table[] = {
        {"username empty", validators::username(""), {"NOT_EMPTY", "MIN_LENGTH", "ALPHANUMERIC"}, "username"},
        {"username short punct", validators::username("a!"), {"MIN_LENGTH", "ALPHANUMERIC"}, "username"},
        {"username 33 letters", validators::username(std::string(33, 'a')), {"MAX_LENGTH"}, "username"},
        {"username ok", validators::username("alice42"), {}, ""},
        {"username non-ascii", validators::username("j\xC3\xBCrgen"), {"ALPHANUMERIC"}, "username"},
        {"email long", validators::email(long_email), {"MAX_LENGTH"}, "email"},
        {"email malformed", validators::email("nope@x"), {"EMAIL"}, "email"},
        {"email ok", validators::email("a.b@c.io"), {}, ""},
        {"password empty", validators::password(""), {"NOT_EMPTY", "MIN_LENGTH"}, "password"},
        {"password blanks", validators::password("        "), {"NOT_EMPTY"}, "password"},
        {"password ok", validators::password("correct horse"), {}, ""},
        {"url relative", validators::url("example.com"), {"URL"}, "url"},
        {"ip range", validators::ip("1.2.3.256"), {"IP_ADDRESS_RANGE"}, "ip"},
        {"not empty", validators::not_empty("title", " \t"), {"NOT_EMPTY"}, "title"},
        {"length 3 of 5..3", validators::length("n", "abc", 5, 3), {"MIN_LENGTH"}, "n"},
        {"length 4 of 5..3", validators::length("n", "abcd", 5, 3), {"MIN_LENGTH", "MAX_LENGTH"}, "n"},
        {"length 5 of 5..3", validators::length("n", "abcde", 5, 3), {"MAX_LENGTH"}, "n"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(codes(c.result), c.codes);
        // is_valid must agree with whether the code list is empty.
        EXPECT_EQ(c.result.is_valid(), c.codes.empty());
        for (const auto& e : c.result.errors()) EXPECT_EQ(e.field, c.field);
    }
    EXPECT_EQ(validators::username("").to_string(),
              "Validation failed with 3 error(s): username: Value cannot be empty, username: Value must be at "
              "least 3 characters, username: Value must contain only alphanumeric characters");
}
