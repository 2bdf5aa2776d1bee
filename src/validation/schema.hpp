// A flat JSON-schema check: a few keywords, applied to the top level of a
// document.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "validation/error.hpp"

namespace zorv::validation {

class SchemaValidator {
public:
    // Fails with a reason when the schema text is not JSON or its "pattern"
    // does not compile: a typo must not switch validation off.
    static std::expected<SchemaValidator, std::string> create(std::string_view schema_text);

    // Never fails: a data text that is not JSON gives an INVALID_JSON finding
    // and is then checked as null.
    ValidationResult validate_json(std::string_view data) const;

    struct Compiled;

private:
    explicit SchemaValidator(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}
    std::shared_ptr<const Compiled> c_;
};

// Compact JSON as findings print it: object members in key order, the
// shortest round-trip floats.
std::string compact_json(const nlohmann::json& value);

// JSON equality that keeps the number kinds apart: 1 and 1.0 differ.
bool strict_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace zorv::validation
