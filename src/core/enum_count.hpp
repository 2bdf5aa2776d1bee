// Ties a hand-kept count to its enumeration, so that a variant added without
// raising the count (or the reverse) stops the build.
#pragma once

#include <cstddef>
#include <string_view>

namespace zorv {
namespace enum_detail {

// The compiler's name of this instance spells a named value as
// "E::Variant" and any other value as a cast, "(E)9".
template <auto V>
consteval bool is_enumerator() {
    std::string_view name = __PRETTY_FUNCTION__;
    size_t eq = name.rfind("= ");
    return eq != std::string_view::npos && eq + 2 < name.size() && name[eq + 2] != '(';
}

}  // namespace enum_detail

// True when E, numbered from 0 without gaps, has exactly N enumerators.
template <class E, size_t N>
inline constexpr bool enumerator_count_is = N > 0 && enum_detail::is_enumerator<static_cast<E>(N - 1)>() &&
                                            !enum_detail::is_enumerator<static_cast<E>(N)>();

}  // namespace zorv
