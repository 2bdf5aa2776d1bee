// The log file when the path names a pipe, a FIFO, a socket or a device
// (/dev/stdout).
//
// It is opened once, write-only, non-blocking and close-on-exec, and kept
// open until the logger ends: a FIFO's reader sees the end of the file when
// its last writer closes, so a writer that closed it between batches would
// end `cat`, a `while read` loop and most log shippers after the first one.
// A socket cannot be opened by its path (/dev/stdout under a service
// manager that sends a unit's output to its journal): its descriptor is
// duplicated instead, and written with send(MSG_DONTWAIT), since the
// duplicate shares its flags with the process's own descriptor.
//
// A FIFO whose reader has gone keeps what it holds for the next reader as
// long as a writer holds it open: the descriptor is kept while the path
// still names that FIFO, and it is opened again only when the path names
// another file. What a write could not put in is lost, and counted, as for
// any stream whose reader has gone; an anonymous pipe or a socket gets no
// other reader.
//
// What its reader takes is written, however slowly it takes it: a write
// waits for room while the reader takes something at least every
// kStallWait (a write goes in, or the pipe's unread bytes go down). Only a
// reader that took nothing for a whole kStallWait, or the logger's end,
// loses what is left (counted by the logger) and marks the pipe stalled for
// every log file of the process, with its unread bytes then: a later write
// gives up at once unless that count has gone down since.
//
// A caller's flush, or a fork, only ends the current wait. What could not
// be written yet stays owed, from a line start and in order, and the next
// write (the logger's thread) goes on with it before anything newer. A flush
// gives a paused reader kEndWait from the later of its own start and the
// reader's last progress, once per pause; so does the logger's end, which
// then loses what is left. A fork is stepped aside for only by a write that
// would wait: one that finds room goes on. Ctrl-C cuts a flush's or the
// end's wait at once (Bounds::kCut).
//
// A pipe is written in pieces of whole lines of at most PIPE_BUF bytes,
// which it takes whole or not at all: processes sharing it never tear each
// other's lines, and a write that gives up leaves no half line. Only a
// longer line, written alone, may be cut, or have other writers' lines land
// inside it. A Unix stream socket queues a send in buffers of at most half
// its send buffer (SO_SNDBUF) less 64 bytes, and takes one whole whenever it
// is not full: a longer piece may be taken in part, and another writer's
// lines land before its rest. Its pieces are kept within that size too, so
// that it takes each whole or not at all: read at the open (PIPE_BUF where it
// cannot be read), and again whenever it takes a piece in part, as it does
// once its buffer has shrunk (kept where it cannot be read): only the line
// in flight then may be torn. A TCP socket may take any piece in part: its
// lines are not kept whole against other writers. A datagram or seqpacket
// socket (/dev/log, a journal's) takes each piece as one datagram, whole or
// not at all: one it refuses as too long (EMSGSIZE) goes again as fewer
// lines, and a line too long alone is lost, and counted, the others written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv {

class LogStream {
public:
    using Clock = std::chrono::steady_clock;

    // The longest a write waits for a reader that takes nothing.
    static constexpr std::chrono::milliseconds kStallWait{10000};
    // What a flush or the logger's end gives a paused reader.
    static constexpr std::chrono::milliseconds kEndWait{2000};

    // What limits a wait besides kStallWait, as times since the clock's
    // epoch (kNone: nothing; kCut: now, no grace), read on every pass: either
    // may come while a write waits. `end`: the logger ends, what is left is
    // lost; `flush`: a caller flushes, what is left stays owed.
    struct Bounds {
        static constexpr Clock::rep kNone = Clock::duration::max().count();
        static constexpr Clock::rep kCut = Clock::duration::min().count();
        const std::atomic<Clock::rep>& end;
        const std::atomic<Clock::rep>& flush;
    };

    // What a write settled as lost: entries (of its text, or owed by an
    // earlier one), and the losses that lost report lines had told of.
    struct Lost {
        uint64_t entries = 0;
        uint64_t untold = 0;
        Lost& operator+=(const Lost& o) {
            entries += o.entries;
            untold += o.untold;
            return *this;
        }
    };

    LogStream() = default;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    ~LogStream();

    bool is_open() const { return fd_ >= 0; }
    // Takes `fd`, open write-only on the file `st` that `path` named (kept:
    // it must outlive the stream): non-blocking, unless it is a socket.
    void open(int fd, const struct stat& st, const char* path);

    // Writes what earlier writes still owe, then `text`: whole lines,
    // `entries` of them after a report line of `told` losses when told > 0.
    Lost write(std::string_view text, uint64_t entries, uint64_t told, const Bounds& bounds);

    // Set by write: something is owed (any thread may ask), and how many
    // lines; the write stepped aside for a fork; the reader was gone (EPIPE):
    // what is owed is kept for one more try, on the same FIFO or (the
    // descriptor closed) on the path opened again; the error that kept it
    // from writing everything (0 when it did).
    bool owes() const { return owes_.load(std::memory_order_relaxed); }
    uint64_t owed_lines() const { return owed_lines_.load(std::memory_order_relaxed); }
    bool yielded_to_fork() const { return yielded_ && owes(); }  // with nothing owed, nothing waits
    bool broken() const { return broken_; }
    int error() const { return error_; }

    // Loses what is owed, for `error`.
    Lost drop(int error);
    // The logger's end: loses what is owed and closes the descriptor.
    Lost close();
    // In a forked child: what is owed is the parent's, which writes it.
    void forget_owed();

private:
    // TooLong: the line at `done` is too long for the file (one datagram).
    enum class Stop : uint8_t { Done, Keep, Lose, Fail, TooLong };
    class QuietSigpipe;
    Stop send(std::string_view s, size_t& done, const Bounds& bounds);
    ssize_t put(const char* p, size_t n);
    Stop wait(const Bounds& bounds, bool& ready_in_vain);
    bool reader_may_come_back();
    void took_something(Clock::time_point now);
    // False, nothing kept, when there is no memory for it.
    bool keep(std::string_view rest, uint64_t told);
    void retire_sent();
    std::pair<Stop, Lost> past_too_long(std::string_view s, size_t& done, bool owed, uint64_t told,
                                        const Bounds& bounds);
    void count_owed();

    // An owed text: where it lies in owed_, and the losses its report line
    // tells of until any of it is written.
    struct Owed {
        size_t start, end;
        uint64_t told;
    };

    int fd_ = -1;
    struct stat st_ {};
    const char* path_ = nullptr;
    bool fifo_ = false;  // a pipe or a FIFO
    bool socket_ = false;
    bool can_count_ = false;  // FIONREAD answers (pipes only: a tty counts its input)
    // The longest piece a pipe or a socket takes whole or not at all; lowered
    // by a datagram too long; a Unix stream socket's read again when it
    // takes a piece in part (resizes_).
    size_t piece_ = 0;
    bool resizes_ = false;
    bool sigpipe_ = false;      // a write raised SIGPIPE
    std::string owed_;
    size_t sent_ = 0;  // owed_[sent_, size) is still to write
    std::vector<Owed> texts_;
    bool half_ = false;  // a line of ours was cut: end it before anything else
    // Since the reader last took something (or, waiting, since the wait
    // began); none while writes go in.
    std::optional<Clock::time_point> since_;
    std::optional<Clock::time_point> grace_;  // what flushes give it in this pause
    // When the process was last looked at for threads of its own, and since
    // when it has had none (only the loggers' writers).
    std::optional<Clock::time_point> looked_, process_ended_;
    // Wide: they grow by what we write while the reader's progress is not
    // yet seen, which may run past 2 GiB.
    int64_t unread_ = -1;  // the pipe's unread bytes at the last look; -1: not known
    bool stalled_ = false;
    int64_t stall_unread_ = -1;  // unread bytes when the pipe was marked stalled
    bool yielded_ = false, broken_ = false;
    int error_ = 0;
    std::atomic<bool> owes_{false};
    std::atomic<uint64_t> owed_lines_{0};
};

// What losing `text` past its first `kept` bytes loses; `text` as given to
// LogStream::write.
LogStream::Lost lost_after(std::string_view text, size_t kept, uint64_t entries, uint64_t told);

}  // namespace zorv
