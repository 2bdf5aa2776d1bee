// How the cache manager writes a value as JSON text and reads it back.
#pragma once

#include <string>
#include <string_view>
#include <cmath>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "cache/json_text.hpp"
#include "core/error.hpp"

namespace zorv::cache::codec {

template <class T>
Result<std::string> encode(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        auto r = encode_json_string(std::string_view(value));
        if (!r) return fail(Error::other("Serialization error: " + r.error()));
        return std::move(*r);
    } else {
        try {
            return nlohmann::json(value).dump();
        } catch (const nlohmann::json::exception& e) {
            return fail(Error::other(std::string("Serialization error: ") + e.what()));
        }
    }
}

template <class T>
Result<T> decode(std::string_view text) {
    if constexpr (std::is_same_v<T, std::string>) {
        auto r = decode_json_string(text);
        if (!r) return fail(Error::other("Deserialization error: " + r.error()));
        return std::move(*r);
    } else {
        try {
            auto json = nlohmann::json::parse(text);
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                // The library casts a float to the integer type, undefined
                // behaviour past its range.
                if (json.is_number_float()) {
                    double d = json.template get<double>();
                    if (!(d >= static_cast<double>(std::numeric_limits<T>::min()) &&
                          d < std::ldexp(1.0, std::numeric_limits<T>::digits) && d == std::trunc(d)))
                        return fail(Error::other("Deserialization error: " + json.dump() +
                                                 " is not a whole number in range"));
                }
            }
            return json.template get<T>();
        } catch (const nlohmann::json::exception& e) {
            return fail(Error::other(std::string("Deserialization error: ") + e.what()));
        }
    }
}

}  // namespace zorv::cache::codec
