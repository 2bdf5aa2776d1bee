#include "log/log_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/text.hpp"
#include "log/log_line.hpp"

namespace zorv {

// A descriptor of the log file, locked once open_locked succeeded; closing
// it drops the lock.
struct LogFile::Open {
    int fd = -1;
    bool readable = false;
    struct stat st {};

    Open() = default;
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

namespace {

int open_for_append(const char* path, int mode) {
    int fd;
    do fd = ::open(path, mode | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

struct Appended {
    size_t bytes;
    int error;  // why it stopped short; 0 when all was written
};

Appended append_bytes(int fd, std::string_view s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {done, n < 0 ? errno : EIO};
        done += static_cast<size_t>(n);
    }
    return {done, 0};
}

}  // namespace

LogFile::LogFile(FileSystem fs, std::string file_name, std::string rotate_when, uint64_t max_bytes)
    : fs_(std::move(fs)),
      path_(fs_.app_data_root() / "logs" / FileSystem::Path(std::move(file_name))),
      rotates_(text::ascii_iequals(rotate_when, "size") && max_bytes != 0),
      max_bytes_(max_bytes) {}

size_t LogFile::append(std::string_view text) {
    (void)fs_.logs_dir();  // made even when an absolute file name leads elsewhere
    errno = 0;
    if (!fs_.ensure_parent_dir(path_)) {
        last_error_ = errno ? errno : EINVAL;
        return 0;
    }
    Open f;
    if (!open_locked(f)) {
        last_error_ = errno;
        return 0;
    }
    // A file moved aside ends on a line end too.
    if (!end_half_line(f)) return 0;
    if (rotates_ && static_cast<uint64_t>(f.st.st_size) >= max_bytes_) {
        rotate(f);
        if (f.fd < 0) {
            last_error_ = errno;
            return 0;
        }
        if (!end_half_line(f)) return 0;
    }
    Appended w = append_bytes(f.fd, text);
    const off_t end = f.st.st_size + static_cast<off_t>(w.bytes);
    last_ = {f.st.st_dev, f.st.st_ino, end, 0};
    last_error_ = w.error;
    if (w.bytes == text.size()) return w.bytes;
    size_t nl = w.bytes == 0 ? std::string_view::npos : text.rfind('\n', w.bytes - 1);
    size_t kept = nl == std::string_view::npos ? 0 : nl + 1;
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

// Opens the path's file for appending and locks it. A writer that rotated
// the file meanwhile has moved it aside, and the lock would then cover a
// file nobody appends to any more: open the path again.
bool LogFile::open_locked(Open& f) {
    for (int attempt = 0;; ++attempt) {
        f.close();
        // Read access lets the file's last byte be checked.
        f.fd = open_for_append(path_.c_str(), O_RDWR);
        f.readable = f.fd >= 0;
        if (f.fd < 0) f.fd = open_for_append(path_.c_str(), O_WRONLY);
        if (f.fd < 0) return false;
        // Where the file system offers no flock, write unlocked rather than not at all.
        while (::flock(f.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (::fstat(f.fd, &f.st) != 0) {
            int error = errno;
            f.close();
            errno = error;
            return false;
        }
        struct stat now;
        if (::stat(path_.c_str(), &now) == 0 && now.st_dev == f.st.st_dev && now.st_ino == f.st.st_ino) return true;
        if (attempt == 7) return true;  // the path keeps changing: this file still takes whole lines
    }
}

// Makes the file end on a line end before anything is added to it or it is
// moved aside. False when half a line stays: not even a line feed could be
// written.
bool LogFile::end_half_line(Open& f) {
    if (!S_ISREG(f.st.st_mode) || f.st.st_size == 0) return true;
    const bool ours = f.st.st_dev == last_.dev && f.st.st_ino == last_.ino && f.st.st_size == last_.end;
    if (ours && last_.half == 0) return true;  // we wrote last, whole lines
    if (ours) {
        // Our half line is still the last: cut it where the file allows.
        if (::ftruncate(f.fd, last_.end - last_.half) == 0) {
            f.st.st_size = last_.end - last_.half;
            last_ = {f.st.st_dev, f.st.st_ino, f.st.st_size, 0};
            return true;
        }
    } else {
        // Another writer wrote last. Every writer here leaves whole lines;
        // one that died in the middle of a write may not have. Its bytes are
        // not ours to remove: end the line. A file we may not read keeps
        // its last byte unknown.
        char last;
        if (!f.readable || ::pread(f.fd, &last, 1, f.st.st_size - 1) != 1 || last == '\n') return true;
    }
    Appended w = append_bytes(f.fd, "\n");
    if (w.bytes != 1) {
        last_error_ = w.error;
        return false;
    }
    ++f.st.st_size;
    last_ = {f.st.st_dev, f.st.st_ino, f.st.st_size, 0};
    return true;
}

// Moves the full file `f` (locked, at the path) aside to "<name>.<unix ms>",
// never over an earlier rotation, and leaves `f` the path's new file,
// locked; closed when that cannot be opened. A clock before the epoch, or a
// move that fails, leaves `f` as it was: the batch goes to the full file.
void LogFile::rotate(Open& f) {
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
            // No RENAME_NOREPLACE here: look first (other writers wait on our lock).
            struct stat taken;
            if (::lstat(to.c_str(), &taken) == 0) continue;
            rc = ::rename(path_.c_str(), to.c_str());
        }
        if (rc != 0) return;
        if (!open_locked(f)) f.close();
        return;
    }
}

}  // namespace zorv
