#include "fault_injection.hpp"

#include <cstdlib>
#include <new>

namespace zorv::testing {
std::atomic<size_t> fail_from_bytes{SIZE_MAX};
}  // namespace zorv::testing

using zorv::testing::fail_from_bytes;

void* operator new(size_t n) {
    if (n >= fail_from_bytes.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
// The nothrow forms too: the deletes below free what any of them gave, and a
// library (simdjson) allocating with nothrow new[] must not meet a mismatch.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    if (n >= fail_from_bytes.load(std::memory_order_relaxed)) return nullptr;
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
