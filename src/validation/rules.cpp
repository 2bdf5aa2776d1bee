/*
 * Implements the single-value rules that the factory functions return; each is immutable, and
 * validate yields either nothing or one finding on the field "value". The fixed-pattern rules
 * share one class that holds a function returning a lazily compiled RE2. The numeric rules read
 * the text through parse_integer, which sorts it into integer, out-of-range or not-a-number. The
 * numeric rules pass text that is no number at all and reject decimals and oversized integers. The
 * length rules count code points rather than bytes.
 */
#include "validation/rules.hpp"

#include <re2/re2.h>

#include <charconv>
#include <limits>

#include "validation/unicode.hpp"

namespace zorv::validation {
namespace {

// The fixed patterns, compiled once per process on first use. The IP and
// numeric ones take ASCII digits only: "١٢٧.٠.٠.١" is no address.
const RE2& compiled(std::string_view pattern) {
    // Error logging is off, so a pattern that fails to compile prints nothing.
    RE2::Options o;
    o.set_log_errors(false);
    // The object is never freed, so the references held by the function statics stay valid even
    // during static destruction.
    return *new RE2(pattern, o);  // lives for the process
}
const RE2& email_regex() {
    // A function-local static is initialized once, on first call, and C++ makes that
    // initialization thread-safe.
    static const RE2& re = compiled(R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)");
    return re;
}
const RE2& uuid_regex() {
    static const RE2& re =
        compiled(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
    return re;
}
const RE2& ip_regex() {
    static const RE2& re = compiled(R"(^([0-9]{1,3}\.){3}[0-9]{1,3}$)");
    return re;
}
const RE2& base64_regex() {
    // Every part may repeat zero times, so the empty string passes.
    static const RE2& re = compiled(R"(^[A-Za-z0-9+/]*={0,2}$)");
    return re;
}
const RE2& numeric_regex() {
    // This allows a leading minus only: "-12.5" passes, but "+1" and "1e3" fail.
    static const RE2& re = compiled(R"(^-?[0-9]+(\.[0-9]+)?$)");
    return re;
}
const RE2& alphanumeric_regex() {
    static const RE2& re = compiled(R"(^[a-zA-Z0-9]+$)");
    return re;
}

// Each fixed pattern carries both ^ and $, so a partial match here requires the whole value to
// match.
bool matches(const RE2& re, std::string_view value) { return RE2::PartialMatch(value, re); }

ValidationError finding(std::string message, std::string code) {
    // Every rule reports on the field "value", with Error severity.
    return ValidationError::make("value", std::move(message), std::move(code));
}

// A rule that is one fixed pattern.
class PatternRule final : public Rule {
public:
    using Regex = const RE2& (*)();
    // The three views are stored as-is, so the text they point at must outlive the rule; the
    // factories below pass string literals.
    PatternRule(Regex re, std::string_view name, std::string_view message, std::string_view code)
        : re_(re), name_(name), message_(message), code_(code) {}
    std::optional<ValidationError> validate(std::string_view value) const override {
        // re_() returns the same compiled object on every call, so nothing is recompiled per
        // value.
        if (matches(re_(), value)) return std::nullopt;
        return finding(std::string(message_), std::string(code_));
    }
    std::string_view name() const override { return name_; }

private:
    Regex re_;
    std::string_view name_, message_, code_;
};

class UrlRule final : public Rule {
public:
    std::optional<ValidationError> validate(std::string_view value) const override {
        // The check is delegated to is_absolute_url, which parses per WHATWG without a base.
        if (is_absolute_url(value)) return std::nullopt;
        return finding("Invalid URL format", "URL");
    }
    std::string_view name() const override { return "Url"; }
};

class RangeRule final : public Rule {
public:
    RangeRule(int64_t min, int64_t max) : min_(min), max_(max) {}
    std::optional<ValidationError> validate(std::string_view value) const override {
        auto n = parse_integer(value);
        // Text that is no number passes, which leaves that check to numeric_rule. With range
        // 1..10: "abc" passes, "5" passes, and "11", "2.5" and "99999999999999999999" all fail.
        if (n.kind == NumberKind::NotNumber) return std::nullopt;
        if (n.kind == NumberKind::Integer && n.value >= min_ && n.value <= max_) return std::nullopt;
        return finding("Value must be between " + std::to_string(min_) + " and " + std::to_string(max_),
                       "RANGE");
    }
    std::string_view name() const override { return "Range"; }

private:
    int64_t min_, max_;
};

class MaxValueRule final : public Rule {
public:
    explicit MaxValueRule(int64_t max) : max_(max) {}
    std::optional<ValidationError> validate(std::string_view value) const override {
        auto n = parse_integer(value);
        // As in RangeRule, only a parsed integer at or under the bound passes: with max 0, "-5"
        // passes, while "0.5" and "1" fail.
        if (n.kind == NumberKind::NotNumber) return std::nullopt;
        if (n.kind == NumberKind::Integer && n.value <= max_) return std::nullopt;
        return finding("Value must be at most " + std::to_string(max_), "MAX_VALUE");
    }
    std::string_view name() const override { return "MaxValue"; }

private:
    int64_t max_;
};

class MinValueRule final : public Rule {
public:
    explicit MinValueRule(int64_t min) : min_(min) {}
    std::optional<ValidationError> validate(std::string_view value) const override {
        auto n = parse_integer(value);
        if (n.kind == NumberKind::NotNumber) return std::nullopt;
        if (n.kind == NumberKind::Integer && n.value >= min_) return std::nullopt;
        return finding("Value must be at least " + std::to_string(min_), "MIN_VALUE");
    }
    std::string_view name() const override { return "MinValue"; }

private:
    int64_t min_;
};

class ContainsRule final : public Rule {
public:
    explicit ContainsRule(std::string s) : substring_(std::move(s)) {}
    std::optional<ValidationError> validate(std::string_view value) const override {
        // An empty substring is found in every value, so that rule accepts everything.
        if (value.find(substring_) != std::string_view::npos) return std::nullopt;
        return finding("Value must contain '" + substring_ + "'", "CONTAINS");
    }
    std::string_view name() const override { return "Contains"; }

private:
    std::string substring_;
};

class NotEmptyRule final : public Rule {
public:
    std::optional<ValidationError> validate(std::string_view value) const override {
        // A value made only of white space counts as empty and fails.
        if (!trim_white_space(value).empty()) return std::nullopt;
        return finding("Value cannot be empty", "NOT_EMPTY");
    }
    std::string_view name() const override { return "NotEmpty"; }
};

class IpAddressRule final : public Rule {
public:
    std::optional<ValidationError> validate(std::string_view value) const override {
        // Once this pattern has matched, the loop below only ever sees ASCII digits, and each part
        // is at most 999, so the arithmetic cannot overflow.
        if (!matches(ip_regex(), value)) return finding("Invalid IP address format", "IP_ADDRESS");
        // Four groups of one to three ASCII digits now: only the size is left.
        size_t start = 0;
        while (start <= value.size()) {
            size_t dot = value.find('.', start);
            if (dot == std::string_view::npos) dot = value.size();
            unsigned part = 0;
            for (size_t k = start; k < dot; ++k) part = part * 10 + static_cast<unsigned>(value[k] - '0');
            if (part > 255) return finding("IP address octet out of range", "IP_ADDRESS_RANGE");
            start = dot + 1;
        }
        return std::nullopt;
    }
    std::string_view name() const override { return "IpAddress"; }
};

class MaxLengthRule final : public Rule {
public:
    explicit MaxLengthRule(uint64_t max) : max_(max) {}
    std::optional<ValidationError> validate(std::string_view value) const override {
        // A text never has more code points than bytes.
        if (value.size() <= max_ || code_points(value) <= max_) return std::nullopt;
        return finding("Value must be at most " + std::to_string(max_) + " characters", "MAX_LENGTH");
    }
    std::string_view name() const override { return "MaxLength"; }

private:
    uint64_t max_;
};

class MinLengthRule final : public Rule {
public:
    explicit MinLengthRule(uint64_t min) : min_(min) {}
    std::optional<ValidationError> validate(std::string_view value) const override {
        // An empty value has zero code points, so it passes only when min is 0.
        if (code_points(value) >= min_) return std::nullopt;
        return finding("Value must be at least " + std::to_string(min_) + " characters", "MIN_LENGTH");
    }
    std::string_view name() const override { return "MinLength"; }

private:
    uint64_t min_;
};

// Unlike std::isdigit, it depends neither on the locale nor on whether char is signed.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with a decimal point and/or an exponent: "1.5", "1.", ".5", "2e9".
bool decimal_form(std::string_view s) {
    // The count covers digits on both sides of the point, so "1." and ".5" each have one.
    size_t i = 0, digits = 0;
    while (i < s.size() && ascii_digit(s[i])) ++i, ++digits;
    bool point = false, exponent = false;
    if (i < s.size() && s[i] == '.') {
        point = true;
        ++i;
        while (i < s.size() && ascii_digit(s[i])) ++i, ++digits;
    }
    // A lone "." or "e5" has no digits before the exponent and is rejected.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && ascii_digit(s[i])) ++i, ++exp_digits;
        // "1e" and "1e+" are rejected: an exponent needs at least one digit.
        if (exp_digits == 0) return false;
        exponent = true;
    }
    // Plain digits such as "12" return false here, since the caller reads those as integers.
    return i == s.size() && (point || exponent);
}

}  // namespace

// The sign is stripped first, so the checks below see only the digits, and "-1.5" is judged as
// "1.5".
ParsedInteger parse_integer(std::string_view value) {
    std::string_view body = value;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // An empty value, or a lone "+" or "-", has no digits and is NotNumber.
    if (body.empty()) return {};
    for (char c : body) {
        // The first non-digit decides the whole value: "1.5" and "2e9" are OutOfRange, while "12a"
        // is NotNumber.
        if (!ascii_digit(c)) return {decimal_form(body) ? NumberKind::OutOfRange : NumberKind::NotNumber, 0};
    }
    // Parse the magnitude as unsigned, then apply the sign.
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    // from_chars reports values past the uint64 maximum as out of range, for example
    // "99999999999999999999".
    if (ec != std::errc() || ptr != body.data() + body.size()) return {NumberKind::OutOfRange, 0};
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!negative) {
        // The largest positive value accepted is 9223372036854775807.
        if (magnitude > kMax) return {NumberKind::OutOfRange, 0};
        return {NumberKind::Integer, static_cast<int64_t>(magnitude)};
    }
    if (magnitude > kMax + 1) return {NumberKind::OutOfRange, 0};
    // "-9223372036854775808" is handled here because negating kMax+1 as int64_t would overflow.
    if (magnitude == kMax + 1) return {NumberKind::Integer, std::numeric_limits<int64_t>::min()};
    return {NumberKind::Integer, -static_cast<int64_t>(magnitude)};
}

// Each call builds a new rule object, handed out as a shared pointer to const.
RulePtr url_rule() { return std::make_shared<UrlRule>(); }
RulePtr uuid_rule() {
    return std::make_shared<PatternRule>(&uuid_regex, "Uuid", "Invalid UUID format", "UUID");
}
RulePtr email_rule() {
    return std::make_shared<PatternRule>(&email_regex, "Email", "Invalid email format", "EMAIL");
}
RulePtr range_rule(int64_t min, int64_t max) { return std::make_shared<RangeRule>(min, max); }
RulePtr base64_rule() {
    return std::make_shared<PatternRule>(&base64_regex, "Base64", "Invalid Base64 format", "BASE64");
}
RulePtr numeric_rule() {
    return std::make_shared<PatternRule>(&numeric_regex, "Numeric", "Value must be a valid number", "NUMERIC");
}
RulePtr contains_rule(std::string substring) { return std::make_shared<ContainsRule>(std::move(substring)); }
RulePtr max_value_rule(int64_t max) { return std::make_shared<MaxValueRule>(max); }
RulePtr min_value_rule(int64_t min) { return std::make_shared<MinValueRule>(min); }
RulePtr not_empty_rule() { return std::make_shared<NotEmptyRule>(); }
RulePtr ip_address_rule() { return std::make_shared<IpAddressRule>(); }
RulePtr max_length_rule(uint64_t max) { return std::make_shared<MaxLengthRule>(max); }
RulePtr min_length_rule(uint64_t min) { return std::make_shared<MinLengthRule>(min); }
RulePtr alphanumeric_rule() {
    return std::make_shared<PatternRule>(&alphanumeric_regex, "Alphanumeric",
                                         "Value must contain only alphanumeric characters", "ALPHANUMERIC");
}

}  // namespace zorv::validation
