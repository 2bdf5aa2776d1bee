// Shortest round-trip texts of 64-bit floats in the two forms the
// observability texts use.
#pragma once

#include <string>

namespace zorv::observability {


// At least one digit after the point (1.0, 0.25, -0.0); exponent form for a
// non-zero magnitude below 1e-4 or from 1e16 on (5e-5, 1e16, 1.5e20); NaN,
// inf, -inf.
std::string debug_float(double v);

}  // namespace zorv::observability
