// What every fuzz target shares: a check that aborts with its reason (so
// libFuzzer records the input), and the UTF-8 test the readers rely on.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"

#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}
