// Faults on demand for the tests: memory running out, and a file size limit
// that cuts writes short as a full disk would.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zorv::testing {

// While set, an allocation of at least this many bytes fails (the test
// binary's own operator new, in fault_injection.cpp).
extern std::atomic<size_t> fail_from_bytes;

struct FailAllocations {
    explicit FailAllocations(size_t from) { fail_from_bytes = from; }
    ~FailAllocations() { fail_from_bytes = SIZE_MAX; }
    FailAllocations(const FailAllocations&) = delete;
    FailAllocations& operator=(const FailAllocations&) = delete;
};

// While it lives, the test binary's own open() refuses every path under
// `prefix` with `error` (0: opens it), counting the opens asked for there.
class RefuseOpens {
public:
    RefuseOpens(const char* prefix, int error);
    ~RefuseOpens();
    RefuseOpens(const RefuseOpens&) = delete;
    RefuseOpens& operator=(const RefuseOpens&) = delete;
    int asked() const;
};

// The process's file size limit: a write reaching it stops there, the next
// one fails with EFBIG (SIGXFSZ ignored meanwhile).
struct FileSizeLimit {
    explicit FileSizeLimit(uint64_t bytes) {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &old_action);
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit r = old;
        r.rlim_cur = bytes;
        ok = ::setrlimit(RLIMIT_FSIZE, &r) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::sigaction(SIGXFSZ, &old_action, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool ok = false;
    rlimit old{};
    struct sigaction old_action{};
};

}  // namespace zorv::testing
