// Refusing system calls for the rest of a process, as an older kernel or a
// container's seccomp profile does, to take a code path's fallbacks.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorv::testing {

// One refused call: system call `nr` fails with `error`, only where the low
// half of its argument `arg` (when 0 or more) has any bit of `any_bit` set,
// or equals `equals` when `any_bit` is 0.
struct Refusal {
    long nr;
    int error;
    int arg = -1;
    uint32_t any_bit = 0;
    uint32_t equals = 0;
};

// For the calling thread and the threads and children it starts from now on
// (in a forked child: the rest of that process), or with `all_threads` for
// the threads already running too. False when the filter could not be
// installed.
inline bool refuse(const std::vector<Refusal>& refusals, bool all_threads = false) {
    constexpr uint32_t arch_at = offsetof(seccomp_data, arch), nr_at = offsetof(seccomp_data, nr);
    std::vector<sock_filter> p{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch_at),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    for (const Refusal& r : refusals) {
        // Each rule: load nr, skip the rule unless it matches, then the
        // argument test, then the refusal.
        const uint8_t rest = r.arg < 0 ? 1 : 3;
        p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr_at));
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, rest));
        if (r.arg >= 0) {
            p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                 static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * r.arg)));
            if (r.any_bit) p.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, r.any_bit, 0, 1));
            else p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, r.equals, 0, 1));
        }
        p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(r.error) & 0xFFFF)));
    }
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(p.size()), p.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, all_threads ? SECCOMP_FILTER_FLAG_TSYNC : 0, &prog) == 0;
}

}  // namespace zorv::testing
