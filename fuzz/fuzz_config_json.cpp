// seeds: tests/fixtures/config/*.json
// The fast reader and the reference reader agree: the same map, entries in
// the same order, or the same error text; so does the fast reader reading a
// text where it lies.
#include "config/flatten.hpp"
#include "config/flatten_json.hpp"
#include "config_flatten.hpp"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_flatten(data, size, zorv::flatten_json_text);
    std::string_view text = as_text(data, size);
    zorv::Config fast, reference;
    auto a = zorv::flatten_json_text(text, fast);
    auto b = zorv::flatten_json_text_reference(text, reference);
    FUZZ_CHECK(a.has_value() == b.has_value());
    auto in_order = [](const zorv::Config& c) { return std::vector(c.entries().begin(), c.entries().end()); };
    if (a && b) {
        FUZZ_CHECK(sorted_entries(fast) == sorted_entries(reference));
        FUZZ_CHECK(in_order(fast) == in_order(reference));
    } else if (!a && !b) {
        FUZZ_CHECK(a.error() == b.error());
    }
    std::string room(text);
    room.append(zorv::kJsonPadding, '\0');
    zorv::Config padded;
    auto c = zorv::flatten_json_padded(std::string_view(room).substr(0, text.size()), padded);
    FUZZ_CHECK(c.has_value() == a.has_value());
    if (a && c) {
        FUZZ_CHECK(in_order(padded) == in_order(fast));
    } else if (!a && !c) {
        FUZZ_CHECK(a.error() == c.error());
    }
    return 0;
}
