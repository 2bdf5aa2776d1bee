// Invariant checks for debug and sanitizer builds (which define
// _GLIBCXX_ASSERTIONS); nothing in a release build. A broken invariant
// says where and aborts.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zorv::detail {
[[noreturn, gnu::cold, gnu::noinline]] inline void invariant_failed(const char* what, const char* file,
                                                                   int line) noexcept {
    std::fprintf(stderr, "zorv: invariant broken at %s:%d: %s\n", file, line, what);
    std::abort();
}
}  // namespace zorv::detail

#if !defined(NDEBUG) || defined(_GLIBCXX_ASSERTIONS)
#define ZORV_CHECKS 1
#define ZORV_INVARIANT(cond) \
    ((cond) ? static_cast<void>(0) : ::zorv::detail::invariant_failed(#cond, __FILE__, __LINE__))
#else
#define ZORV_CHECKS 0
#define ZORV_INVARIANT(cond) static_cast<void>(sizeof(cond))
#endif
