// Random (version 4) UUIDs in hyphenated lower-case text.
#pragma once

#include <string>

namespace zorv {

// 36 characters, e.g. "0b5c9a1e-7f3d-4c2a-9e61-2d8f4b7a6c10". Drawn from a
// per-thread generator of its own, so seeded test draws elsewhere stay put.
std::string uuid_v4();

}  // namespace zorv
