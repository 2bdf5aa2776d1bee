// The in-process cache backend: per-entry expiry decided on read.
#pragma once

#include "cache/cache.hpp"

namespace zorv::cache {

// Defined with the backend; `make_memory_cache()` gives a new empty cache.
CacheHandle make_memory_cache();

}  // namespace zorv::cache
