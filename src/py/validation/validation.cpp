// The validation submodule: findings, results, the builder and runner, the
// ready-made validators and the schema validator.
#include "validation/error.hpp"
#include "validation/schema.hpp"
#include "validation/validator.hpp"

#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using validation::Severity;
using validation::ValidationError;
using validation::ValidationResult;
using validation::ValidationRunner;
using validation::ValidatorBuilder;
using validation::SchemaValidator;
namespace validators = validation::validators;

namespace {

// Classes that carry no data.
struct Sanitizer {};
struct SanitizationConfig {};
struct ValidationModule {};

// A str argument read in place as UTF-8: values are checked, never kept, so
// the copy a std::string would make is saved.
using StrArg = HandleOf<std::string>;

std::string_view utf8_view(nb::handle o, const char* func, const char* arg) {
    if (!PyUnicode_Check(o.ptr())) wrong_type(std::string(func) + "() argument '" + arg + "'", "str", o.ptr());
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
    if (!s) raise_already_set();
    return {s, static_cast<size_t>(n)};
}

}  // namespace

ZORV_PY_CLASS(type_ZORVValidationError, {
    Class<ValidationError> cls("ZORVValidationError",
                               "One finding about one value: the field, a message and a code.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVValidationSeverity, {
    return make_enum<Severity>("ZORVValidationSeverity",
                               "How grave a finding is. int() gives the severity's number.",
                               {{"Error", Severity::Error}, {"Warning", Severity::Warning}, {"Info", Severity::Info}});
})

ZORV_PY_CLASS(type_ZORVValidationResult, {
    type_ZORVValidationError();  // failure() takes its instances
    Class<ValidationResult> cls("ZORVValidationResult", "");
    // Either way a result without findings: an empty list of findings is valid.
    cls.init<[](bool) { return ValidationResult::success(); }>("(is_valid)");
    cls.def_static<[] { return ValidationResult::success(); }>("success", "()");
    cls.def_static<[](const std::vector<ValidationError>& errors) { return ValidationResult::invalid(errors); }>(
        "failure", "(errors)");
    cls.str<[](const ValidationResult& r) { return r.to_string(); }>();
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVValidatorBuilder, {
    Class<ValidatorBuilder> cls("ZORVValidatorBuilder", "");
    cls.init<[](std::string field_name) { return ValidatorBuilder(std::move(field_name)); }>("(field_name)");
    cls.def<[](ValidatorBuilder& b) { b.not_empty(); }>("add_not_empty", "($self)");
    cls.def<[](ValidatorBuilder& b) { b.add(validation::email_rule()); }>("add_email", "($self)");
    cls.def<[](ValidatorBuilder& b) { b.add(validation::url_rule()); }>("add_url", "($self)");
    cls.def<[](ValidatorBuilder& b) { b.add(validation::uuid_rule()); }>("add_uuid", "($self)");
    cls.def<[](ValidatorBuilder& b) { b.add(validation::ip_address_rule()); }>("add_ip", "($self)");
    cls.def<[](ValidatorBuilder& b) { b.add(validation::base64_rule()); }>("add_base64", "($self)");
    cls.def<[](ValidatorBuilder& b) { b.add(validation::numeric_rule()); }>("add_numeric", "($self)");
    cls.def<[](ValidatorBuilder& b) { b.add(validation::alphanumeric_rule()); }>("add_alphanumeric", "($self)");
    cls.def<[](ValidatorBuilder& b, std::string substring) { b.add(validation::contains_rule(std::move(substring))); }>(
        "add_contains", "($self, substring)");
    cls.def<[](ValidatorBuilder& b, int64_t min) { b.add(validation::min_value_rule(min)); }>(
        "add_min_value", "($self, min)");
    cls.def<[](ValidatorBuilder& b, int64_t max) { b.add(validation::max_value_rule(max)); }>(
        "add_max_value", "($self, max)");
    cls.def<[](ValidatorBuilder& b, int64_t min, int64_t max) { b.add(validation::range_rule(min, max)); }>(
        "add_range", "($self, min, max)");
    cls.def<[](ValidatorBuilder& b, uint64_t min) { b.min_length(min); }>("add_min_length", "($self, min)");
    cls.def<[](ValidatorBuilder& b, uint64_t max) { b.max_length(max); }>("add_max_length", "($self, max)");
    cls.def<[](ValidatorBuilder& b, bool nullable) { b.set_nullable(nullable); }>("set_nullable",
                                                                                   "($self, nullable)");
    cls.def<[](ValidatorBuilder& b, bool optional) { b.set_optional(optional); }>("set_optional",
                                                                                   "($self, optional)");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVValidationRunner, {
    type_ZORVValidationResult();
    Class<ValidationRunner> cls("ZORVValidationRunner", "");
    cls.init<[](std::string field_name) { return ValidationRunner(std::move(field_name)); }>("(field_name)");
    cls.def<[](const ValidationRunner& r, StrArg value) {
        return r.validate_value(utf8_view(value, "validate", "value"));
    }>("validate", "($self, value)");
    cls.def<[](const ValidationRunner& r, HandleOf<std::optional<std::string>> value) {
        if (value.is_none()) return r.validate_value(std::nullopt);
        return r.validate_value(utf8_view(value, "validate_optional", "value"));
    }>("validate_optional", "($self, value)");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVSanitizer, {
    Class<Sanitizer> cls("ZORVSanitizer", "A sanitizer of input values; it offers no operation yet.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVSanitizationConfig, {
    Class<SanitizationConfig> cls("ZORVSanitizationConfig",
                                  "Settings of the sanitizer; it holds none yet.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVSchemaValidator, {
    type_ZORVValidationResult();
    Class<SchemaValidator> cls("ZORVSchemaValidator", "");
    cls.init<[](const std::string& schema) {
        auto v = SchemaValidator::create(schema);
        if (!v) raise(PyExc_ValueError, v.error());
        return std::move(*v);
    }>("(schema)");
    cls.def<[](const SchemaValidator& v, StrArg data) {
        return v.validate_json(utf8_view(data, "validate_json", "data"));
    }>("validate_json", "($self, data)");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVValidationModule, {
    type_ZORVValidationResult();
    Class<ValidationModule> cls("ZORVValidationModule",
                                "Ready-made validators for e-mail addresses, user names, passwords, URLs, "
                                "IP addresses, non-empty values and lengths.");
    cls.def_static<[](StrArg value) { return validators::email(utf8_view(value, "validate_email", "value")); }>(
        "validate_email", "(value)");
    cls.def_static<[](StrArg value) { return validators::username(utf8_view(value, "validate_username", "value")); }>(
        "validate_username",
                                                                                         "(value)");
    cls.def_static<[](StrArg value) { return validators::password(utf8_view(value, "validate_password", "value")); }>(
        "validate_password",
                                                                                         "(value)");
    cls.def_static<[](StrArg value) { return validators::url(utf8_view(value, "validate_url", "value")); }>(
        "validate_url", "(value)");
    cls.def_static<[](StrArg value) { return validators::ip(utf8_view(value, "validate_ip", "value")); }>(
        "validate_ip", "(value)");
    cls.def_static<[](std::string field_name, StrArg value) {
        return validators::not_empty(std::move(field_name), utf8_view(value, "validate_not_empty", "value"));
    }>("validate_not_empty", "(field_name, value)");
    cls.def_static<[](std::string field_name, StrArg value, uint64_t min, uint64_t max) {
        return validators::length(std::move(field_name), utf8_view(value, "validate_length", "value"), min, max);
    }>("validate_length", "(field_name, value, min, max)");
    return cls.make();
})

}  // namespace zorv::py
