// seeds: tests/fixtures/config/*.json
// The fast reader and the reference reader agree: the same map, or the same
// error text.
#include "config/flatten.hpp"
#include "config/flatten_json.hpp"
#include "config_flatten.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_flatten(data, size, zorv::flatten_json_text);
    std::string_view text = as_text(data, size);
    zorv::Config fast, reference;
    auto a = zorv::flatten_json_text(text, fast);
    auto b = zorv::flatten_json_text_reference(text, reference);
    FUZZ_CHECK(a.has_value() == b.has_value());
    if (a && b) {
        FUZZ_CHECK(sorted_entries(fast) == sorted_entries(reference));
    } else if (!a && !b) {
        FUZZ_CHECK(a.error() == b.error());
    }
    return 0;
}
