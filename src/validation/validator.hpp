// The builder that collects rules for one field, the runner that applies
// them, and the ready-made validators.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "validation/error.hpp"
#include "validation/rules.hpp"

namespace zorv::validation {

// Declared ahead because ValidatorBuilder::build returns it.
class ValidationRunner;

// Collects one field's rules in call order. add, not_empty, min_length and max_length return *this
// so they can be chained; set_nullable and set_optional return nothing and need separate
// statements.
class ValidatorBuilder {
public:
    explicit ValidatorBuilder(std::string field_name) : field_name_(std::move(field_name)) {}

    ValidatorBuilder& add(RulePtr rule) {
        rules_.push_back(std::move(rule));
        return *this;
    }
    ValidatorBuilder& not_empty() { return add(not_empty_rule()); }
    ValidatorBuilder& min_length(uint64_t min) { return add(min_length_rule(min)); }
    ValidatorBuilder& max_length(uint64_t max) { return add(max_length_rule(max)); }
    void set_nullable(bool v) { nullable_ = v; }
    void set_optional(bool v) { optional_ = v; }

    const std::string& field_name() const { return field_name_; }
    // Read-only access; the rules leave the builder only through build.
    const std::vector<RulePtr>& rules() const { return rules_; }

    // Usable only on an rvalue; it moves the name and rules out, leaving the builder spent.
    ValidationRunner build() &&;

private:
    std::string field_name_;
    std::vector<RulePtr> rules_;
    bool nullable_ = false;
    bool optional_ = false;
};

// Holds what build hands over. It has no setters, so its rules and flags stay fixed after
// construction, and validate_value only reads them.
class ValidationRunner {
public:
    // With no rules, any present value passes, and a missing value gets the REQUIRED finding
    // because both flags are false.
    explicit ValidationRunner(std::string field_name) : field_name_(std::move(field_name)) {}
    ValidationRunner(std::string field_name, std::vector<RulePtr> rules, bool nullable, bool optional)
        : field_name_(std::move(field_name)), rules_(std::move(rules)), nullable_(nullable), optional_(optional) {}

    // Every rule runs on a present value, in order; a missing one is
    // accepted only when nullable or optional.
    ValidationResult validate_value(std::optional<std::string_view> value) const;

    const std::string& field_name() const { return field_name_; }

private:
    std::string field_name_;
    std::vector<RulePtr> rules_;
    // Both default to false: a missing value is rejected unless one of them is set.
    bool nullable_ = false;
    bool optional_ = false;
};

// The ready-made validators.
namespace validators {
ValidationResult email(std::string_view value);
ValidationResult username(std::string_view value);
ValidationResult password(std::string_view value);
ValidationResult url(std::string_view value);
ValidationResult ip(std::string_view value);
ValidationResult not_empty(std::string field_name, std::string_view value);
ValidationResult length(std::string field_name, std::string_view value, uint64_t min, uint64_t max);
}  // namespace validators

}  // namespace zorv::validation
