// seeds: tests/fixtures/config/*.json
#include "config/flatten.hpp"
#include "config_flatten.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return check_flatten(data, size, zorv::flatten_json_text);
}
