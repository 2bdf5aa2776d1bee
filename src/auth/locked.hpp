// A value with the read-write lock that guards it.
#pragma once

#include <shared_mutex>

namespace zorv::auth {

template <class T>
struct Locked {
    mutable std::shared_mutex lock;
    T value;
};

}  // namespace zorv::auth
