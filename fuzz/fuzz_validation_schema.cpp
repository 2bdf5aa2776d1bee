// The schema validator: the input is a schema text and a data text split at
// the first NUL byte (without one, the input is both). Construction gives a
// validator or a reason; validation always gives a result whose texts are
// UTF-8, the same result every time, an INVALID_JSON finding exactly when the
// data is not JSON, and a TYPE_MISMATCH finding exactly when the parsed data
// is not of the schema's type.
// links: zorv_fuzz_services
#include <limits>

#include "core/json_text.hpp"
#include "fuzz_check.hpp"
#include "validation/schema.hpp"

namespace v = zorv::validation;

namespace {

bool has_code(const v::ValidationResult& r, std::string_view code) {
    for (const auto& e : r.errors())
        if (e.code == code) return true;
    return false;
}

void check_texts(const v::ValidationResult& r) {
    FUZZ_CHECK(r.is_valid() == r.errors().empty());
    for (const auto& e : r.errors()) {
        FUZZ_CHECK(!e.code.empty() && !e.message.empty());
        // A required member is named as the schema names it, "" included.
        FUZZ_CHECK(e.field == "root" || e.code == "REQUIRED");
        FUZZ_CHECK(zorv::text::valid_utf8(e.message));
        FUZZ_CHECK(zorv::text::valid_utf8(e.field));
    }
    FUZZ_CHECK(zorv::text::valid_utf8(r.to_string()));
}

bool same(const v::ValidationResult& a, const v::ValidationResult& b) {
    if (a.is_valid() != b.is_valid() || a.errors().size() != b.errors().size()) return false;
    for (size_t i = 0; i < a.errors().size(); ++i) {
        const auto &x = a.errors()[i], &y = b.errors()[i];
        if (x.field != y.field || x.message != y.message || x.code != y.code) return false;
    }
    return true;
}

// Whether `value` is of the named schema type, from the general parser's view.
std::optional<bool> type_holds(const nlohmann::json& schema, const nlohmann::json& value) {
    if (!schema.is_object()) return std::nullopt;
    auto it = schema.find("type");
    if (it == schema.end() || !it->is_string()) return std::nullopt;
    const auto& t = it->get_ref<const std::string&>();
    if (t == "string") return value.is_string();
    if (t == "number") return value.is_number();
    if (t == "integer") {
        if (value.is_number_unsigned())
            return value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        return value.is_number_integer();
    }
    if (t == "boolean") return value.is_boolean();
    if (t == "array") return value.is_array();
    if (t == "object") return value.is_object();
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = as_text(data, size);
    size_t nul = input.find('\0');
    std::string_view schema_text = nul == std::string_view::npos ? input : input.substr(0, nul);
    std::string_view data_text = nul == std::string_view::npos ? input : input.substr(nul + 1);

    auto validator = v::SchemaValidator::create(schema_text);
    if (!validator) {
        FUZZ_CHECK(!validator.error().empty());
        FUZZ_CHECK(zorv::text::valid_utf8(validator.error()));
        return 0;
    }

    v::ValidationResult first = validator->validate_json(data_text);
    check_texts(first);
    // The reader's buffer is reused between documents: a different one in
    // between must not change the answer.
    check_texts(validator->validate_json(schema_text));
    FUZZ_CHECK(same(first, validator->validate_json(data_text)));

    auto parsed = zorv::json_text::parse(data_text);
    FUZZ_CHECK(has_code(first, "INVALID_JSON") == !parsed.has_value());
    auto schema = zorv::json_text::parse(schema_text);
    FUZZ_CHECK(schema.has_value());
    nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json();
    if (auto holds = type_holds(*schema, value)) FUZZ_CHECK(has_code(first, "TYPE_MISMATCH") == !*holds);
    else FUZZ_CHECK(!has_code(first, "TYPE_MISMATCH"));
    return 0;
}
