/*
 * Turns a double into its shortest round-trip text: fixed notation with at least one fractional
 * digit in the middle range, trimmed exponent form at the extremes, and fixed words for NaN and
 * the infinities.
 */
#include "observability/float_text.hpp"

#include <charconv>
#include <cmath>

namespace zorv::observability {
namespace {

// Shortest round-trip digits in the given format; fixed notation of the
// smallest denormal needs about 330 characters.
std::string shortest(double v, std::chars_format format) {
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
    // When to_chars fails, the result is an empty string.
    return std::string(buf, ec == std::errc{} ? end : buf);
}

const char* special(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return nullptr;
}

}  // namespace


std::string debug_float(double v) {
    if (const char* s = special(v)) return s;
    double mag = std::fabs(v);
    // A zero of either sign always takes the fixed branch, so -0.0 comes out as "-0.0".
    if (v != 0 && (mag < 1e-4 || mag >= 1e16)) {
        // "1.5e+20" / "5e-05" -> "1.5e20" / "5e-5"
        std::string s = shortest(v, std::chars_format::scientific);
        size_t e = s.find('e');
        std::string out = s.substr(0, e + 1);
        size_t i = e + 1;
        if (s[i] == '-') out += '-';
        if (s[i] == '-' || s[i] == '+') ++i;
        while (i + 1 < s.size() && s[i] == '0') ++i;
        return out + s.substr(i);
    }
    std::string s = shortest(v, std::chars_format::fixed);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace zorv::observability
