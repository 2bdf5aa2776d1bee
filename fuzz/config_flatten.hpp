// A configuration reader gives an error or a map, never a crash or a hang;
// from UTF-8 text it stores only UTF-8 keys and values, and it reads the same
// text the same way twice.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "config/config.hpp"
#include "fuzz_check.hpp"

inline std::map<std::string, std::string> sorted_entries(const zorv::Config& c) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : c.entries()) out.emplace(k, v);
    return out;
}

template <class Flatten>
int check_flatten(const uint8_t* data, size_t size, Flatten flatten) {
    std::string_view text = as_text(data, size);
    zorv::Config first, second;
    auto r = flatten(text, first);
    if (!r) {
        FUZZ_CHECK(!r.error().empty());
        return 0;
    }
    if (zorv::text::valid_utf8(text)) {
        for (const auto& [k, v] : first.entries()) {
            FUZZ_CHECK(zorv::text::valid_utf8(k));
            FUZZ_CHECK(zorv::text::valid_utf8(v));
        }
    }
    FUZZ_CHECK(flatten(text, second).has_value());
    FUZZ_CHECK(sorted_entries(first) == sorted_entries(second));
    return 0;
}
