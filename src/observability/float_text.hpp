// Shortest round-trip texts of 64-bit floats in the two forms the
// observability texts use.
#pragma once

#include <string>

namespace zorv::observability {

// Plain positional notation, never an exponent: 3 (no decimal point for an
// integral value), 0.1, 0.0000001, 1 followed by 21 zeros for 1e21, -0,
// NaN, inf, -inf.
std::string plain_float(double v);

// At least one digit after the point (1.0, 0.25, -0.0); exponent form for a
// non-zero magnitude below 1e-4 or from 1e16 on (5e-5, 1e16, 1.5e20); NaN,
// inf, -inf.
std::string debug_float(double v);

}  // namespace zorv::observability
