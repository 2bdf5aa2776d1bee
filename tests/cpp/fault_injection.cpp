#include "fault_injection.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zorv::testing {
std::atomic<size_t> fail_from_bytes{SIZE_MAX};
}  // namespace zorv::testing

namespace {

std::atomic<const char*> watched_prefix{nullptr};
std::atomic<int> refusal{0}, opens_asked{0};

using OpenFn = int (*)(const char*, int, ...);
// The C library's (or a sanitizer's wrapper of it), looked up as the program
// starts; a raw system call until then.
const OpenFn real_open = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "open"));
const OpenFn real_open64 = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "open64"));

int open_or_refuse(OpenFn real, const char* path, int flags, va_list ap) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(ap, mode_t);
    if (const char* prefix = watched_prefix.load(); prefix && std::strncmp(path, prefix, std::strlen(prefix)) == 0) {
        opens_asked.fetch_add(1);
        if (const int error = refusal.load()) {
            errno = error;
            return -1;
        }
    }
    if (real) return real(path, flags, mode);
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

}  // namespace

// Under both names, whichever one _FILE_OFFSET_BITS makes a call use.
extern "C" int open_refusing(const char* path, int flags, ...) __asm__("open");
extern "C" int open64_refusing(const char* path, int flags, ...) __asm__("open64");

extern "C" int open_refusing(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = open_or_refuse(real_open, path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int open64_refusing(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = open_or_refuse(real_open64, path, flags, ap);
    va_end(ap);
    return fd;
}

namespace zorv::testing {

RefuseOpens::RefuseOpens(const char* prefix, int error) {
    opens_asked = 0;
    refusal = error;
    watched_prefix = prefix;
}
RefuseOpens::~RefuseOpens() {
    watched_prefix = nullptr;
    refusal = 0;
}
int RefuseOpens::asked() const { return opens_asked.load(); }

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
