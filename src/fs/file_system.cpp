#include "fs/file_system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/interrupt.hpp"
#include "core/text.hpp"
#include "core/json_text.hpp"

namespace zorv {
namespace {

namespace stdfs = std::filesystem;

Error os_fail(std::string_view what, int err) { return Error::other(std::string(what) + os_error_text(err)); }

// A file descriptor closed on scope exit.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; returns the errno of a failed close, else 0.
    int close() {
        int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc < 0 ? errno : 0;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
private:
    int fd_;
};

using Clock = std::chrono::steady_clock;

// A blocking open; a signal on this thread that Ctrl-C sent ends it.
int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR && !interrupt::requested());
    return fd;
}

bool is_fifo(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

// A FIFO opened for writing without a reader: its open is tried again in
// growing pauses (none longer than kCheckEvery), asking for Ctrl-C by the
// clock, until a reader comes. A signal sent to the process may land on
// another thread and would not end a blocking open.
int open_when_read(const char* path, int flags, mode_t mode) {
    auto next_check = Clock::now() + interrupt::kCheckEvery;
    Clock::duration pause = std::chrono::milliseconds(1);
    for (;; pause = std::min<Clock::duration>(pause * 2, interrupt::kCheckEvery)) {
        auto now = Clock::now();
        if (now >= next_check) {
            if (interrupt::requested()) {
                errno = EINTR;
                return -1;
            }
            next_check = now + interrupt::kCheckEvery;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, next_check - now));
        int fd = open_retry(path, flags | O_NONBLOCK, mode);
        if (fd >= 0 || errno != ENXIO) return fd;
        if (!is_fifo(path)) {  // something else took its place
            errno = ENXIO;
            return -1;
        }
    }
}

// After a failed non-blocking open: a FIFO without a reader is waited for;
// any other failure (a sandbox may refuse the flag) gets the open as before.
[[gnu::cold]] int open_unblocked_failed(const char* path, int flags, mode_t mode) {
    if (errno == ENXIO && (flags & O_ACCMODE) == O_WRONLY && is_fifo(path)) return open_when_read(path, flags, mode);
    return open_retry(path, flags, mode);
}

// Opens without waiting in the kernel, where a FIFO's open would wait for
// its other end: for writing, open_when_read waits for the reader; for
// reading, the first poll waits for the writer. The descriptor stays
// non-blocking, which regular files ignore. It is ours alone: opening a path
// makes a new open file description (/dev/stdout too), so the flag reaches
// no other holder.
int open_unblocked(const char* path, int flags, mode_t mode = 0) {
    int fd = open_retry(path, flags | O_NONBLOCK, mode);
    return fd >= 0 ? fd : open_unblocked_failed(path, flags, mode);
}

// The wait of a non-blocking descriptor that took or gave nothing: a pipe,
// FIFO or terminal may stay so for ever. Waits for `events` in slices and
// asks whether Ctrl-C came at least every kCheckEvery (and on every
// signal), however busy the descriptor is. Where poll is refused, looks
// again now and then.
class StreamWait {
public:
    // False when the caller was interrupted; else the call may be tried again.
    bool operator()(int fd, short events);
    // The call took or gave something since the last wait.
    void moved() { in_vain_ = false; }
    bool polls() const { return polls_; }

private:
    Clock::time_point next_check_{};
    bool in_vain_ = false;  // the last wait ended and the call still took nothing
    bool polls_ = true;
};

bool StreamWait::operator()(int fd, short events) {
    using namespace std::chrono;
    auto now = Clock::now();
    if (next_check_ == Clock::time_point{}) next_check_ = now + interrupt::kCheckEvery;
    // A descriptor that says it is ready and still takes nothing.
    if (in_vain_) std::this_thread::sleep_for(1ms);
    in_vain_ = true;
    for (;; now = Clock::now()) {
        if (now >= next_check_) {
            if (interrupt::requested()) return false;
            next_check_ = now + interrupt::kCheckEvery;
        }
        auto slice = ceil<milliseconds>(next_check_ - now);
        if (!polls_) {
            std::this_thread::sleep_for(std::min<milliseconds>(slice, 10ms));
            return true;
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(slice.count()));
        if (n > 0) return true;
        if (n < 0 && errno == EINTR) return !interrupt::requested();
        if (n < 0) {
            polls_ = false;  // refused: the call tells, later waits sleep
            return true;
        }
    }
}

// Writes everything; returns 0 or the errno. A descriptor that takes
// nothing for now is waited for; what went in before an interrupt stays
// written. Inline, so that a regular file's write costs what it did.
[[gnu::always_inline]] inline int write_all(int fd, std::string_view data) {
    StreamWait wait;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n >= 0) {
            data.remove_prefix(static_cast<size_t>(n));
            wait.moved();
            continue;
        }
        if (errno == EAGAIN) {
            if (!wait(fd, POLLOUT)) return EINTR;
            continue;
        }
        if (errno == EINTR && !interrupt::requested()) continue;
        return errno;
    }
    return 0;
}

struct Component {
    size_t start, end;
    enum Kind { Root, Cur, Up, Name } kind;
};

std::vector<Component> components(std::string_view p) {
    std::vector<Component> out;
    size_t i = 0;
    if (!p.empty() && p[0] == '/') {
        out.push_back({0, 1, Component::Root});
        while (i < p.size() && p[i] == '/') ++i;
    }
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (c == ".") {
            if (i == 0) out.push_back({i, j, Component::Cur});  // only a leading "." counts
        } else if (c == "..") {
            out.push_back({i, j, Component::Up});
        } else {
            out.push_back({i, j, Component::Name});
        }
        i = j;
        while (i < p.size() && p[i] == '/') ++i;
    }
    return out;
}

Error nul_in_path() { return Error::invalid_input(std::string(text::kEmbeddedNul)); }

// Refuses, before any system call, a path the kernel would read shortened.
#define ZORV_REFUSE_NUL(p)                                           \
    do {                                                             \
        if (text::has_nul((p).native())) return fail(nul_in_path()); \
    } while (0)

// True when `inner` is `outer` or lies under it (both absolute, normal).
bool is_within(const stdfs::path& outer, const stdfs::path& inner) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

// The path with the symbolic links of its existing part resolved. A dangling
// link is followed too: writing through it would create its target.
std::optional<stdfs::path> resolve_links(stdfs::path p) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        stdfs::path r = stdfs::weakly_canonical(p, ec);
        if (ec) return std::nullopt;
        stdfs::path prefix, rest, dangling;
        bool missing = false;
        for (const auto& part : r) {
            if (missing) {
                rest /= part;
                continue;
            }
            prefix /= part;
            struct stat st;
            if (::stat(prefix.c_str(), &st) != 0) {
                missing = true;
                if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) dangling = prefix;
            }
        }
        if (dangling.empty()) return r;
        stdfs::path target = stdfs::read_symlink(dangling, ec);
        if (ec) return std::nullopt;
        p = (target.is_absolute() ? target : dangling.parent_path() / target) / rest;
    }
    return std::nullopt;  // a loop of links
}

int64_t unix_millis_or_negative() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

bool is_fs_category(std::string_view category) {
    for (auto c : kFsCategories)
        if (c == category) return true;
    return false;
}

namespace path_rules {

std::optional<std::string> file_name(std::string_view path) {
    auto comps = components(path);
    if (comps.empty() || comps.back().kind != Component::Name) return std::nullopt;
    return std::string(path.substr(comps.back().start, comps.back().end - comps.back().start));
}

std::optional<std::string> parent(std::string_view path) {
    auto comps = components(path);
    if (comps.empty() || comps.back().kind == Component::Root) return std::nullopt;
    if (comps.size() == 1) return std::string();
    // Up to the end of the component before the last: separators and "."
    // components in between do not belong to the parent.
    return std::string(path.substr(0, comps[comps.size() - 2].end));
}

std::string join(std::string_view base, std::string_view rel) {
    if (!rel.empty() && rel[0] == '/') return std::string(rel);
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += rel;
    return out;
}

bool stays_inside(std::string_view rel) {
    int depth = 0;
    for (const auto& c : components(rel)) {
        switch (c.kind) {
            case Component::Root: return false;
            case Component::Up:
                if (--depth < 0) return false;
                break;
            case Component::Name: ++depth; break;
            case Component::Cur: break;
        }
    }
    return true;
}

}  // namespace path_rules

FileSystem::FileSystem(Path project_root)
    : project_root_(std::move(project_root)), app_data_root_(project_root_ / ".zov") {}

FileSystem::FileSystem(Path project_root, Path app_data_root)
    : project_root_(std::move(project_root)), app_data_root_(std::move(app_data_root)) {}

Result<FileSystem> FileSystem::new_auto_root() {
    std::error_code ec;
    Path cwd = stdfs::current_path(ec);
    if (ec) return fail(os_fail("detect project root failed: ", ec.value()));
    return FileSystem(std::move(cwd));
}

FileSystem::Path FileSystem::app_dir() const {
    (void)safe_mkdir(app_data_root_);
    return app_data_root_;
}

FileSystem::Path FileSystem::category_dir(std::string_view category) const {
    app_dir();
    Path dir = app_data_root_ / Path(category);
    (void)safe_mkdir(dir);
    return dir;
}

namespace {

// The joined path must stay in `dir` once symbolic links on the way are
// followed: a link in the category may lead anywhere.
bool stays_in(const stdfs::path& dir, const std::string& joined) {
    auto base = resolve_links(stdfs::absolute(dir));
    auto target = resolve_links(stdfs::absolute(stdfs::path(joined)));
    return base && target && is_within(*base, *target);
}

Error leaves_category(std::string_view path_or_name) {
    return Error::invalid_input("Path leaves its category directory: " + std::string(path_or_name));
}

}  // namespace

Result<FileSystem::Path> FileSystem::ensure_category_path(std::string_view category,
                                                          std::string_view path_or_name) const {
    if (text::has_nul(path_or_name)) return fail(nul_in_path());
    if (!path_rules::stays_inside(path_or_name)) return fail(leaves_category(path_or_name));
    Path dir = is_fs_category(category) ? category_dir(category) : app_dir();
    std::string joined = path_rules::join(dir.native(), path_or_name);
    if (!stays_in(dir, joined)) return fail(leaves_category(path_or_name));
    auto parent = path_rules::parent(joined);
    (void)safe_mkdir(parent ? Path(*parent) : dir);
    return Path(std::move(joined));
}

Result<FileSystem::Path> FileSystem::normalize_under_category(std::string_view category,
                                                              std::string_view path_or_name) const {
    if (text::has_nul(path_or_name)) return fail(nul_in_path());
    Path dir = is_fs_category(category) ? category_dir(category) : app_dir();
    auto name = path_rules::file_name(path_or_name);
    std::string joined = path_rules::join(dir.native(), name ? *name : std::string());
    if (!stays_in(dir, joined)) return fail(leaves_category(path_or_name));
    return Path(std::move(joined));
}

Result<FileSystem::Path> FileSystem::safe_mkdir(const Path& path) {
    ZORV_REFUSE_NUL(path);
    if (path.empty()) return path;
    std::error_code ec;
    stdfs::create_directories(path, ec);
    if (ec) return fail(os_fail("safe_mkdir failed: ", ec.value()));
    return path;
}

Result<FileSystem::Path> FileSystem::ensure_parent_dir(const Path& path) const {
    ZORV_REFUSE_NUL(path);
    auto parent = path_rules::parent(path.native());
    if (!parent) return project_root_;
    return safe_mkdir(Path(*parent));
}

bool FileSystem::exists(const Path& path) const {
    if (text::has_nul(path.native())) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> FileSystem::read_text(const Path& path) const {
    ZORV_REFUSE_NUL(path);
    Fd fd(open_unblocked(path.c_str(), O_RDONLY));
    if (!fd) return fail(os_fail("read_text open failed: ", errno));
    std::string out;
    struct stat st;
    bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular) out.reserve(static_cast<size_t>(st.st_size));
    // Anything else is waited for before each read: a FIFO opened before
    // its writer reads its end at once, but its poll waits for the writer.
    bool polled = !regular;
    bool met_writer = false;  // asked only where poll is refused
    char buf[65536];
    StreamWait wait;
    auto interrupted = [] { return fail(os_fail("read_text read failed: ", EINTR)); };
    for (;;) {
        if (polled && !wait(fd.get(), POLLIN)) return interrupted();
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            met_writer = true;
            wait.moved();
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            if (wait.polls() || met_writer) break;
            // Without poll, an end before anything came may be a FIFO whose
            // writer is yet to come: a blocking open waits for it, as before.
            // The FIFO keeps this reader meanwhile.
            int again = open_retry(path.c_str(), O_RDONLY);
            if (again < 0) return errno == EINTR ? interrupted() : fail(os_fail("read_text open failed: ", errno));
            fd.reset(again);
            polled = false;
            met_writer = true;
            continue;
        }
        // Nothing for now, also from a file that calls itself regular.
        if (errno == EAGAIN) {
            polled = met_writer = true;
            continue;
        }
        if (errno == EINTR && !interrupt::requested()) continue;
        return fail(os_fail("read_text read failed: ", errno));
    }
    if (!text::valid_utf8(out))
        return fail(Error::other("read_text read failed: stream did not contain valid UTF-8"));
    return out;
}

Result<void> FileSystem::atomic_write_text(const Path& path, std::string_view text) const {
    return atomic_write(path, text, "atomic_write_text");
}

Result<void> FileSystem::atomic_write_bytes(const Path& path, std::string_view bytes) const {
    return atomic_write(path, bytes, "atomic_write_bytes");
}

Result<void> FileSystem::atomic_write(const Path& path, std::string_view data, std::string_view label) const {
    ZORV_REFUSE_NUL(path);
    auto lbl = [&](std::string_view what) { return std::string(label) + std::string(what); };
    if (auto r = ensure_parent_dir(path); !r) return fail(r.error());
    int64_t ms = unix_millis_or_negative();
    if (ms < 0) return fail(Error::other("timestamp error: system clock is before the Unix epoch"));

    auto parent = path_rules::parent(path.native());
    std::string dir = parent && !parent->empty() ? *parent : ".";
    std::string name = path_rules::file_name(path.native()).value_or("tmp");

    // A name of our own, claimed with O_EXCL: concurrent writers never share it.
    static std::atomic<uint64_t> counter{0};
    std::string tmp;
    Fd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        std::string prefix = ".tmp_" + std::to_string(ms) + "_" + std::to_string(::getpid()) + "." +
                             std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + "_";
        std::string tail = name.substr(0, prefix.size() < 255 ? 255 - prefix.size() : 0);
        tmp = path_rules::join(dir, prefix + tail);
        fd.reset(open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return fail(os_fail(lbl(" open tmp failed: "), errno));

    auto abandon = [&](std::string_view what, int err) {
        fd.reset();
        ::unlink(tmp.c_str());
        return fail(os_fail(lbl(what), err));
    };
    if (int err = write_all(fd.get(), data)) return abandon(" write failed: ", err);
    if (::fsync(fd.get()) < 0) return abandon(" sync failed: ", errno);
    if (int err = fd.close()) return abandon(" write failed: ", err);
    if (::rename(tmp.c_str(), path.c_str()) < 0) return abandon(" rename failed: ", errno);

    // Make the rename itself durable.
    Fd dfd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (!dfd) return fail(os_fail(lbl(" sync dir failed: "), errno));
    if (::fsync(dfd.get()) < 0 && errno != EINVAL && errno != ENOTSUP)
        return fail(os_fail(lbl(" sync dir failed: "), errno));
    return {};
}

Result<void> FileSystem::write_json(const Path& path, const nlohmann::json& value) const {
    auto text = json_text::pretty(value);
    if (!text) return fail(Error::other("json serialize failed: " + text.error().field(0)));
    return atomic_write_text(path, *text);
}

Result<void> FileSystem::write_json(const Path& path, const nlohmann::ordered_json& value) const {
    auto text = json_text::pretty(value);
    if (!text) return fail(Error::other("json serialize failed: " + text.error().field(0)));
    return atomic_write_text(path, *text);
}

Result<void> FileSystem::append_text(const Path& path, std::string_view text) const {
    ZORV_REFUSE_NUL(path);
    if (auto r = ensure_parent_dir(path); !r) return fail(r.error());
    Fd fd(open_unblocked(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666));
    if (!fd) return fail(os_fail("append_text open failed: ", errno));
    if (int err = write_all(fd.get(), text)) return fail(os_fail("append_text write failed: ", err));
    return {};
}

Result<void> FileSystem::copy_file(const Path& from, const Path& to) const {
    ZORV_REFUSE_NUL(from);
    ZORV_REFUSE_NUL(to);
    if (auto r = ensure_parent_dir(to); !r) return fail(r.error());
    auto failed = [](std::string why) { return fail(Error::other("copy_file failed: " + why)); };
    // A FIFO as the source is refused below, not waited for.
    Fd in(open_unblocked(from.c_str(), O_RDONLY));
    if (!in) return failed(os_error_text(errno));
    struct stat st;
    if (::fstat(in.get(), &st) < 0) return failed(os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return failed("the source path is neither a regular file nor a symlink to a regular file");
    // Opening the source itself with O_TRUNC would destroy it.
    struct stat dst;
    if (::stat(to.c_str(), &dst) == 0 && dst.st_dev == st.st_dev && dst.st_ino == st.st_ino)
        return failed("source and destination are the same file");
    mode_t mode = st.st_mode & 07777;
    Fd out(open_unblocked(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
    if (!out) return failed(os_error_text(errno));
    if (::fchmod(out.get(), mode) < 0) return failed(os_error_text(errno));
    char buf[65536];
    StreamWait wait;
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EAGAIN) {  // a file that calls itself regular and still waits
                if (wait(in.get(), POLLIN)) continue;
                return failed(os_error_text(EINTR));
            }
            if (errno == EINTR && !interrupt::requested()) continue;
            return failed(os_error_text(errno));
        }
        if (n == 0) break;
        wait.moved();
        if (int err = write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))))
            return failed(os_error_text(err));
    }
    if (int err = out.close()) return failed(os_error_text(err));
    return {};
}

Result<void> FileSystem::remove_file(const Path& path) const {
    ZORV_REFUSE_NUL(path);
    if (::unlink(path.c_str()) < 0 && errno != ENOENT) return fail(os_fail("remove_file failed: ", errno));
    return {};
}

Result<void> FileSystem::remove_dir_all(const Path& path) const {
    ZORV_REFUSE_NUL(path);
    struct stat st;
    if (::lstat(path.c_str(), &st) < 0) {
        if (errno == ENOENT) return {};
        return fail(os_fail("remove_dir_all failed: ", errno));
    }
    if (!S_ISDIR(st.st_mode)) return fail(os_fail("remove_dir_all failed: ", ENOTDIR));
    std::error_code ec;
    stdfs::remove_all(path, ec);
    if (ec && ec.value() != ENOENT) return fail(os_fail("remove_dir_all failed: ", ec.value()));
    return {};
}

}  // namespace zorv
