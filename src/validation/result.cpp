/*
 * Sorts findings by severity into a result: errors make it invalid, warnings are kept apart, and
 * only errors appear in the summary text.
 */
#include "validation/error.hpp"

namespace zorv::validation {

// Info findings are skipped here; all others go through add_error, so the sorting lives in one
// place.
ValidationResult ValidationResult::invalid(std::vector<ValidationError> findings) {
    ValidationResult r;
    for (auto& f : findings) {
        if (f.severity == Severity::Info) continue;
        r.add_error(std::move(f));
    }
    return r;
}

// A warning never changes is_valid_; only one finding of Error severity is enough to flip it.
void ValidationResult::add_error(ValidationError e) {
    if (e.severity == Severity::Error) {
        errors_.push_back(std::move(e));
        is_valid_ = false;
    } else {
        warnings_.push_back(std::move(e));
    }
}

std::string ValidationResult::to_string() const {
    if (is_valid_) return "Validation passed";
    // Only errors are counted and listed; two errors give "Validation failed with 2 error(s): a:
    // x, b: y".
    std::string out = "Validation failed with " + std::to_string(errors_.size()) + " error(s): ";
    bool first = true;
    for (const auto& e : errors_) {
        if (!first) out += ", ";
        first = false;
        out += e.field;
        out += ": ";
        out += e.message;
    }
    return out;
}

}  // namespace zorv::validation
