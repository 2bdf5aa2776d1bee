// Findings and results: what every validator hands back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::validation {

enum class Severity : unsigned char { Error = 0, Warning = 1, Info = 2 };

// One finding about one value.
struct ValidationError {
    std::string field;
    std::string message;
    std::string code;
    std::optional<nlohmann::json> value;  // nothing fills it
    Severity severity = Severity::Error;

    static ValidationError make(std::string field, std::string message, std::string code) {
        return {std::move(field), std::move(message), std::move(code), std::nullopt, Severity::Error};
    }
};

class ValidationResult {
public:
    static ValidationResult success() { return {}; }
    // Errors go to errors(), warnings to warnings(), infos nowhere.
    static ValidationResult invalid(std::vector<ValidationError> findings);

    void add_error(ValidationError e);

    bool is_valid() const { return is_valid_; }
    const std::vector<ValidationError>& errors() const { return errors_; }
    const std::vector<ValidationError>& warnings() const { return warnings_; }

    // "Validation passed", or "Validation failed with N error(s): f: m, f: m".
    std::string to_string() const;

private:
    std::vector<ValidationError> errors_;
    std::vector<ValidationError> warnings_;
    bool is_valid_ = true;
};

}  // namespace zorv::validation
