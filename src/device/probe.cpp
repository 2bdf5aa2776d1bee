#include "device/probe.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "core/facade.hpp"
#include "core/fork.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"

namespace zorv::device {

namespace {

using namespace std::chrono;

constexpr size_t kMaxFileBytes = 16u << 20;    // far above any real /proc or sysfs file
constexpr size_t kMaxOutputBytes = 4u << 20;    // far above any real GPU listing
// How long the output is still read once the GPU tool itself has ended.
constexpr milliseconds kOutputGrace{200};
// How long the exit waits for a tool that is being started.
constexpr milliseconds kStartBound{500};
// Far above any real machine; a listing past it is not to be believed whole.
constexpr uint64_t kMaxGpus = 1024;
// The probe reports as part of the controller.
constexpr std::string_view kProbeLogTarget = "zorv::device::controller";

// The whole file as UTF-8 text; the errno on failure (EILSEQ for bad UTF-8,
// EFBIG past the size cap).
std::expected<std::string, int> read_text(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return std::unexpected(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > kMaxFileBytes) {
            ::close(fd);
            return std::unexpected(EFBIG);
        }
    }
    ::close(fd);
    if (!text::valid_utf8(out)) return std::unexpected(EILSEQ);
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Entry names of a directory in the order the system yields them.
std::optional<std::vector<std::string>> list_dir(const std::filesystem::path& p) {
    DIR* d = ::opendir(p.c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

// A capacity must be a finite, non-negative number.
std::optional<double> capacity(std::optional<double> v) {
    if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
    return v;
}

std::string find_on_path(const std::string& prog, std::optional<std::string_view> path) {
    if (prog.find('/') != std::string::npos) return prog;
    std::string_view rest = path ? *path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string cand = std::string(dir.empty() ? "." : dir) + "/" + prog;
        struct stat st {};
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

std::optional<uint64_t> parse_whole(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_real(std::string_view s) {
    std::string_view body = s;
    bool plus = !body.empty() && body.front() == '+';
    if (plus) body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || (plus && body.front() == '-') || body.find('(') != std::string_view::npos)
        return std::nullopt;
    std::string_view digits = body.front() == '-' ? body.substr(1) : body;
    if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
    return v;
}

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        unsigned char b = byte(i);
        if (b < 0x80) { out.push_back(static_cast<char>(b)); ++i; continue; }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b >= 0xE0 && b <= 0xEF) { len = 3; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
        else if (b >= 0xF0 && b <= 0xF4) { len = 4; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
        if (len == 0) { out += kReplacement; ++i; continue; }
        size_t k = 1;
        for (; k < len && i + k < s.size(); ++k) {
            unsigned char c = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
        }
        if (k == len) out.append(s.substr(i, len));
        else out += kReplacement;  // the maximal invalid prefix becomes one replacement
        i += k;
    }
    return out;
}

namespace {

// What the child needs between clone and exec.
struct Launch {
    const char* exe;
    char* const* argv;
    char* const* envp;
    int out;          // the pipe's write end: the tool's standard output
    pid_t parent;     // this process
    int error = 0;    // why the tool could not be started; set by the child
};

// rt_sigaction's own record: the handler comes first on the architectures we
// build for; the rest is left zero (no flags, an empty mask) or unread.
struct RawSigaction {
    void (*handler)(int);
    unsigned long rest[3];
};
constexpr long kSigsetBytes = (NSIG - 1) / 8;

// The child between clone and exec. It runs in this process's memory (its
// own descriptors and signal dispositions, though) while the thread that
// started it waits, so it makes raw system calls only: no library state, no
// sanitizer bookkeeping, nothing that a lock held elsewhere could stop.
// errno is the waiting thread's.
#define ZORV_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

ZORV_CHILD_CODE int launch_failed(Launch* l) noexcept {
    l->error = errno ? errno : EINVAL;
    ::syscall(SYS_exit_group, 127);
    return 127;
}

ZORV_CHILD_CODE int launch_child(void* arg) noexcept {
    auto* l = static_cast<Launch*>(arg);
    // Every signal came blocked. Handlers of this process must never run
    // here; SIGPIPE and SIGCHLD go back to their defaults, so that the tool
    // and its own children behave as they would started from a shell.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        RawSigaction old{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, kSigsetBytes) != 0) continue;
        if (old.handler == SIG_DFL || (old.handler == SIG_IGN && sig != SIGPIPE && sig != SIGCHLD)) continue;
        RawSigaction dfl{};
        dfl.handler = SIG_DFL;
        ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kSigsetBytes);
    }
    // Its own process group, so that whatever it starts goes with it.
    if (::syscall(SYS_setpgid, 0, 0) != 0) return launch_failed(l);
    // Dies with the thread that started it (it waits for the tool until it
    // has reaped it, so that is this process ending); a parent gone already
    // is seen right after.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return launch_failed(l);
    if (::syscall(SYS_getppid) != l->parent) ::syscall(SYS_exit_group, 127);
    // stdin and stderr on /dev/null, stdout the pipe; both copied above 2
    // first, as either may have been given a standard descriptor's number.
    int null = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC));
    if (null < 0) return launch_failed(l);
    int null_hi = static_cast<int>(::syscall(SYS_fcntl, null, F_DUPFD_CLOEXEC, 3));
    int out_hi = static_cast<int>(::syscall(SYS_fcntl, l->out, F_DUPFD_CLOEXEC, 3));
    if (null_hi < 0 || out_hi < 0) return launch_failed(l);
    if (::syscall(SYS_dup3, null_hi, 0, 0) < 0 || ::syscall(SYS_dup3, out_hi, 1, 0) < 0 ||
        ::syscall(SYS_dup3, null_hi, 2, 0) < 0)
        return launch_failed(l);
    uint64_t none = 0;
    static_assert(sizeof none >= kSigsetBytes);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSigsetBytes);
    ::syscall(SYS_execve, l->exe, l->argv, l->envp);
    return launch_failed(l);
}

#undef ZORV_CHILD_CODE

struct Spawned {
    pid_t pid;
    int pidfd;  // -1 where the kernel or the sandbox gives none
};

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone. ThreadSanitizer's stand-in takes every clone for a
// fork and does its after-fork bookkeeping in the child, which here shares
// this process's memory: it would rewrite the parent's own records.
CloneFn libc_clone() {
#if defined(__SANITIZE_THREAD__)
    static const CloneFn real = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        return libc ? reinterpret_cast<CloneFn>(::dlsym(libc, "clone")) : nullptr;
    }();
    if (real) return real;
#endif
    return &::clone;
}

std::atomic<bool> g_ignore_clone_pidfd{false};

// Whether a failed pidfd call leaves the pidfd way unavailable. A kernel too
// old or a sandbox's filter refuses the call, and a filter may answer with
// any error: every error counts but `answer`, the one by which the call tells
// its own result (ECHILD from waitid: reaped by someone else; ESRCH from a
// signal: ended). A clone has no such answer.
bool refused(int error, int answer) { return error != answer; }

// waitid for one exited child: through its pidfd while the kernel and the
// sandbox allow (waitid takes a pidfd from Linux 5.4 on; `by_pidfd` turns
// false for good once refused), else by its pid. `how` adds WNOHANG |
// WNOWAIT to only look, or nothing to reap (taken up again after a signal;
// a look is never interrupted, so its EINTR is a refusal like any other).
int wait_child(pid_t pid, int pidfd, bool& by_pidfd, int how, siginfo_t& info) {
    auto ask = [&](idtype_t type, id_t id) {
        int rc;
        do {
            info = {};
            rc = ::waitid(type, id, &info, WEXITED | how);
        } while (rc < 0 && errno == EINTR && !(how & WNOHANG));
        return rc;
    };
    if (pidfd >= 0 && by_pidfd) {
        int rc = ask(P_PIDFD, static_cast<id_t>(pidfd));
        if (rc == 0 || !refused(errno, ECHILD)) return rc;
        by_pidfd = false;
    }
    return ask(P_PID, static_cast<id_t>(pid));
}

// Starts the tool, with a pidfd for it from the same system call where the
// kernel gives one: a pid learnt first and opened after could already name
// another process (the tool may end and be reaped by someone else at once).
// A kernel before 5.2 ignores the flag and leaves the pidfd at -1; a
// sandbox may refuse it: then the tool is started without. Like vfork,
// this thread waits until the tool has exec'd.
std::optional<Spawned> spawn(const char* exe, char* const* argv, char* const* envp, int out) {
    constexpr size_t kStack = 64u << 10;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return std::nullopt;
    Launch l{exe, argv, envp, out, ::getpid()};
    // Blocked until the child has reset its dispositions: a signal caught
    // in between would run one of our handlers in the child.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    int pidfd = -1;
    int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
    bool with_pidfd = !g_ignore_clone_pidfd.load(std::memory_order_relaxed);
    pid_t pid = libc_clone()(launch_child, static_cast<char*>(stack) + kStack, flags | (with_pidfd ? CLONE_PIDFD : 0),
                             &l, &pidfd);
    // Again without, whatever the error: one that the plain clone gives as
    // well (EAGAIN, ENOMEM) only costs one more failed call.
    if (pid < 0 && with_pidfd) {
        pidfd = -1;
        pid = libc_clone()(launch_child, static_cast<char*>(stack) + kStack, flags, &l, &pidfd);
    }
    int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, kStack);
    if (pid < 0) {
        errno = error;
        return std::nullopt;
    }
    if (l.error == 0) return Spawned{pid, pidfd};
    // It could not exec and has exited: reap it, unless someone did. A look
    // first, as for a run's end: it finds a refused pidfd wait, which a
    // blocking wait could take for a signal and retry for ever (EINTR).
    siginfo_t info;
    bool by_pidfd = true;
    if (wait_child(pid, pidfd, by_pidfd, WNOHANG | WNOWAIT, info) == 0) wait_child(pid, pidfd, by_pidfd, 0, info);
    if (pidfd >= 0) ::close(pidfd);
    return std::nullopt;
}

// pidfd_send_signal's flag for the process group that the pidfd's process
// leads (Linux 6.9). glibc 2.36 declares pidfd_send_signal without C
// linkage: called through syscall.
constexpr unsigned kSignalProcessGroup = 1u << 2;

int signal_pidfd(int pidfd, int sig, unsigned flags) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

// Whether the tool is unreaped (Running or Exited) or Gone: reaped by
// someone else, or past asking. `by_pidfd` as for wait_child.
bool unreaped(pid_t pid, int pidfd, bool& by_pidfd, bool* running = nullptr) {
    siginfo_t info;
    if (wait_child(pid, pidfd, by_pidfd, WNOHANG | WNOWAIT, info) < 0) return false;
    if (running) *running = info.si_pid == 0;
    return true;
}

// Kills the tool's process group, then the tool, should it have left the
// group. Through the pidfd the group is reached even once the tool has been
// reaped, and a group that took its number over never is; by number only
// while the tool is unreaped (`ours`): until then its pid, and with it the
// group's id, cannot pass to anyone else.
void kill_tool(pid_t pid, int pidfd, bool ours) noexcept {
    auto by_pidfd = [&](unsigned flags) {  // an ended group counts
        return pidfd >= 0 && (signal_pidfd(pidfd, SIGKILL, flags) == 0 || !refused(errno, ESRCH));
    };
    if (!by_pidfd(kSignalProcessGroup) && ours) ::kill(-pid, SIGKILL);
    if (!by_pidfd(0) && ours) ::kill(pid, SIGKILL);
}

// The tools that runs of this process have running, for its exit
// (end_tools_at_exit). A thread may be forked away, or stopped for good at
// exit, anywhere in a run: no lock, only slots taken and handed back by
// compare-and-swap, in a list that only grows (to the most runs there ever
// were at once). A slot carries the fork generation of the process that
// took it: one inherited across a fork is free to take again and is never
// signalled by the child, which did not start that tool.
class ToolSlot {
public:
    // Taken before the tool starts, so that the exit waits for a start under
    // way; Live once it has; Killing while the exit signals it, when its run
    // must not reap it (nor close its pidfd).
    enum State : uint64_t { Free, Starting, Live, Killing };

    static ToolSlot* take() noexcept {
        const uint64_t gen = fork_generation();
        for (ToolSlot* s = head_.load(); s; s = s->next_) {
            uint64_t w = s->word_.load();
            if ((state(w) == Free || generation(w) != gen) && s->word_.compare_exchange_strong(w, pack(gen, Starting)))
                return s;
        }
        auto* s = new (std::nothrow) ToolSlot;
        if (!s) return nullptr;
        s->word_.store(pack(gen, Starting));
        s->next_ = head_.load();
        while (!head_.compare_exchange_weak(s->next_, s)) {
        }
        return s;
    }

    void publish(pid_t pid, int pidfd) noexcept {
        pid_ = pid;
        pidfd_ = pidfd;
        word_.store(pack(fork_generation(), Live));
    }

    // Hands the slot back; once it returns, the exit no longer signals the
    // tool, which its run may reap. An exit signalling it meanwhile makes
    // a few system calls: waited out.
    void give_back() noexcept {
        const uint64_t gen = fork_generation();
        for (;;) {
            uint64_t w = word_.load();
            if (state(w) != Killing && word_.compare_exchange_weak(w, pack(gen, Free))) return;
            if (state(w) == Killing) ::sched_yield();
        }
    }

    // Kills the group of every tool of this process, and starts none from
    // now on. A start under way is waited for, up to `bound`.
    static void end_all(std::chrono::nanoseconds bound) noexcept {
        const uint64_t gen = fork_generation();
        exiting_.store(gen);
        const auto until = steady_clock::now() + bound;
        for (ToolSlot* s = head_.load(); s; s = s->next_) {
            uint64_t w = s->word_.load();
            while (generation(w) == gen && state(w) == Starting && steady_clock::now() < until) {
                ::sched_yield();
                w = s->word_.load();
            }
            if (generation(w) != gen || state(w) != Live || !s->word_.compare_exchange_strong(w, pack(gen, Killing)))
                continue;
            bool by_pidfd = true;
            kill_tool(s->pid_, s->pidfd_, unreaped(s->pid_, s->pidfd_, by_pidfd));
            s->word_.store(pack(gen, Live));
        }
    }

    // Whether this process's exit has ended its tools.
    static bool exiting() noexcept { return exiting_.load() == fork_generation(); }

private:
    static constexpr uint64_t pack(uint64_t gen, State st) { return gen << 2 | st; }
    static State state(uint64_t w) { return static_cast<State>(w & 3); }
    static uint64_t generation(uint64_t w) { return w >> 2; }

    static inline std::atomic<ToolSlot*> head_{nullptr};
    // The generation of the process whose exit began; none at first.
    static inline std::atomic<uint64_t> exiting_{~uint64_t{0}};

    std::atomic<uint64_t> word_{0};
    pid_t pid_ = 0;
    int pidfd_ = -1;
    ToolSlot* next_ = nullptr;
};

// The tool of one run. Every way out of the run (finished, timed out,
// abandoned, interrupted, out of memory) ends here: the tool and its process
// group are killed and the tool is reaped, so nothing it started outlives
// the call.
//
// Someone else may reap the tool first: the kernel when SIGCHLD is ignored,
// a SIGCHLD handler of the caller's that waits for any child. Its pid may
// then pass to another process at once. Through a pidfd the tool, and its
// group where the kernel can (6.9), are reached whoever reaped it, and
// never a process that took its number over. Where the kernel or the
// sandbox refuses a pidfd call, the tool and its group are signalled by
// number, and only while the tool is unreaped: until then its pid, and with
// it the group's id, cannot pass to anyone else.
class Child {
public:
    enum State { Running, Exited, Gone };

    // `slot` was taken for it before it started: the exit reaches it from now on.
    Child(Spawned s, ToolSlot* slot) : pid_(s.pid), pidfd_(s.pidfd), slot_(slot) { slot_->publish(pid_, pidfd_); }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Readable once the tool has ended, reaped or not; -1 when there is no
    // pidfd: then only state() tells.
    int pidfd() const { return pidfd_; }

    // Running; Exited (unreaped); Gone: reaped by someone else, or past
    // asking (then it is never signalled by number).
    State state() {
        bool running = false;
        if (!unreaped(pid_, pidfd_, wait_by_pidfd_, &running)) return Gone;
        return running ? Running : Exited;
    }

    // Kills what is left of the group and the tool, then reaps the tool; its
    // exit status (CommandRun::exit_status).
    int end() noexcept {
        if (ended_) return status_;
        ended_ = true;
        // From here on only this run signals, reaps and closes.
        slot_->give_back();
        const bool ours = state() != Gone;
        kill_tool(pid_, pidfd_, ours);
        if (ours) reap();
        if (pidfd_ >= 0) ::close(pidfd_);
        pidfd_ = -1;
        return status_;
    }

private:
    void reap() {
        siginfo_t info;
        if (wait_child(pid_, pidfd_, wait_by_pidfd_, 0, info) == 0 && info.si_pid != 0)
            status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    }

    pid_t pid_;
    int pidfd_;
    ToolSlot* slot_;
    bool wait_by_pidfd_ = true;
    bool ended_ = false;
    int status_ = -1;
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// What the pipe holds now, appended to `out` up to `cap` bytes in all;
// false past the cap.
bool drain(int fd, std::string& out, size_t cap) {
    int ready = 0;
    if (::ioctl(fd, FIONREAD, &ready) != 0) return true;
    char buf[16384];
    for (size_t left = static_cast<size_t>(ready); left > 0;) {
        ssize_t got = ::read(fd, buf, std::min(left, sizeof buf));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
        if (out.size() > cap) return false;
        left -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

void ignore_clone_pidfd_for_test(bool ignore) { g_ignore_clone_pidfd.store(ignore, std::memory_order_relaxed); }

void end_tools_at_exit() noexcept { ToolSlot::end_all(kStartBound); }

CommandRun run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                       const Environment* env) {
    CommandRun run;
    if (argv.empty()) return run;
    Environment captured;
    if (!env) env = &(captured = Environment::capture());
    std::string exe = find_on_path(argv[0], env->get("PATH"));
    if (exe.empty()) return run;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Asked once before anything starts: a stopped call starts nothing.
    if (interrupt::requested()) {
        run.outcome = CommandRun::Interrupted;
        return run;
    }

    // Once the exit has ended this process's tools, none starts.
    if (ToolSlot::exiting()) return run;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    Fd out{fds[0]};
    std::vector<char*> envp = env->envp();
    ToolSlot* slot = ToolSlot::take();
    auto spawned = slot ? spawn(exe.c_str(), args.data(), envp.data(), fds[1]) : std::nullopt;
    ::close(fds[1]);
    if (!spawned) {
        if (slot) slot->give_back();
        return run;
    }
    Child child(*spawned, slot);

    // Every wait below sleeps in poll until the output or the tool's end is
    // ready, the next interrupt check is due, or time is up. Without a
    // pidfd to watch, the tool's end is asked for at each wake-up.
    auto deadline = steady_clock::now() + limit;
    auto next_check = steady_clock::now() + interrupt::kCheckEvery;
    std::optional<steady_clock::time_point> grace_end;  // set once the tool has ended
    bool watch_pidfd = child.pidfd() >= 0;
    bool eof = false;
    CommandRun::Outcome outcome = CommandRun::TimedOut;
    char buf[16384];
    for (;;) {
        // The exit killed the tool, or began as it started: stopped.
        if (ToolSlot::exiting()) break;
        if (!grace_end && !watch_pidfd && child.state() != Child::Running)
            grace_end = steady_clock::now() + kOutputGrace;
        auto at = steady_clock::now();
        if (at >= next_check) {
            if (interrupt::requested()) {
                outcome = CommandRun::Interrupted;
                break;
            }
            // The check may have waited long (for the interpreter lock):
            // the output gets a whole interval before the next one.
            at = steady_clock::now();
            next_check = at + interrupt::kCheckEvery;
        }
        if (eof && grace_end) {
            outcome = CommandRun::Exited;
            break;
        }
        // Once the tool has ended, its output is read for a short grace;
        // whatever still holds it open then is abandoned (and killed).
        // What the tool wrote is in the pipe by then and is read whole,
        // however late this thread got back to it.
        auto end = grace_end ? std::min(*grace_end, deadline) : deadline;
        if (at >= end) {
            if (grace_end && drain(out.fd, run.output, kMaxOutputBytes)) outcome = CommandRun::Exited;
            break;
        }
        pollfd p[2];
        nfds_t n = 0;
        pollfd* output = eof ? nullptr : &(p[n++] = {out.fd, POLLIN, 0});
        pollfd* ended = grace_end || !watch_pidfd ? nullptr : &(p[n++] = {child.pidfd(), POLLIN, 0});
        auto wait_ms = duration_cast<milliseconds>(std::min(end, next_check) - at + microseconds(999)).count();
        int ready = ::poll(p, n, static_cast<int>(wait_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A pidfd stays readable once its process has ended, reaped or not:
        // it is watched no longer, and the end it tells is confirmed by
        // asking (the top of the loop). It may be readable while its process
        // still runs: a kernel that cannot poll pidfds, a tracer holding the
        // exit back.
        if (ended && ended->revents) watch_pidfd = false;
        if (!output || !output->revents) continue;
        ssize_t got = ::read(out.fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            eof = true;
            continue;
        }
        run.output.append(buf, static_cast<size_t>(got));
        if (run.output.size() > kMaxOutputBytes) break;
    }
    int status = child.end();
    run.outcome = outcome;
    if (outcome != CommandRun::Exited) {
        run.output.clear();
        return run;
    }
    run.exit_status = status;
    return run;
}

Result<> probe_cpu(const ProbeEnv& env, std::vector<ProbedDevice>& out) {
    auto text = read_text(env.root / "proc/cpuinfo");
    if (!text) return fail(Error(ErrorKind::DeviceError, "Failed to read cpuinfo: " + os_error_text(text.error())));
    uint64_t threads = 0, cores = 0;
    for (std::string_view line : lines_of(*text)) {
        if (line.starts_with("processor\t")) ++threads;
        else if (line.starts_with("cpu cores\t")) {
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view v = line.substr(colon + 1);
            v = v.substr(0, v.find(':'));
            if (auto n = parse_whole(trim(v))) cores = *n;
        }
    }
    if (threads == 0) return {};
    Device d("CPU-" + std::to_string(cores) + "-cores-" + std::to_string(threads) + "-threads", DeviceType::CPU);
    d.capabilities.compute_units = cores;
    d.capabilities.memory_gb = 0.0;
    d.hardware_key = "CPU:/proc/cpuinfo";
    out.push_back({std::move(d), "System Hardware"});
    return {};
}

Result<> probe_gpu(const ProbeEnv& env, std::chrono::milliseconds limit, std::vector<ProbedDevice>& out,
                   const Environment* tool_env) {
    if (!env.run) return {};
    CommandRun r = env.run({"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader"}, limit, tool_env);
    // The caller gave up: nothing of this probe is to be registered.
    if (r.outcome == CommandRun::Interrupted) return fail(Error(ErrorKind::DeviceError, "GPU query interrupted"));
    // A tool that was stopped may have written anything. The exit status is
    // not consulted: it is lost when someone else reaps the tool, and the
    // same output must give the same devices whoever reaped it (a failing
    // tool's error text has no lines of a name and a memory size).
    if (r.outcome != CommandRun::Exited) return {};
    std::string text = utf8_lossy(r.output);
    uint64_t number = 0;
    size_t added = 0;
    for (std::string_view line : lines_of(text)) {
        ++number;
        std::vector<std::string_view> fields;
        size_t start = 0;
        for (;;) {
            size_t c = line.find(',', start);
            fields.push_back(line.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
            if (c == std::string_view::npos) break;
            start = c + 1;
        }
        if (fields.size() < 2) continue;
        if (added == kMaxGpus) {
            facade::warn(kProbeLogTarget, "nvidia-smi listed more than {} GPUs; only the first {} are registered",
                         kMaxGpus, kMaxGpus);
            return {};
        }
        ++added;
        std::string name(trim(fields[0]));
        std::string mem(trim(fields[1]));
        for (size_t p; (p = mem.find(" MiB")) != std::string::npos;) mem.erase(p, 4);
        double memory_gb = 0.0;
        if (auto v = capacity(parse_real(mem))) memory_gb = *v / 1024.0;
        Device d("GPU-" + std::to_string(number) + "-" + name, DeviceType::GPU);
        d.capabilities.compute_units = 1000;
        d.capabilities.memory_gb = memory_gb;
        d.hardware_key = "GPU:" + d.name;
        out.push_back({std::move(d), "NVIDIA GPU"});
    }
    return {};
}

void probe_memory(const ProbeEnv& env, std::vector<ProbedDevice>& out) {
    auto text = read_text(env.root / "proc/meminfo");
    if (!text) return;
    for (std::string_view line : lines_of(*text)) {
        if (!line.starts_with("MemTotal:")) continue;
        // The second word, words split at white space.
        std::string_view rest = line;
        std::string_view words[2];
        for (int w = 0; w < 2; ++w) {
            while (!rest.empty() && is_space(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
            size_t end = 0;
            while (end < rest.size() && !is_space(static_cast<unsigned char>(rest[end]))) ++end;
            words[w] = rest.substr(0, end);
            rest.remove_prefix(end);
        }
        auto kb = capacity(parse_real(words[1]));
        if (!kb) continue;
        double gb = *kb / 1048576.0;
        double rounded = std::round(gb);
        uint64_t shown = rounded >= 4294967295.0 ? 4294967295u : static_cast<uint64_t>(rounded);
        Device d("Memory-" + std::to_string(shown) + "GB-total", DeviceType::Memory);
        d.capabilities.memory_gb = gb;
        d.capabilities.bandwidth_gbps = 25.6;
        d.hardware_key = "Memory:/proc/meminfo";
        out.push_back({std::move(d), "System Memory"});
        return;
    }
}

void probe_storage(const ProbeEnv& env, std::vector<ProbedDevice>& out) {
    auto names = list_dir(env.root / "sys/block");
    if (!names) return;
    uint64_t number = 0;
    for (const std::string& raw : *names) {
        ++number;
        std::string name = utf8_lossy(raw);
        if (name.starts_with("loop") || name.starts_with("ram")) continue;
        auto text = read_text(env.root / "sys/block" / raw / "size");
        if (!text) continue;
        auto sectors = parse_whole(trim(*text));
        // A size whose byte count does not fit 64 bits is no real disk.
        if (!sectors || *sectors > std::numeric_limits<uint64_t>::max() / 512) continue;
        Device d("Storage-" + std::to_string(number) + "-" + name, DeviceType::Storage);
        d.capabilities.storage_gb = static_cast<double>(*sectors * 512) / 1073741824.0;
        d.capabilities.bandwidth_gbps = 6.0;
        d.hardware_key = "Storage:/sys/block/" + name;
        out.push_back({std::move(d), "System Storage"});
    }
}

void probe_network(const ProbeEnv& env, std::vector<ProbedDevice>& out) {
    auto names = list_dir(env.root / "sys/class/net");
    if (!names) return;
    uint64_t number = 0;
    for (const std::string& raw : *names) {
        ++number;
        std::string name = utf8_lossy(raw);
        if (name == "lo") continue;
        auto text = read_text(env.root / "sys/class/net" / raw / "speed");
        if (!text) continue;
        auto speed = parse_real(trim(*text));
        if (!speed) continue;
        Device d("Network-" + std::to_string(number) + "-" + name, DeviceType::Network);
        // The kernel reports -1 for a link of unknown speed: no bandwidth then.
        if (auto mbit = capacity(speed)) d.capabilities.bandwidth_gbps = *mbit / 1000.0;
        d.hardware_key = "Network:/sys/class/net/" + name;
        out.push_back({std::move(d), "System Network"});
    }
}

Result<std::vector<ProbedDevice>> probe_hardware(const ProbeEnv& env, const ControlConfig& config,
                                                 const Environment* tool_env) {
    std::vector<ProbedDevice> out;
    if (auto r = probe_cpu(env, out); !r) return fail(r.error());
    constexpr uint64_t kMaxSecs = 86'400;
    auto limit = std::chrono::seconds(std::min(config.discovery_timeout_secs, kMaxSecs));
    if (auto r = probe_gpu(env, std::chrono::duration_cast<std::chrono::milliseconds>(limit), out, tool_env); !r)
        return fail(r.error());
    probe_memory(env, out);
    probe_storage(env, out);
    probe_network(env, out);
    return out;
}

}  // namespace zorv::device
