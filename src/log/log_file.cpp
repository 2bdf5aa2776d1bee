#include "log/log_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <thread>
#include <utility>

#include "core/text.hpp"
#include "log/log_fork.hpp"
#include "log/log_line.hpp"
#include "log/stuck_files.hpp"

namespace zorv {

using namespace std::chrono_literals;
using log_detail::held_locks;

// A descriptor of the log file; closing it drops the lock, if taken.
struct LogFile::Open {
    int fd = -1;
    bool readable = false;
    bool locked = false;
    bool held_elsewhere = false;  // not locked: another writer kept the lock
    bool for_fork = false;        // not locked: the wait stepped aside for a fork
    struct stat st {};

    Open() = default;
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open() { close(); }
    int release() {
        int fd_was = fd;
        fd = -1;
        close();
        return fd_was;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        readable = locked = held_elsewhere = for_fork = false;
    }
};

namespace {

int open_for_append(const char* path, int mode) {
    int fd;
    do fd = ::open(path, mode | O_APPEND | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

struct Appended {
    size_t bytes;
    int error;  // why it stopped short; 0 when all was written, or see append_bytes
};

// Inlined: it is the whole cost of a batch's write in the usual case. With
// `line_starts` (writing without the lock) every write starts at a line
// start, so whatever another writer appends between two of them never
// splits a line of ours: a write cut in the middle of a line ends it, with
// error 0.
template <bool line_starts = false>
[[gnu::always_inline]] inline Appended append_bytes(int fd, std::string_view s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {done, n < 0 ? errno : EIO};
        done += static_cast<size_t>(n);
        if (line_starts && done < s.size() && s[done - 1] != '\n') return {done, 0};
    }
    return {done, 0};
}

// The descriptor a path names when it is one of /dev/stdout, /dev/stderr,
// /dev/fd/N or /proc/self/fd/N; -1 otherwise.
int descriptor_named(std::string_view path) {
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.starts_with(prefix)) continue;
        int n = -1;
        const char* first = path.data() + prefix.size();
        const char* last = path.data() + path.size();
        auto r = std::from_chars(first, last, n);
        return first != last && r.ec == std::errc() && r.ptr == last ? n : -1;
    }
    return -1;
}

// The descriptor of ours that `path` names, itself or through links; -1
// when none. errno kept.
int descriptor_behind(const std::string& path) {
    const int error = errno;
    std::string at = path;
    int n = descriptor_named(at);
    for (int links = 0; n < 0 && links < 8; ++links) {
        char target[PATH_MAX];
        const ssize_t len = ::readlink(at.c_str(), target, sizeof target);
        if (len <= 0 || size_t(len) == sizeof target) break;
        std::string next(target, size_t(len));
        at = next.starts_with('/') ? next : at.substr(0, at.rfind('/') + 1) + next;
        n = descriptor_named(at);
    }
    errno = error;
    return n;
}

// Linux refuses to open a process's descriptor that is a socket by its path
// (ENXIO): standard output under a service manager that passes it to its
// journal, or under a supervisor's socketpair. The descriptor itself serves,
// duplicated (never made non-blocking: the duplicate shares its flags). -1,
// errno kept, otherwise.
int duplicate_socket(int n) {
    const int error = errno;
    struct stat st;
    int fd = n >= 0 && ::fstat(n, &st) == 0 && S_ISSOCK(st.st_mode) ? ::fcntl(n, F_DUPFD_CLOEXEC, 3) : -1;
    if (fd < 0) errno = error;
    return fd;
}

// The length of the longest prefix of `s` that ends at a line end.
size_t whole_lines(std::string_view s) {
    size_t nl = s.empty() ? std::string_view::npos : s.rfind('\n');
    return nl == std::string_view::npos ? 0 : nl + 1;
}

}  // namespace

LogFile::LogFile(FileSystem fs, std::string file_name, std::string rotate_when, uint64_t max_bytes)
    : fs_(std::move(fs)),
      path_(fs_.app_data_root() / "logs" / FileSystem::Path(std::move(file_name))),
      rotates_(text::ascii_iequals(rotate_when, "size") && max_bytes != 0),
      max_bytes_(max_bytes) {}

bool LogFile::cut() const {
    return wait_limit_.load(std::memory_order_relaxed) == LogStream::Bounds::kCut ||
           bound_.load(std::memory_order_relaxed) == LogStream::Bounds::kCut;
}

void LogFile::end_waits_by(Clock::time_point by) {
    Clock::rep v = by.time_since_epoch().count();
    Clock::rep now = wait_limit_.load(std::memory_order_relaxed);
    while (v < now && !wait_limit_.compare_exchange_weak(now, v, std::memory_order_relaxed)) {
    }
}

void LogFile::bound_waits_by(std::optional<Clock::time_point> by) {
    bound_.store(by ? by->time_since_epoch().count() : LogStream::Bounds::kNone, std::memory_order_relaxed);
}

LogFile::~LogFile() = default;

void LogFile::find_descriptor() {
    descriptor_ = descriptor_behind(path_.native());
    // Linux 3.17 and later, where /proc is there to be seen.
    struct stat st;
    if (descriptor_ >= 0 && ::stat("/proc/thread-self/fd", &st) == 0)
        through_ = "/proc/thread-self/fd/" + std::to_string(descriptor_);
}

[[gnu::always_inline]] inline int LogFile::open_path(int mode) {
    return through_.empty() ? open_for_append(path_.c_str(), mode) : open_through(mode);
}

int LogFile::open_through(int mode) {
    const int fd = open_for_append(through_.c_str(), mode);
    if (fd >= 0 || errno == ENXIO) return fd;  // ENXIO: a socket, duplicated instead
    return open_for_append(path_.c_str(), mode);
}

[[gnu::always_inline]] inline int LogFile::stat_path(struct stat& st) const {
    if (!through_.empty() && ::stat(through_.c_str(), &st) == 0) [[unlikely]]
        return 0;
    return ::stat(path_.c_str(), &st);
}

// --- what an append could not write yet -----------------------------------

bool LogFile::Kept::keep(std::string_view text, uint64_t entries, uint64_t told) {
    try {
        texts_.push_back({std::string(text), entries, told});
    } catch (const std::bad_alloc&) {
        return false;
    }
    lines_.fetch_add(entries + (told > 0 ? 1 : 0), std::memory_order_relaxed);
    return true;
}

void LogFile::Kept::settled(size_t n) {
    if (n == 0) return;
    texts_.erase(texts_.begin(), texts_.begin() + static_cast<ptrdiff_t>(n));
    uint64_t lines = 0;
    for (const Text& t : texts_) lines += t.entries + (t.told > 0 ? 1 : 0);
    lines_.store(lines, std::memory_order_relaxed);
    if (texts_.empty()) waits(Why::Nothing, std::nullopt);
}

LogFile::Lost LogFile::Kept::drop() {
    Lost lost;
    for (const Text& t : texts_) lost += Lost{t.entries, t.told};
    forget();
    return lost;
}

void LogFile::Kept::forget() {
    texts_.clear();
    lines_.store(0, std::memory_order_relaxed);
    why_ = Why::Nothing;
    began_.reset();
}

#if ZORV_CHECKS
void LogFile::Kept::check() const {
    uint64_t lines = 0;
    for (const Text& t : texts_) {
        ZORV_INVARIANT(t.entries > 0 || t.told > 0);
        lines += t.entries + (t.told > 0 ? 1 : 0);
    }
    ZORV_INVARIANT(lines == lines_.load(std::memory_order_relaxed));
    ZORV_INVARIANT(texts_.empty() == (why_ == Why::Nothing));
    ZORV_INVARIANT(!began_ || why_ == Why::Fork);
}

void LogFile::check() const {
    kept_.check();
    ZORV_INVARIANT(!yielded_to_fork() || owes());
}
#endif

bool LogFile::hold_without_waiting() {
    if (kind_ != Kind::Regular || stream_.is_open() || owes()) return false;
    (void)fs_.logs_dir();
    if (!fs_.ensure_parent_dir(path_)) return false;  // the writer's append tells why
    auto f = std::make_unique<Open>();
    Attempt a{LockWait::None, std::nullopt};
    if (!open_locked(*f, a)) return false;
    held_ = std::move(f);
    return true;
}

void LogFile::let_go() { held_.reset(); }

LogFile::Result LogFile::append(std::string_view text, uint64_t entries, uint64_t told, LockWait wait) {
    if (kept_.empty()) [[likely]] {
        Attempt a{wait, std::nullopt};
        const Lost lost = append_one(text, entries, told, a);
        if (a.stopped == Why::Nothing) [[likely]] {
            check();
            return {lost};
        }
        return stopped(text, entries, told, a, lost);
    }
    return append_after_kept(text, entries, told, Attempt{wait, kept_.lock_wait_began()});
}

// What is kept goes first, in order, as far as it goes now; then `text`.
LogFile::Result LogFile::append_after_kept(std::string_view text, uint64_t entries, uint64_t told, Attempt a) {
    const bool nothing = text.empty() && entries == 0 && told == 0;
    // A caller that may not wait only adds to what is kept, which stays in
    // the wait it was in.
    if (!a.may_wait()) {
        Result r{nothing ? Lost{} : keep(text, entries, told), true};
        check();
        return r;
    }
    Lost lost;
    size_t done = 0;
    for (; done < kept_.texts().size(); ++done) {
        const Kept::Text& k = kept_.texts()[done];
        lost += append_one(k.text, k.entries, k.told, a);
        if (a.stopped != Why::Nothing) break;
    }
    kept_.settled(done);
    if (a.stopped == Why::Nothing && !nothing) lost += append_one(text, entries, told, a);
    if (a.stopped == Why::Nothing) {
        kept_.waits(Why::Nothing, std::nullopt);
        check();
        return {lost};
    }
    return stopped(nothing ? std::string_view() : text, entries, told, a, lost);
}

// The append stopped (a.stopped) before `text`: it is kept, after what is
// kept already, and what is kept now waits as the try did.
LogFile::Result LogFile::stopped(std::string_view text, uint64_t entries, uint64_t told, const Attempt& a,
                                 Lost lost) {
    if (!text.empty() || entries > 0 || told > 0) lost += keep(text, entries, told);
    kept_.waits(a.stopped, a.began);
    check();
    return {lost, true};
}

// Keeps a text that could not go in now for a later append; lost, and
// counted, where there is no memory for it.
LogFile::Lost LogFile::keep(std::string_view text, uint64_t entries, uint64_t told) {
    if (kept_.keep(text, entries, told)) return {};
    return lose(entries, told, ENOMEM);
}

void LogFile::forget_owed() {
    stream_.forget_owed();
    kept_.forget();
    wait_limit_.store(LogStream::Bounds::kNone, std::memory_order_relaxed);
    check();
}

// Appends one text, or stops (a.stopped) with nothing of it written.
LogFile::Lost LogFile::append_one(std::string_view text, uint64_t entries, uint64_t told, Attempt& a) {
    const bool may_wait = a.may_wait();
    auto not_now = [&](Why why) {
        a.stopped = why;
        return Lost{};
    };
    // A held file is ours alone between appends, but for its size.
    if (held_ && (held_->fd < 0 || ::fstat(held_->fd, &held_->st) != 0)) held_.reset();
    Open own;
    Open& f = held_ ? *held_ : own;
    if (!held_) {
        (void)fs_.logs_dir();  // made even when an absolute file name leads elsewhere
        if (!may_wait && (stream_.is_open() || kind_ != Kind::Regular)) return not_now(Why::Caller);
        if (stream_.is_open()) return append_stream(text, entries, told, true, a);
        errno = 0;
        if (!fs_.ensure_parent_dir(path_)) {
            if (!may_wait) return not_now(Why::Caller);
            return lose(entries, told, errno ? errno : EINVAL);
        }
        if (!open_locked(f, a)) return may_wait ? lose(entries, told, errno) : not_now(Why::Caller);
    }
    if (!S_ISREG(f.st.st_mode)) {
        stream_.open(f.release(), f.st, stream_path());
        return append_stream(text, entries, told, false, a);
    }
    // Nothing is written without the lock by a caller that may not wait, nor
    // while a fork waits: not now.
    auto step_aside = [&] { return not_now(f.for_fork ? Why::Fork : Why::Caller); };
    if (!f.locked && (!may_wait || f.for_fork)) return step_aside();
    // A file moved aside ends on a line end too.
    if (!end_half_line(f)) return lose(entries, told, last_error_);
    if (rotates_ && static_cast<uint64_t>(f.st.st_size) >= max_bytes_) {
        rotate(f, a);
        if (f.fd < 0) return may_wait ? lose(entries, told, errno) : not_now(Why::Caller);
        if (!S_ISREG(f.st.st_mode)) {
            stream_.open(f.release(), f.st, stream_path());
            return append_stream(text, entries, told, false, a);
        }
        if (!f.locked && (!may_wait || f.for_fork)) return step_aside();
        if (!end_half_line(f)) return lose(entries, told, last_error_);
    }
    const size_t kept = f.locked ? append_locked(f, text) : append_unlocked(f, text);
    return lost_after(text, kept, entries, told);
}

LogFile::Lost LogFile::lose(uint64_t entries, uint64_t told, int error) {
    last_error_ = error;
    return {entries, told};
}

// Returns how much of `text` the file keeps.
size_t LogFile::append_locked(Open& f, std::string_view text) {
    Appended w = append_bytes(f.fd, text);
    const off_t end = f.st.st_size + static_cast<off_t>(w.bytes);
    last_ = {f.st.st_dev, f.st.st_ino, end, 0};
    last_error_ = w.error;
    if (w.bytes == text.size()) return w.bytes;
    size_t kept = whole_lines(text.substr(0, w.bytes));
    if (kept < w.bytes) {
        const off_t half = static_cast<off_t>(w.bytes - kept);
        // Under the lock our bytes are the file's last, unless a writer that
        // takes no lock appended meanwhile: then they stay (cutting would
        // take that writer's bytes too) and are ended before our next line.
        struct stat st;
        if (::fstat(f.fd, &st) == 0 && st.st_size == end && ::ftruncate(f.fd, end - half) == 0) last_.end = end - half;
        else last_.half = half;
    }
    return kept;
}

// Others may append before and after our bytes: nothing of ours can be
// known to be last, so nothing is cut; a half line is ended.
size_t LogFile::append_unlocked(Open& f, std::string_view text) {
    Appended w = append_bytes<true>(f.fd, text);
    last_ = {f.st.st_dev, f.st.st_ino, -1, 0};
    last_error_ = w.error;
    if (w.bytes == text.size()) return w.bytes;
    size_t kept = whole_lines(text.substr(0, w.bytes));
    if (kept < w.bytes) {
        Appended nl = append_bytes(f.fd, "\n");
        if (nl.bytes != 1) last_.half = static_cast<off_t>(w.bytes - kept);
        if (last_error_ == 0) last_error_ = nl.bytes == 1 ? EIO : nl.error;
    }
    return kept;
}

// A pipe, a FIFO or a device, open since this append (`held` false) or an
// earlier one.
LogFile::Lost LogFile::append_stream(std::string_view text, uint64_t entries, uint64_t told, bool held, Attempt& a) {
    const LogStream::Bounds bounds{wait_limit_, bound_};
    Lost lost = stream_.write(text, entries, told, bounds);
    if (stream_.broken()) {
        // Its reader has gone. A descriptor held since an earlier batch gets
        // one more try, for a reader that may have come since: on the same
        // FIFO, or on the path opened again; one opened for this batch had
        // its chance.
        int why = EPIPE;
        Open f;
        if (held && stream_.is_open()) {
            lost += stream_.write({}, 0, 0, bounds);
        } else if (held && !open_locked(f, a)) {
            why = errno;
        } else if (held && !S_ISREG(f.st.st_mode)) {
            stream_.open(f.release(), f.st, stream_path());
            lost += stream_.write({}, 0, 0, bounds);
        }
        if (!stream_.is_open() || stream_.broken()) lost += stream_.drop(stream_.is_open() ? EPIPE : why);
    }
    last_error_ = stream_.error();
    return lost;
}

LogFile::Lost LogFile::close_stream() {
    Lost lost = stream_.close();
    if (!kept_.empty()) {
        lost += kept_.drop();
        last_error_ = EWOULDBLOCK;  // the lock never came free for them
    } else if (lost.entries > 0 || lost.untold > 0) {
        last_error_ = stream_.error();
    }
    check();
    return lost;
}

// Takes the lock on `f` that a first try did not get, waiting a bounded
// time for its holder. False when it could not be had: held all that time
// (`f.held_elsewhere`), or no flock here.
bool LogFile::wait_for_lock(Open& f, Attempt& a) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;  // no flock here: write unlocked rather than not at all
    struct stat st;
    const bool known = ::fstat(f.fd, &st) == 0;
    const Clock::time_point now = Clock::now();
    // A wait that stepped aside for a fork goes on from where it was (the
    // text it was for kept its start): forks that keep coming must not keep
    // it from ever ending.
    if (!a.began) a.began = now;
    Clock::time_point until = *a.began + (known && held_locks().has(st) ? kShortLockWait : kLockWait);
    // The end cuts a wait short; a flush gives it kEndWait, all of it.
    until = std::min(until, std::max(time_of(wait_limit_), now + kShortLockWait));
    // Polled: a blocking flock could only be cut short by a signal, and the
    // signals are the host's. The holder needs microseconds; the pause
    // grows so that a stopped one costs little.
    for (Clock::duration pause = 20us;;) {
        Clock::duration left = until - Clock::now();
        if (left <= Clock::duration::zero()) {
            f.held_elsewhere = true;
            a.began.reset();
            if (known) held_locks().mark(st);
            return false;
        }
        // A fork waits for nobody's lock: the append steps aside, its text
        // kept, and goes on once the fork is through. Ctrl-C does not wait
        // either: without the lock, as after a whole wait, but nothing is
        // marked.
        if (log_detail::ForkGate::pending()) {
            f.for_fork = true;
            return false;
        }
        if (cut()) {
            f.held_elsewhere = true;
            a.began.reset();
            return false;
        }
        std::this_thread::sleep_for(std::min(pause, left));
        pause = std::min<Clock::duration>(pause * 2, 2ms);
        if (::flock(f.fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            a.began.reset();
            return false;
        }
    }
}

// Opens the path's file for appending and locks it when it is a regular
// file. A writer that rotated the file meanwhile has moved it aside, and
// the lock would then cover a file nobody appends to any more: open the
// path again. With LockWait::None, true only for a regular file locked at
// once; a stream is not even opened (closing it again could end its
// reader's file).
bool LogFile::open_locked(Open& f, Attempt& a) {
    const bool may_wait = a.may_wait();
    for (int attempt = 0; attempt < 8; ++attempt) {
        f.close();
        if (!may_wait && kind_ == Kind::Stream) break;
        if (kind_ == Kind::Unknown) {
            find_descriptor();
            struct stat st;
            kind_ = stat_path(st) == 0 && !S_ISREG(st.st_mode) ? Kind::Stream : Kind::Regular;
        }
        if (kind_ == Kind::Stream) {
            // Write-only: a reader of its own output would keep a pipe open
            // after its reader has gone, and fill it for ever. Non-blocking:
            // a FIFO without a reader fails with ENXIO instead of waiting for one.
            f.fd = open_path(O_WRONLY | O_NONBLOCK);
            if (f.fd < 0 && errno == ENOENT) {
                kind_ = Kind::Regular;  // gone: a file takes its place
                continue;
            }
            if (f.fd < 0) f.fd = duplicate_socket(descriptor_);
        } else {
            // Read access lets the file's last byte be checked.
            f.fd = open_path(O_RDWR | O_CREAT);
            f.readable = f.fd >= 0;
            if (f.fd < 0) f.fd = open_path(O_WRONLY | O_CREAT);
        }
        if (f.fd < 0) return false;
        if (kind_ == Kind::Regular) {
            f.locked = ::flock(f.fd, LOCK_EX | LOCK_NB) == 0 || (may_wait && wait_for_lock(f, a));
            if (!f.locked && !may_wait) break;
        }
        if (::fstat(f.fd, &f.st) != 0) {
            int error = errno;
            f.close();
            errno = error;
            return false;
        }
        if (f.locked) {
            held_locks().forget(f.st);  // free again
            a.began.reset();
        }
        const Kind is = S_ISREG(f.st.st_mode) ? Kind::Regular : Kind::Stream;
        if (is != kind_) {  // something else took the path's place
            kind_ = is;
            continue;
        }
        if (is == Kind::Stream) return true;
        struct stat now;
        if (stat_path(now) == 0 && now.st_dev == f.st.st_dev && now.st_ino == f.st.st_ino) return true;
        if (attempt == 7) return true;  // the path keeps changing: this file still takes whole lines
    }
    f.close();
    errno = EAGAIN;  // the path kept changing what it is, or was not to be had at once
    return false;
}

// Makes the regular file end on a line end before anything is added to it
// or it is moved aside. False when half a line stays: not even a line feed
// could be written.
bool LogFile::end_half_line(Open& f) {
    if (f.st.st_size == 0) return true;
    const bool same_file = f.st.st_dev == last_.dev && f.st.st_ino == last_.ino;
    const bool ours = same_file && f.st.st_size == last_.end;
    if (ours && last_.half == 0) return true;  // we wrote last, whole lines
    if (ours) {
        // Our half line is still the last: cut it where the lock and the
        // file allow.
        if (f.locked && ::ftruncate(f.fd, last_.end - last_.half) == 0) {
            f.st.st_size = last_.end - last_.half;
            last_ = {f.st.st_dev, f.st.st_ino, f.st.st_size, 0};
            return true;
        }
    } else if (f.readable) {
        // Another writer wrote last (or we did, without the lock). Every
        // writer here leaves whole lines; one that died in the middle of a
        // write may not have. Its bytes are not ours to remove: end the line.
        char last;
        if (::pread(f.fd, &last, 1, f.st.st_size - 1) != 1 || last == '\n') return true;
    } else if (!(same_file && last_.end < 0 && last_.half > 0)) {
        // A file we may not read keeps its last byte unknown; only a half
        // line we left ourselves without the lock is known to be open.
        return true;
    }
    Appended w = append_bytes(f.fd, "\n");
    if (w.bytes != 1) {
        last_error_ = w.error;
        return false;
    }
    ++f.st.st_size;
    last_ = {f.st.st_dev, f.st.st_ino, f.locked ? f.st.st_size : -1, 0};
    return true;
}

// Moves the full file `f` (at the path, not through a link) aside to
// "<name>.<unix ms>", never over an earlier rotation, and leaves `f` the
// path's new file, locked where it can be; closed when that cannot be
// opened. A path that may be a link (lstat refused) stays where it is. A clock before the epoch, or
// a move that fails, leaves `f` as it was: the batch goes to the full file.
// Without the lock another writer may be rotating the same file: only a move
// that refuses to replace is safe then, unless no writer can lock it.
void LogFile::rotate(Open& f, Attempt& a) {
    struct stat at;
    if (::lstat(path_.c_str(), &at) != 0 || S_ISLNK(at.st_mode)) return;
    int64_t ms = unix_ns_now() / 1'000'000;
    if (ms < 0) return;
    std::string name = path_rules::file_name(path_.native()).value_or("zov.log");
    FileSystem::Path dir = path_.parent_path();
    std::string base = name + "." + std::to_string(ms);
    for (int n = 0; n < 1000; ++n) {
        FileSystem::Path to = dir / (n == 0 ? base : base + "." + std::to_string(n));
        int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EEXIST) continue;
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No RENAME_NOREPLACE here: look first. Other writers wait on our
            // lock; where the file system has no flock for anyone, this is
            // how it always went. A lock a stopped writer keeps leaves the
            // file where it is.
            if (f.held_elsewhere) return;
            struct stat taken;
            if (::lstat(to.c_str(), &taken) == 0) continue;
            rc = ::rename(path_.c_str(), to.c_str());
        }
        if (rc != 0) return;
        if (!open_locked(f, a)) f.close();
        return;
    }
}

}  // namespace zorv
