// Rules: immutable checks of one text, each accepting it or giving one finding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "validation/error.hpp"

namespace zorv::validation {

class Rule {
public:
    virtual ~Rule() = default;
    // Nothing when the value is accepted; otherwise one finding on "value".
    virtual std::optional<ValidationError> validate(std::string_view value) const = 0;
    virtual std::string_view name() const = 0;
};

using RulePtr = std::shared_ptr<const Rule>;

RulePtr url_rule();
RulePtr uuid_rule();
RulePtr email_rule();
RulePtr range_rule(int64_t min, int64_t max);
RulePtr base64_rule();
RulePtr numeric_rule();
RulePtr contains_rule(std::string substring);
RulePtr max_value_rule(int64_t max);
RulePtr min_value_rule(int64_t min);
RulePtr not_empty_rule();
RulePtr ip_address_rule();
RulePtr max_length_rule(uint64_t max);
RulePtr min_length_rule(uint64_t min);
RulePtr alphanumeric_rule();

// How the integer rules read a value.
enum class NumberKind { NotNumber, Integer, OutOfRange };
struct ParsedInteger {
    NumberKind kind = NumberKind::NotNumber;
    int64_t value = 0;
};
// An optional "+" or "-" and ASCII digits is an integer (OutOfRange past the
// signed 64-bit range); a decimal or exponent form is OutOfRange too, since no
// integer bound can hold it; anything else is not a number.
ParsedInteger parse_integer(std::string_view value);

// WHATWG URL parsing without a base.
bool is_absolute_url(std::string_view value);

}  // namespace zorv::validation
