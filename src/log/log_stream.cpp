#include "log/log_stream.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "log/log_fork.hpp"
#include "log/stuck_files.hpp"
#include "log/writer_life.hpp"

namespace zorv {

using namespace std::chrono_literals;
using log_detail::ForkGate;
using log_detail::stalled_pipes;

namespace {

// The first write of `s` to a pipe or a socket: as many whole lines as fit
// in `most` bytes, or a longer first line alone.
size_t pipe_piece(std::string_view s, size_t most) {
    if (s.size() <= most) return s.size();
    auto through = [&](const void* nl) { return static_cast<size_t>(static_cast<const char*>(nl) - s.data()) + 1; };
    if (const void* nl = ::memrchr(s.data(), '\n', most)) return through(nl);
    const void* nl = std::memchr(s.data() + most, '\n', s.size() - most);
    return nl ? through(nl) : s.size();
}

// Whether `fd` is a Unix stream socket: it queues a send in buffers of at
// most half its send buffer less 64 bytes (see the header). False where the
// socket cannot be asked.
bool unix_stream(int fd) {
    auto option = [fd](int name) -> std::optional<int> {
        int v = 0;
        socklen_t len = sizeof v;
        if (::getsockopt(fd, SOL_SOCKET, name, &v, &len) != 0 || len != sizeof v) return std::nullopt;
        return v;
    };
    return option(SO_TYPE) == SOCK_STREAM && option(SO_DOMAIN) == AF_UNIX;
}

// The longest piece the Unix stream socket `fd` takes whole or not at all,
// at most PIPE_BUF; `known` where its send buffer cannot be read.
size_t stream_socket_piece(int fd, size_t known) {
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0 || len != sizeof sndbuf) return known;
    return static_cast<size_t>(std::clamp(sndbuf / 2 - 64, 1, PIPE_BUF));
}

uint64_t lines_in(std::string_view s) { return static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n')); }

// Where the line that starts at `at` ends, past its line feed.
size_t line_end(std::string_view s, size_t at) {
    const size_t nl = s.find('\n', at);
    return nl == std::string_view::npos ? s.size() : nl + 1;
}

}  // namespace

// Keeps SIGPIPE, which a write to a pipe whose reader is gone raises on the
// writing thread, from the host: it may not ignore it, and the write's
// EPIPE tells us the same. Blocked meanwhile; the one our write raised is
// taken off again (one pending before is not ours to take).
class LogStream::QuietSigpipe {
public:
    QuietSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t old, pending;
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &old) == 0;
        was_blocked_ = blocked_ && sigismember(&old, SIGPIPE);
        was_pending_ = ::sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE);
    }
    ~QuietSigpipe() {
        if (!blocked_) return;
        int saved = errno;
        if (raised_ && !was_pending_) {
            const timespec none{};
            while (::sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        if (!was_blocked_) ::pthread_sigmask(SIG_UNBLOCK, &pipe_, nullptr);
        errno = saved;
    }
    QuietSigpipe(const QuietSigpipe&) = delete;
    QuietSigpipe& operator=(const QuietSigpipe&) = delete;
    void raised() { raised_ = true; }

private:
    sigset_t pipe_;
    bool blocked_ = false, was_blocked_ = false, was_pending_ = true, raised_ = false;
};

LogStream::Lost lost_after(std::string_view text, size_t kept, uint64_t entries, uint64_t told) {
    if (kept >= text.size()) return {};
    if (kept == 0) return {entries, told};
    // The report line, when there is one, leads the text.
    const bool report_went = told == 0 || kept > text.find('\n');
    const uint64_t lines = lines_in(text.substr(kept));
    return {lines - (report_went ? 0 : 1), report_went ? 0 : told};
}

LogStream::~LogStream() {
    if (fd_ >= 0) ::close(fd_);
}

void LogStream::open(int fd, const struct stat& st, const char* path) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    st_ = st;
    path_ = path;
    fifo_ = S_ISFIFO(st.st_mode);
    socket_ = S_ISSOCK(st.st_mode);
    can_count_ = fifo_;
    resizes_ = socket_ && unix_stream(fd);
    // A device takes what it takes: no pieces, unless it refuses one as too long.
    piece_ = resizes_ ? stream_socket_piece(fd, PIPE_BUF) : fifo_ || socket_ ? PIPE_BUF : SIZE_MAX;
    // What was seen of another descriptor's pipe says nothing of this one.
    since_.reset();
    grace_.reset();
    unread_ = -1;
    const std::optional<int64_t> mark = stalled_pipes().find(st);
    stalled_ = mark.has_value();
    stall_unread_ = mark.value_or(-1);
}

LogStream::Lost LogStream::write(std::string_view text, uint64_t entries, uint64_t told, const Bounds& bounds) {
    yielded_ = broken_ = sigpipe_ = false;
    error_ = 0;
    Lost lost;
    QuietSigpipe quiet;
    Stop stop = Stop::Done;
    size_t done = 0;
    // What was begun before comes first: our cut line's end, then the owed.
    if (half_) {
        size_t nl = 0;
        stop = send("\n", nl, bounds);
        if (stop == Stop::TooLong) stop = Stop::Fail;
        half_ = stop != Stop::Done;
    }
    if (stop == Stop::Done && sent_ < owed_.size()) {
        const size_t from = sent_;
        stop = send(owed_, sent_, bounds);
        if (stop == Stop::TooLong) {
            const auto [then, skipped] = past_too_long(owed_, sent_, true, 0, bounds);
            stop = then;
            lost += skipped;
        }
        owed_lines_.fetch_sub(lines_in(std::string_view(owed_).substr(from, sent_ - from)), std::memory_order_relaxed);
        retire_sent();
    }
    if (stop == Stop::Done) stop = send(text, done, bounds);
    // Everything written is the common case: one test for it.
    if (stop != Stop::Done) [[unlikely]] {
        if (stop == Stop::TooLong) {
            const auto [then, skipped] = past_too_long(text, done, false, told, bounds);
            stop = then;
            lost += skipped;
        }
        if (stop == Stop::Fail) {
            // After EPIPE, what is owed waits for the next try: a new reader may
            // have come. A FIFO that the path still names is kept for it: closing
            // the last writer would throw away what the FIFO holds. Anything else
            // is opened again for the next write.
            const bool keep_fd = error_ == EPIPE && reader_may_come_back();
            if (!keep_fd) {
                ::close(fd_);
                fd_ = -1;
            }
            if (error_ == EPIPE) {
                broken_ = true;
                stop = Stop::Keep;
            }
        }
        // Kept, unless there is no memory for it; lost with what is owed when
        // the wait gave up or the write failed.
        if (stop != Stop::Done && !(stop == Stop::Keep && keep(text.substr(done), done == 0 ? told : 0))) {
            lost += lost_after(text, done, entries, told);
            if (done > 0 && text[done - 1] != '\n') half_ = true;
            if (stop != Stop::Keep) lost += drop(error_);
        }
    }
    if (sigpipe_) quiet.raised();
    if (stop == Stop::Done && sent_ == owed_.size()) {
        // All in: no wait goes on.
        since_.reset();
        grace_.reset();
    }
    if (stalled_) stalled_pipes().mark(st_, stall_unread_);
    else stalled_pipes().forget(st_);
    owes_.store(sent_ < owed_.size(), std::memory_order_relaxed);
    return lost;
}

// One write of `n` bytes: a socket by send(), which takes the non-blocking
// and no-SIGPIPE rules per call.
ssize_t LogStream::put(const char* p, size_t n) {
    if (socket_) return ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    return ::write(fd_, p, n);
}

// Writes `s` from `done` on, waiting for room as the reader and the bounds
// allow.
LogStream::Stop LogStream::send(std::string_view s, size_t& done, const Bounds& bounds) {
    bool ready_in_vain = false;
    bool found_full = false;  // the piece now tried found no room before
    while (done < s.size()) {
        const size_t len = pipe_piece(s.substr(done), piece_);
        ssize_t n = put(s.data() + done, len);
        if (n > 0) {
            // A Unix stream socket took part of a piece: its buffer may have
            // shrunk since its size was read. The line in flight may be
            // torn; the pieces after it fit again.
            if (static_cast<size_t>(n) < len && resizes_) piece_ = stream_socket_piece(fd_, piece_);
            done += static_cast<size_t>(n);
            ready_in_vain = false;
            // A piece that found no room goes in once the reader has freed
            // some. Another may only have fitted what room a full pipe's
            // last page had left: where the counts are known, it joins them
            // and says nothing of the reader.
            const bool counted = can_count_ && (!since_ || unread_ >= 0) && (!stalled_ || stall_unread_ >= 0);
            if (!found_full && (since_ || stalled_) && counted) {
                if (unread_ >= 0) unread_ += n;
                if (stall_unread_ >= 0) stall_unread_ += n;
                continue;
            }
            found_full = false;
            since_.reset();
            grace_.reset();
            stalled_ = false;
            unread_ = -1;  // our own bytes are in the count now
            continue;
        }
        const int error = n < 0 ? errno : EIO;
        if (error == EINTR) continue;
        if (error == EPIPE && !socket_) sigpipe_ = true;
        // One datagram too long (a datagram socket takes a piece whole or
        // not at all): fewer lines a piece from now on, down to one, which
        // the caller loses alone. Only from a line start: a line begun is
        // not ended that way.
        if (error == EMSGSIZE && (done == 0 || s[done - 1] == '\n')) {
            const void* nl = std::memchr(s.data() + done, '\n', len);
            if (nl && nl != s.data() + done + len - 1) {
                piece_ = len / 2;
                continue;
            }
            error_ = EMSGSIZE;
            return Stop::TooLong;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            found_full = true;
            if (Stop stop = wait(bounds, ready_in_vain); stop != Stop::Done) return stop;
            continue;
        }
        error_ = error;
        return Stop::Fail;
    }
    return Stop::Done;
}

// Whether the path still names the FIFO we hold (not another file that took
// its place), for a reader to open. Where that cannot be told, no. An
// anonymous pipe behind the path (/dev/stdout) passes too: kept or opened
// again, it is the same pipe, and gets no other reader either way.
bool LogStream::reader_may_come_back() {
    struct stat now;
    return fifo_ && path_ && ::stat(path_, &now) == 0 && now.st_dev == st_.st_dev && now.st_ino == st_.st_ino;
}

// One pass of a wait for room, or for a reader: Done to try the write again,
// or how the wait ends, with error_ set.
LogStream::Stop LogStream::wait(const Bounds& bounds, bool& ready_in_vain) {
    const Clock::time_point now = Clock::now();
    error_ = EAGAIN;
    // A reader that takes less than a page at a time frees no room until the
    // page is read to its end, but the pipe's unread bytes go down (they go
    // up only by other writers).
    if (can_count_) {
        int u;
        if (::ioctl(fd_, FIONREAD, &u) != 0) {
            can_count_ = false;  // progress is then seen by writes alone
        } else {
            if ((unread_ >= 0 && u < unread_) || (stalled_ && stall_unread_ >= 0 && u < stall_unread_))
                took_something(now);
            unread_ = u;
        }
    }
    Clock::rep end = bounds.end.load(std::memory_order_relaxed);
    const Clock::rep flush = bounds.flush.load(std::memory_order_relaxed);
    // Ctrl-C: no grace, and no stall mark (the reader did nothing wrong).
    if (end == Bounds::kCut) {
        error_ = EINTR;
        return Stop::Lose;
    }
    if (flush == Bounds::kCut && end == Bounds::kNone) return Stop::Keep;
    if (stalled_) return Stop::Lose;
    if (!since_) since_ = now;
    // Once the process has no thread of its own left, a paused reader gets
    // the end's bound, as at the end. Looked at once the reader has paused a
    // while, then once a slice: a thread that has just ended may still be
    // counted for a moment.
    if (end == Bounds::kNone && now - *since_ >= 100ms && (!looked_ || now - *looked_ >= 100ms)) {
        looked_ = now;
        if (log_detail::WriterLife::only_writers_left(0)) process_ended_ = now;
    }
    if (end == Bounds::kNone && process_ended_) end = process_ended_->time_since_epoch().count();
    // Seen anew each pass: a flush or the end may begin meanwhile. The end
    // gives the reader kEndWait from the later of its start and the reader's
    // last progress; so does a flush, but once per pause: a flush loses
    // nothing, so a later one in the same pause need not hold its caller up
    // for that reader again.
    Clock::time_point until = *since_ + kStallWait;
    bool lose = true;
    auto at = [](Clock::rep t) { return Clock::time_point(Clock::duration(t)); };
    if (end != Bounds::kNone) {
        until = std::min(until, std::max(*since_ + kEndWait, at(end)));
    } else if (flush != Bounds::kNone) {
        if (!grace_) grace_ = std::max(*since_ + kEndWait, at(flush));
        if (*grace_ < until) {
            until = *grace_;
            lose = false;
        }
    }
    if (now >= until) {
        if (!lose) return Stop::Keep;
        stalled_ = true;
        stall_unread_ = unread_;
        return Stop::Lose;
    }
    // A fork waits for this thread's lock: step aside, to go on after it.
    if (ForkGate::pending()) {
        yielded_ = true;
        return Stop::Keep;
    }
    // In slices, to see a bound, a fork and the reader's progress.
    auto slice = std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(until - now, 100ms));
    // A device that says it is ready and still takes nothing.
    if (ready_in_vain) std::this_thread::sleep_for(1ms);
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
    // No poll here: look again now and then.
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::min<Clock::duration>(slice, 10ms));
    ready_in_vain = ready > 0;
    return Stop::Done;
}

void LogStream::took_something(Clock::time_point now) {
    since_ = now;
    grace_.reset();
    stalled_ = false;
    stall_unread_ = -1;
}

bool LogStream::keep(std::string_view rest, uint64_t told) {
    if (rest.empty()) return true;
    const size_t was = owed_.size();
    try {
        owed_.append(rest);
        texts_.push_back({was, owed_.size(), told});
        owed_lines_.fetch_add(lines_in(rest), std::memory_order_relaxed);
        return true;
    } catch (const std::bad_alloc&) {
        owed_.resize(was);
        return false;
    }
}

// Forgets the owed texts written to their end; a text begun has had its
// report line written.
void LogStream::retire_sent() {
    if (sent_ == owed_.size()) {
        owed_.clear();
        texts_.clear();
        sent_ = 0;
        return;
    }
    auto gone = std::find_if(texts_.begin(), texts_.end(), [&](const Owed& t) { return t.end > sent_; });
    texts_.erase(texts_.begin(), gone);
    if (!texts_.empty() && texts_.front().start < sent_) texts_.front().told = 0;
    // What was written goes once it is half the buffer.
    if (sent_ >= 65536 && sent_ * 2 >= owed_.size()) {
        owed_.erase(0, sent_);
        for (Owed& t : texts_) {
            t.start = t.start > sent_ ? t.start - sent_ : 0;
            t.end -= sent_;
        }
        sent_ = 0;
    }
}

// Loses the line at `done` of `s`, too long for the file, and each such
// line after it, alone, writing the others. `s` is the owed text, whose
// report lines texts_ tells, or a new one led by a report line of `told`
// losses when told > 0. A report line lost leaves its losses untold.
std::pair<LogStream::Stop, LogStream::Lost> LogStream::past_too_long(std::string_view s, size_t& done, bool owed,
                                                                   uint64_t told, const Bounds& bounds) {
    Stop stop;
    Lost lost;
    do {
        uint64_t untold = done == 0 ? told : 0;
        if (owed) {
            auto t = std::find_if(texts_.begin(), texts_.end(), [&](const Owed& o) { return o.end > done; });
            if (t != texts_.end() && t->start == done) std::swap(untold, t->told);
        }
        lost += untold > 0 ? Lost{0, untold} : Lost{1, 0};
        done = line_end(s, done);
    } while ((stop = send(s, done, bounds)) == Stop::TooLong);
    return {stop, lost};
}

LogStream::Lost LogStream::drop(int error) {
    Lost lost;
    if (sent_ < owed_.size()) {
        error_ = error;
        lost.entries = lines_in(std::string_view(owed_).substr(sent_));
        for (const Owed& t : texts_)
            if (t.told > 0) {
                --lost.entries;  // its report line
                lost.untold += t.told;
            }
        if (sent_ > 0 && owed_[sent_ - 1] != '\n') half_ = true;
    }
    owed_.clear();
    texts_.clear();
    sent_ = 0;
    since_.reset();
    grace_.reset();
    owes_.store(false, std::memory_order_relaxed);
    owed_lines_.store(0, std::memory_order_relaxed);
    return lost;
}

LogStream::Lost LogStream::close() {
    Lost lost = drop(error_ ? error_ : EAGAIN);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return lost;
}

void LogStream::forget_owed() {
    looked_.reset();
    process_ended_.reset();  // the parent's, not this child's
    owed_.clear();
    texts_.clear();
    sent_ = 0;
    half_ = false;  // the parent ends its own line
    since_.reset();
    grace_.reset();
    unread_ = -1;
    yielded_ = false;
    owes_.store(false, std::memory_order_relaxed);
    owed_lines_.store(0, std::memory_order_relaxed);
}

}  // namespace zorv
