// How the cache manager writes a value as JSON text and reads it back.
#pragma once

#include <string>
#include <string_view>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/json_text.hpp"
#include "core/error.hpp"

namespace zorv::cache::codec {

namespace detail {

template <class T>
struct Element {};
template <class T, class A>
struct Element<std::vector<T, A>> {
    using type = T;
};
template <class T>
struct Element<std::optional<T>> {
    using type = T;
};
template <class K, class V, class C, class A>
struct Element<std::map<K, V, C, A>> {
    using type = V;
};

// Whether every number in `j` that reads into an integer type of `T` is a
// whole number in that type's range: the library casts without checking,
// which wraps integers and is undefined behaviour for floats.
template <class T>
bool numbers_fit(const nlohmann::json& j) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        using L = std::numeric_limits<T>;
        if (j.is_number_unsigned()) return j.template get<uint64_t>() <= static_cast<uint64_t>(L::max());
        if (j.is_number_integer()) {
            const int64_t v = j.template get<int64_t>();
            return v >= static_cast<int64_t>(L::min()) && (v < 0 || static_cast<uint64_t>(v) <= L::max());
        }
        if (j.is_number_float()) {
            const double d = j.template get<double>();
            return d >= static_cast<double>(L::min()) && d < std::ldexp(1.0, L::digits) && d == std::trunc(d);
        }
        return true;  // not a number: the library reports the type
    } else if constexpr (requires { typename Element<T>::type; }) {
        using E = typename Element<T>::type;
        if (j.is_array()) {
            for (const auto& e : j)
                if (!numbers_fit<E>(e)) return false;
        } else if (j.is_object()) {
            for (const auto& e : j)
                if (!numbers_fit<E>(e)) return false;
        } else if (!j.is_null()) {
            return numbers_fit<E>(j);
        }
        return true;
    } else {
        return true;
    }
}

}  // namespace detail

template <class T>
Result<std::string> encode(const T& value) {
    if constexpr (std::is_same_v<T, ValidUtf8>) {
        return encode_valid_json_string(value.text);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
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

// A type may read itself from the stored text: a static
// `from_json_text(std::string_view) -> std::expected<T, std::string>`, the
// error being the JSON reader's text.
template <class T>
Result<T> decode(std::string_view text) {
    if constexpr (requires { { T::from_json_text(text) } -> std::same_as<std::expected<T, std::string>>; }) {
        auto r = T::from_json_text(text);
        if (!r) return fail(Error::other("Deserialization error: " + r.error()));
        return std::move(*r);
    } else if constexpr (std::is_same_v<T, std::string>) {
        auto r = decode_json_string(text);
        if (!r) return fail(Error::other("Deserialization error: " + r.error()));
        return std::move(*r);
    } else {
        try {
            auto json = nlohmann::json::parse(text);
            if (!detail::numbers_fit<T>(json))
                return fail(Error::other("Deserialization error: " + json.dump() + " is not a whole number in range"));
            return json.template get<T>();
        } catch (const nlohmann::json::exception& e) {
            return fail(Error::other(std::string("Deserialization error: ") + e.what()));
        }
    }
}

}  // namespace zorv::cache::codec
