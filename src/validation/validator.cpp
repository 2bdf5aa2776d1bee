/*
 * Applies one field's rules to a value and reports every finding under that field's name. The
 * fixed validators each build a runner once from a ValidatorBuilder chain. not_empty and length
 * build a new runner on every call, because the field name and bounds come from the caller.
 */
#include "validation/validator.hpp"

namespace zorv::validation {

// build works only on an rvalue, so the name and rules move into the runner and the builder is
// used up. The chained builder calls return an lvalue reference, which is why each chain below is
// wrapped in std::move.
ValidationRunner ValidatorBuilder::build() && {
    return ValidationRunner(std::move(field_name_), std::move(rules_), nullable_, optional_);
}

ValidationResult ValidationRunner::validate_value(std::optional<std::string_view> value) const {
    // A missing value skips every rule; nullable and optional are treated alike here.
    if (!value) {
        if (nullable_ || optional_) return ValidationResult::success();
        return ValidationResult::invalid({ValidationError::make(field_name_, "Value is required", "REQUIRED")});
    }
    std::vector<ValidationError> findings;
    // Every rule runs even after one fails, so the caller gets all findings at once, in the order
    // the rules were added.
    for (const auto& rule : rules_) {
        if (auto f = rule->validate(*value)) {
            // The runner's field name overwrites whatever the rule put there, so a rule does not
            // need to know its field.
            f->field = field_name_;
            findings.push_back(std::move(*f));
        }
    }
    if (findings.empty()) return ValidationResult::success();
    return ValidationResult::invalid(std::move(findings));
}

namespace validators {
namespace {

// The rule lists are fixed, so each runner is made once and shared.
ValidationResult run(const ValidationRunner& runner, std::string_view value) {
    return runner.validate_value(value);
}

}  // namespace

ValidationResult email(std::string_view value) {
    // A function-local static: built on the first call (the language makes that initialisation run
    // once even when threads race), then reused by every later call.
    static const ValidationRunner r = std::move(ValidatorBuilder("email").add(email_rule()).max_length(255)).build();
    return run(r, value);
}

ValidationResult username(std::string_view value) {
    static const ValidationRunner r =
        std::move(ValidatorBuilder("username").not_empty().min_length(3).max_length(32).add(alphanumeric_rule()))
            .build();
    return run(r, value);
}

ValidationResult password(std::string_view value) {
    static const ValidationRunner r = std::move(ValidatorBuilder("password").not_empty().min_length(8)).build();
    return run(r, value);
}

ValidationResult url(std::string_view value) {
    static const ValidationRunner r = std::move(ValidatorBuilder("url").add(url_rule())).build();
    return run(r, value);
}

ValidationResult ip(std::string_view value) {
    static const ValidationRunner r = std::move(ValidatorBuilder("ip").add(ip_address_rule())).build();
    return run(r, value);
}

ValidationResult not_empty(std::string field_name, std::string_view value) {
    // A temporary runner per call, because the field name varies; nullable and optional stay
    // false, so the runner rejects only a missing value without rules.
    return std::move(ValidatorBuilder(std::move(field_name)).not_empty()).build().validate_value(value);
}

ValidationResult length(std::string field_name, std::string_view value, uint64_t min, uint64_t max) {
    return std::move(ValidatorBuilder(std::move(field_name)).min_length(min).max_length(max))
        .build()
        .validate_value(value);
}

}  // namespace validators
}  // namespace zorv::validation
