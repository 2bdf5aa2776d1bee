// The JSON text writer: a string literal reads back as the string (invalid
// UTF-8 as U+FFFD), a double's text reads back as the same double, and a
// parsed document written pretty parses back to itself.
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = as_text(data, size);

    std::string literal;
    zorv::json_text::append_string(literal, text);
    auto back = nlohmann::json::parse(literal, nullptr, false);
    FUZZ_CHECK(!back.is_discarded() && back.is_string());
    if (zorv::text::valid_utf8(text)) FUZZ_CHECK(back.get<std::string>() == text);
    FUZZ_CHECK(literal.find('\n') == std::string::npos);

    if (size >= sizeof(double)) {
        double d;
        std::memcpy(&d, data, sizeof d);
        std::string s = zorv::json_text::format_double(d);
        if (std::isfinite(d)) {
            auto v = nlohmann::json::parse(s, nullptr, false);
            FUZZ_CHECK(v.is_number_float());
            FUZZ_CHECK(v.get<double>() == d && std::signbit(v.get<double>()) == std::signbit(d));
        } else {
            FUZZ_CHECK(s == "null");
        }
    }

    auto doc = zorv::json_text::parse(text);
    if (!doc) return 0;
    auto pretty = zorv::json_text::pretty(*doc);
    if (!pretty) return 0;  // deeper than the writer's limit
    auto again = zorv::json_text::parse(*pretty);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *doc);
    return 0;
}
