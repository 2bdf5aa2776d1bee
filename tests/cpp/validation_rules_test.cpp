/*
 * Checks the single-value rules through a table of rule, input and expected failure. It then
 * checks rule names, the integer parser, megabyte inputs, many threads using shared rule objects
 * at once, and the Unicode helpers. Each row builds its rule through a factory returning a
 * RulePtr. The Table test calls validate on it and expects an empty optional for accepted input,
 * or else a finding with a fixed field, severity and absent value. The rows fix the contract:
 * ASCII-only digits for numeric, IP and integer rules, code-point counts for lengths, and Unicode
 * white space for not-empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "validation/rules.hpp"
#include "validation/unicode.hpp"

using namespace zorv::validation;

namespace {

// One table row: a label shown through SCOPED_TRACE, the rule under test, the input, and the
// expected failure code and message.
struct Case {
    const char* what;
    RulePtr rule;
    std::string value;
    const char* code;     // nullptr: accepted
    const char* message;  // checked when given
};

// Short names for the int64 extremes, used by rows that probe the outer bounds of the integer
// rules.
constexpr int64_t kMin = INT64_MIN;
constexpr int64_t kMax = INT64_MAX;

// Builds the whole table anew on each call, and each row calls its own factory. A row with a null
// code must be accepted. Any other row must fail with that code, and with that exact message when
// one is given.
std::vector<Case> cases() {
    // Integer-bound rows follow parse_integer. Text it does not read as a number, such as empty
    // text, a lone sign, words, a leading blank or non-ASCII digits, passes max_value_rule,
    // min_value_rule and range_rule untouched. Decimals, exponents and integers beyond int64 fail
    // the bound. For example, max_value_rule(0) gives MAX_VALUE for 9223372036854775808 but
    // nothing for 'twelve'. range_rule(5, 1) keeps its bounds as given, so it rejects 3 and prints
    // them in that order.
    return {
        // uuid
        {"uuid lower", uuid_rule(), "123e4567-e89b-12d3-a456-426614174000", nullptr, nullptr},
        {"uuid upper", uuid_rule(), "123E4567-E89B-12D3-A456-426614174000", nullptr, nullptr},
        {"uuid no hyphens", uuid_rule(), "123e4567e89b12d3a456426614174000", "UUID", "Invalid UUID format"},
        {"uuid braces", uuid_rule(), "{123e4567-e89b-12d3-a456-426614174000}", "UUID", nullptr},
        {"uuid trailing newline", uuid_rule(), "123e4567-e89b-12d3-a456-426614174000\n", "UUID", nullptr},
        {"uuid fullwidth digit", uuid_rule(), "\xEF\xBC\x91" "23e4567-e89b-12d3-a456-426614174000", "UUID", nullptr},
        {"uuid empty", uuid_rule(), "", "UUID", nullptr},
        // email
        {"email plain", email_rule(), "first.last+tag@mail.example.org", nullptr, nullptr},
        {"email one-letter tld", email_rule(), "a@b.c", "EMAIL", "Invalid email format"},
        {"email two at-signs", email_rule(), "a@b@c.com", "EMAIL", nullptr},
        {"email no local part", email_rule(), "@example.com", "EMAIL", nullptr},
        {"email unicode local", email_rule(), "j\xC3\xBCrgen@example.com", "EMAIL", nullptr},
        {"email trailing newline", email_rule(), "a@b.co\n", "EMAIL", nullptr},
        {"email empty", email_rule(), "", "EMAIL", nullptr},
        // base64
        {"base64 empty", base64_rule(), "", nullptr, nullptr},
        {"base64 three letters", base64_rule(), "abc", nullptr, nullptr},
        {"base64 padded", base64_rule(), "aGk+/w==", nullptr, nullptr},
        {"base64 inner =", base64_rule(), "ab=c", "BASE64", "Invalid Base64 format"},
        {"base64 three =", base64_rule(), "abc===", "BASE64", nullptr},
        {"base64 url alphabet", base64_rule(), "a-b_", "BASE64", nullptr},
        // numeric: ASCII digits only
        {"numeric negative decimal", numeric_rule(), "-1.5", nullptr, nullptr},
        {"numeric leading zeros", numeric_rule(), "007", nullptr, nullptr},
        {"numeric trailing point", numeric_rule(), "1.", "NUMERIC", "Value must be a valid number"},
        {"numeric leading point", numeric_rule(), ".5", "NUMERIC", nullptr},
        {"numeric plus", numeric_rule(), "+1", "NUMERIC", nullptr},
        {"numeric arabic-indic", numeric_rule(), "\xD9\xA1\xD9\xA2", "NUMERIC", nullptr},
        {"numeric empty", numeric_rule(), "", "NUMERIC", nullptr},
        {"numeric exponent", numeric_rule(), "1e5", "NUMERIC", nullptr},
        // alphanumeric
        {"alnum ascii", alphanumeric_rule(), "abcXYZ019", nullptr, nullptr},
        {"alnum blank", alphanumeric_rule(), "ab c", "ALPHANUMERIC", "Value must contain only alphanumeric characters"},
        {"alnum accented", alphanumeric_rule(), "caf\xC3\xA9", "ALPHANUMERIC", nullptr},
        {"alnum empty", alphanumeric_rule(), "", "ALPHANUMERIC", nullptr},
        // contains
        {"contains yes", contains_rule("needle"), "haystack needle hay", nullptr, nullptr},
        {"contains case", contains_rule("Needle"), "needle", "CONTAINS", "Value must contain 'Needle'"},
        {"contains empty substring", contains_rule(""), "", nullptr, nullptr},
        {"contains unicode", contains_rule("\xC3\xA9t\xC3\xA9"), "l'\xC3\xA9t\xC3\xA9", nullptr, nullptr},
        // integer rules
        {"max equal", max_value_rule(12), "12", nullptr, nullptr},
        {"max above", max_value_rule(11), "12", "MAX_VALUE", "Value must be at most 11"},
        {"max plus sign", max_value_rule(11), "+12", "MAX_VALUE", nullptr},
        {"max leading blank", max_value_rule(11), " 12", nullptr, nullptr},
        {"max sign alone", max_value_rule(0), "-", nullptr, nullptr},
        {"max word", max_value_rule(0), "twelve", nullptr, nullptr},
        {"max empty", max_value_rule(0), "", nullptr, nullptr},
        {"max non-ascii digits", max_value_rule(0), "\xD9\xA1\xD9\xA2", nullptr, nullptr},
        {"max negative bound", max_value_rule(-5), "-6", nullptr, nullptr},
        {"max message negative", max_value_rule(-5), "-4", "MAX_VALUE", "Value must be at most -5"},
        // out of range and decimal forms cannot sit inside a 64-bit bound
        {"max past int64", max_value_rule(0), "9223372036854775808", "MAX_VALUE", nullptr},
        {"max past uint64", max_value_rule(kMax), "99999999999999999999", "MAX_VALUE", nullptr},
        {"max decimal", max_value_rule(12), "12.0", "MAX_VALUE", nullptr},
        {"max exponent", max_value_rule(1000), "1e400", "MAX_VALUE", nullptr},
        {"max int64 max", max_value_rule(kMax), "9223372036854775807", nullptr, nullptr},
        {"min int64 min", min_value_rule(kMin), "-9223372036854775808", nullptr, nullptr},
        {"min below int64", min_value_rule(kMin), "-9223372036854775809", "MIN_VALUE", nullptr},
        {"min below", min_value_rule(0), "-1", "MIN_VALUE", "Value must be at least 0"},
        {"min equal", min_value_rule(-3), "-3", nullptr, nullptr},
        {"min decimal", min_value_rule(0), "0.5", "MIN_VALUE", nullptr},
        {"range inside", range_rule(1, 10), "10", nullptr, nullptr},
        {"range outside", range_rule(1, 10), "11", "RANGE", "Value must be between 1 and 10"},
        {"range inverted", range_rule(5, 1), "3", "RANGE", "Value must be between 5 and 1"},
        {"range inverted non-number", range_rule(5, 1), "abc", nullptr, nullptr},
        {"range extremes", range_rule(kMin, kMax), "0", nullptr, nullptr},
        // not empty: Unicode white space
        {"not empty blanks", not_empty_rule(), "   ", "NOT_EMPTY", "Value cannot be empty"},
        {"not empty empty", not_empty_rule(), "", "NOT_EMPTY", nullptr},
        {"not empty letter", not_empty_rule(), "  x  ", nullptr, nullptr},
        {"not empty nbsp ideographic", not_empty_rule(), "\xC2\xA0\xE3\x80\x80\t\n", "NOT_EMPTY", nullptr},
        {"not empty zero width space", not_empty_rule(), "\xE2\x80\x8B", nullptr, nullptr},
        {"not empty stray byte", not_empty_rule(), " \xFF ", nullptr, nullptr},
        // ip
        {"ip plain", ip_address_rule(), "192.168.0.1", nullptr, nullptr},
        {"ip leading zeros", ip_address_rule(), "010.000.000.001", nullptr, nullptr},
        {"ip octet range", ip_address_rule(), "256.1.1.1", "IP_ADDRESS_RANGE", "IP address octet out of range"},
        {"ip last octet", ip_address_rule(), "1.1.1.999", "IP_ADDRESS_RANGE", nullptr},
        {"ip three parts", ip_address_rule(), "1.2.3", "IP_ADDRESS", "Invalid IP address format"},
        {"ip five parts", ip_address_rule(), "1.2.3.4.5", "IP_ADDRESS", nullptr},
        {"ip newline", ip_address_rule(), "1.2.3.4\n", "IP_ADDRESS", nullptr},
        {"ip arabic-indic", ip_address_rule(), "\xD9\xA1\xD9\xA2\xD9\xA7.\xD9\xA0.\xD9\xA0.\xD9\xA1", "IP_ADDRESS",
         nullptr},
        {"ip four digits", ip_address_rule(), "1.2.3.1234", "IP_ADDRESS", nullptr},
        {"ip empty", ip_address_rule(), "", "IP_ADDRESS", nullptr},
        // lengths count code points
        {"max length accented", max_length_rule(5), "caf\xC3\xA9s", nullptr, nullptr},
        {"min length accented", min_length_rule(6), "caf\xC3\xA9s", "MIN_LENGTH", "Value must be at least 6 characters"},
        {"max length emoji", max_length_rule(1), "\xF0\x9F\x98\x80", nullptr, nullptr},
        {"max length over", max_length_rule(2), "abc", "MAX_LENGTH", "Value must be at most 2 characters"},
        {"max length empty", max_length_rule(0), "", nullptr, nullptr},
        {"min length zero", min_length_rule(0), "", nullptr, nullptr},
        {"min length huge bound", min_length_rule(UINT64_MAX), "abc", "MIN_LENGTH",
         "Value must be at least 18446744073709551615 characters"},
        // url: any scheme, no base
        {"url https", url_rule(), "https://example.com/a?b#c", nullptr, nullptr},
        {"url mailto", url_rule(), "mailto:someone@example.com", nullptr, nullptr},
        {"url urn", url_rule(), "urn:isbn:0451450523", nullptr, nullptr},
        {"url bare word", url_rule(), "example", "URL", "Invalid URL format"},
        {"url absolute path", url_rule(), "/a/b", "URL", nullptr},
        {"url empty", url_rule(), "", "URL", nullptr},
        {"url bad port", url_rule(), "http://a:65536", "URL", nullptr},
        {"url invalid utf-8 host", url_rule(), "http://a\xFF.com", "URL", nullptr},
        {"url invalid utf-8 path", url_rule(), "http://a.com/\xFF", nullptr, nullptr},
    };
}

}  // namespace

// Runs every row in one test. SCOPED_TRACE tags any failure with the row's label so the failing
// row can be found.
TEST(ValidationRules, Table) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        auto f = c.rule->validate(c.value);
        if (!c.code) {
            // gtest evaluates the streamed text only when the expectation fails, that is when a
            // finding exists, so this dereference never reads an empty optional.
            EXPECT_FALSE(f.has_value()) << f->code;
            continue;
        }
        // ASSERT returns from the test on a missing finding, so the dereferences below never touch
        // an empty optional; the remaining rows are then skipped.
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->code, c.code);
        // A rule on its own names the field 'value' and reports Error severity without echoing the
        // input.
        EXPECT_EQ(f->field, "value");
        EXPECT_EQ(f->severity, Severity::Error);
        EXPECT_FALSE(f->value.has_value());
        // Rows with a null message check only the code.
        if (c.message) EXPECT_EQ(f->message, c.message);
    }
}

// Pins each factory's name() string: ip_address_rule, for example, reports 'IpAddress'.
TEST(ValidationRules, Names) {
    const std::pair<RulePtr, const char*> names[] = {
        {url_rule(), "Url"}, {uuid_rule(), "Uuid"}, {email_rule(), "Email"}, {range_rule(0, 1), "Range"},
        {base64_rule(), "Base64"}, {numeric_rule(), "Numeric"}, {contains_rule("x"), "Contains"},
        {max_value_rule(0), "MaxValue"}, {min_value_rule(0), "MinValue"}, {not_empty_rule(), "NotEmpty"},
        {ip_address_rule(), "IpAddress"}, {max_length_rule(0), "MaxLength"}, {min_length_rule(0), "MinLength"},
        {alphanumeric_rule(), "Alphanumeric"},
    };
    for (const auto& [rule, name] : names) EXPECT_EQ(rule->name(), name);
}

// parse_integer sorts text into three kinds. Integer is an optional sign and ASCII digits that fit
// int64. OutOfRange covers decimals, exponents and integers past int64. NotNumber is everything
// else, including a trailing blank, hex and 'inf'. So '1.' and '.5' count as OutOfRange even
// though numeric_rule rejects them, while '1e' is NotNumber. '+7' is an Integer here, although
// numeric_rule rejects '+1'.
TEST(ValidationRules, IntegerParsing) {
    struct {
        const char* text;
        NumberKind kind;
        int64_t value;
    } table[] = {
        {"0", NumberKind::Integer, 0},          {"-0", NumberKind::Integer, 0},
        {"+7", NumberKind::Integer, 7},         {"-9223372036854775808", NumberKind::Integer, INT64_MIN},
        {"00012", NumberKind::Integer, 12},     {"9223372036854775808", NumberKind::OutOfRange, 0},
        {"1.5", NumberKind::OutOfRange, 0},     {"-2E-3", NumberKind::OutOfRange, 0},
        {"1.", NumberKind::OutOfRange, 0},      {".5", NumberKind::OutOfRange, 0},
        {"", NumberKind::NotNumber, 0},         {"+", NumberKind::NotNumber, 0},
        {"+-1", NumberKind::NotNumber, 0},      {"1e", NumberKind::NotNumber, 0},
        {".", NumberKind::NotNumber, 0},        {"1 ", NumberKind::NotNumber, 0},
        {"0x10", NumberKind::NotNumber, 0},     {"inf", NumberKind::NotNumber, 0},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.text);
        auto p = parse_integer(t.text);
        EXPECT_EQ(p.kind, t.kind);
        if (t.kind == NumberKind::Integer) EXPECT_EQ(p.value, t.value);
    }
}

TEST(ValidationRules, HugeValuesStayLinear) {
    // Patterns that a backtracking engine would take forever on.
    std::string long_local(1 << 20, 'a');
    // Both sides of the single '@' are 1,048,576 letters long, and the address is still answered
    // with EMAIL.
    EXPECT_EQ(email_rule()->validate(long_local + "@" + long_local)->code, "EMAIL");
    std::string digits(1 << 20, '1');
    // A million digits pass numeric_rule, so it has no length cap; one trailing letter makes it
    // fail.
    EXPECT_EQ(numeric_rule()->validate(digits + "x")->code, "NUMERIC");
    EXPECT_FALSE(numeric_rule()->validate(digits).has_value());
    // The same digits overflow int64, so the text is out of range rather than not a number, and
    // the bound fails instead of being skipped.
    EXPECT_EQ(max_value_rule(0)->validate(digits)->code, "MAX_VALUE");
    // The message states the bound and not the input's length.
    EXPECT_EQ(max_length_rule(10)->validate(digits)->message, "Value must be at most 10 characters");
    // A host label of a million letters is accepted.
    EXPECT_EQ(url_rule()->validate("http://" + long_local + ".com").has_value(), false);
}

TEST(ValidationRules, SharedAcrossThreads) {
    // The fixed patterns compile on first use; many first users at once.
    RulePtr rules[] = {email_rule(), uuid_rule(), ip_address_rule(), base64_rule()};
    std::vector<std::thread> threads;
    // Atomic because every thread may increment it.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                for (const auto& r : rules)
                    if (r->validate("not valid ==!").has_value() == false) ++wrong;
        });
    // All threads are joined before the counter is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// code_points counts one for each complete UTF-8 sequence and one for each byte of a stray or cut
// sequence. trim_white_space strips multi-byte white space at both ends but keeps a cut sequence.
// repair_utf8 replaces the stray byte with the same three-byte sequence that already follows 'b',
// and leaves that valid sequence as it is.
TEST(ValidationUnicode, CodePointsAndTrim) {
    EXPECT_EQ(code_points(""), 0u);
    EXPECT_EQ(code_points("caf\xC3\xA9"), 4u);
    EXPECT_EQ(code_points("\xF0\x9F\x98\x80!"), 2u);
    EXPECT_EQ(code_points("\xFF\xFE"), 2u);           // stray bytes count one each
    EXPECT_EQ(code_points("\xE2\x82"), 2u);           // a cut sequence
    EXPECT_EQ(trim_white_space("\xE2\x80\xA8 a b\xC2\x85"), "a b");
    EXPECT_EQ(trim_white_space("\xC2\xA0"), "");
    EXPECT_EQ(trim_white_space("a\xC2"), "a\xC2");    // a cut sequence is no white space
    EXPECT_EQ(repair_utf8("a\xFF" "b\xEF\xBF\xBD"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}
