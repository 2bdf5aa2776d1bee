// The cache value codec: a text round-trips exactly, encoding fails only for
// text that is not UTF-8, and any stored text decodes to a value or an error.
#include "cache/codec.hpp"
#include "fuzz_check.hpp"

namespace codec = zorv::cache::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(as_text(data, size));

    auto encoded = codec::encode(text);
    FUZZ_CHECK(encoded.has_value() == zorv::text::valid_utf8(text));
    if (encoded) {
        auto decoded = codec::decode<std::string>(*encoded);
        FUZZ_CHECK(decoded.has_value() && *decoded == text);
    }

    auto as_string = codec::decode<std::string>(text);
    if (as_string) {
        auto again = codec::encode(*as_string);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(codec::decode<std::string>(*again).value() == *as_string);
    }
    (void)codec::decode<int64_t>(text);
    (void)codec::decode<std::vector<std::string>>(text);
    return 0;
}
