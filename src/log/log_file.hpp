// The log file as its writers share it: the loggers of this process and of
// other processes (workers of one application) append to one file and rotate
// it. O_APPEND makes each write() land whole at the end, but a write cut
// short and its repair (cutting the half line back off) are two steps, and a
// text may take several writes: another writer's append in between would be
// cut away or fused with the half line. So every append holds an exclusive
// advisory lock (flock) on the file it opened, across the rotation check,
// the write and the repair, after making sure that the file is still the one
// at the path (another writer may have rotated it meanwhile). flock, not
// fcntl locks: two loggers of one process must exclude each other too, and
// closing another descriptor of the file must not drop the lock. Writers
// that take no lock are not kept out; their half lines are ended, not cut.
//
// A writer holds the lock for a few system calls. One that holds it far
// longer is stopped (Ctrl-Z, a debugger) or stuck: after a bounded wait the
// append goes ahead unlocked, in writes that each start on a line start and
// that nothing cuts back; a full file is moved aside only by a rename that
// never replaces a file. A file system without flock is written the same
// way. A flush written on the caller's own thread does neither: where the
// lock is not free at once, its file's or, after its own rotation, the new
// file's, it stops and leaves its text to the logger's thread
// (LockWait::None), which waits as above. Neither does a wait for the lock
// that a fork interrupts: it steps aside, its text kept, and goes on once
// the fork is through (log_fork.hpp). Only Ctrl-C ends a wait with the text
// written without the lock.
//
// The path may also name a pipe, a FIFO or a device (/dev/stdout): it is
// neither locked nor rotated, and it is kept open from the batch that opens
// it until the logger ends (log_stream.hpp: how its reader is waited for,
// and what a flush or a fork leaves owed).
//
// A path that is a symbolic link is written through and never rotated:
// moving it would move the link, and behind it may be a file of someone
// else's (/dev/stdout -> /proc/self/fd/1: the caller's own output).
//
// A lock a whole wait could not get, and a pipe whose reader took nothing
// for a whole wait, are remembered for every log file of the process (by
// device and inode): the next logger on them does not wait the whole bound
// again.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/invariant.hpp"
#include "fs/file_system.hpp"
#include "log/log_stream.hpp"

namespace zorv {

class LogFile {
public:
    using Clock = std::chrono::steady_clock;

    // The longest an append waits for the lock another writer holds. A live
    // writer holds it for a few system calls and one write of at most a few
    // MiB (microseconds; a slow disk's write-back throttling or a loaded
    // machine may stretch that to a few hundred milliseconds): a holder
    // still there after this long is stopped.
    static constexpr std::chrono::milliseconds kLockWait{2000};
    // Once the lock was found stuck, later appends (of any logger of the
    // process) wait only this long for it until it is taken again; also the
    // shortest wait for it once the logger is ending (see end_waits_by).
    static constexpr std::chrono::milliseconds kShortLockWait{20};
    // The longest a write waits for a pipe's reader that takes nothing.
    static constexpr std::chrono::milliseconds kStallWait = LogStream::kStallWait;
    // How long a logger that is ending still waits for a lock; what a flush
    // or the end gives a pipe's paused reader.
    static constexpr std::chrono::milliseconds kEndWait = LogStream::kEndWait;
    // A flush's wait for a lock lasts kEndWait from its own start, never less
    // than a whole lock wait: a flush cuts no lock wait short, so none marks
    // a lock held that a whole wait would have got.
    static_assert(kEndWait >= kLockWait);

    using Lost = LogStream::Lost;

    // May an append wait for the lock another writer holds? The logger's
    // thread may, for a bounded time (kLockWait). A caller's own thread may
    // not (None): where the lock is not free at once, its own file's or the
    // new file's after a rotation, it writes nothing and stops.
    enum class LockWait : uint8_t { Bounded, None };

    // What an append settled as lost (of its text, or of an earlier one's),
    // and whether its caller must stop: with LockWait::None, the lock was
    // not free at once, or a wait for it stepped aside for a fork
    // (yielded_to_fork()); nothing of the text went in. The text is kept, in
    // order, for the next append that may wait (owes() until then), or
    // counted in `lost` where there was no memory to keep it.
    struct Result {
        Lost lost;
        bool not_now = false;
    };

    LogFile(FileSystem fs, std::string file_name, std::string rotate_when, uint64_t max_bytes);
    ~LogFile();

    // Where the lines go: the "logs" directory joined with the file name.
    const FileSystem::Path& path() const { return path_; }

    // Moves a full file aside, then appends `text`: whole lines each ending
    // in a line feed, `entries` of them after a report line of `told`
    // losses when told > 0, starting on a line of its own. Returns what it
    // lost: the file keeps a prefix ending at a line end. A write cut short
    // (disk full, file size limit) is cut back to it while the lock is held;
    // otherwise, and where the file cannot be cut, the half line is ended
    // (now, or by the next append). A stream may keep what it cannot write
    // yet (owes()), and an append may settle an earlier one's losses. Text
    // a caller that could not wait left goes in first.
    Result append(std::string_view text, uint64_t entries, uint64_t told, LockWait wait);

    // The error behind the last append's losses, or what keeps a stream's
    // text owed; 0 when it wrote everything. EAGAIN: a pipe's reader took
    // nothing.
    int last_error() const { return last_error_; }

    // A stream still owes text, or an append kept some, and how many lines
    // (any thread may ask); the last try of what is owed stepped aside for a
    // fork. Never true with nothing owed: a writer that retries until
    // written stops once nothing is.
    bool owes() const { return stream_.owes() || kept_.lines() > 0; }
    uint64_t owed_lines() const { return stream_.owed_lines() + kept_.lines(); }
    bool yielded_to_fork() const { return kept_.waits_for_fork() || stream_.yielded_to_fork(); }

    // For a caller that must not wait: opens the regular file that the last
    // append wrote and takes its lock now, so that its appends until
    // let_go() (LockWait::None) need no open of their own. False, nothing
    // held, when that would wait: the lock is another writer's, the path
    // names a stream, something is owed, or nothing was appended yet.
    bool hold_without_waiting();
    void let_go();

    // The logger's end: a stream loses what it still owes and is closed;
    // text left by a caller that could not wait is lost too.
    Lost close_stream();
    // In a forked child: what is owed is the parent's to write, and the
    // end's bound (or Ctrl-C) the parent's end: the child's waits are its own.
    void forget_owed();

    // The logger is ending, from `by` - kEndWait on: from now on no wait for
    // a lock lasts past `by` (but for kShortLockWait, which it may take
    // still), and a pipe's paused reader gets kEndWait from the later of then
    // and its last progress (log_stream.hpp); what it does not take then is
    // lost. A reader that keeps taking is not cut off.
    // Keeps the earliest time given. Any thread, also while another appends.
    void end_waits_by(Clock::time_point by);

    // The earliest end given (max: none yet).
    Clock::time_point ends_by() const { return time_of(wait_limit_); }
    // Ctrl-C: the end's waits give up now (what is owed is lost), or the
    // flush's, until the flush is over (what is owed stays owed). A wait for
    // a lock ends too: the text goes in without it. Any thread.
    void cut_end() { wait_limit_.store(LogStream::Bounds::kCut, std::memory_order_relaxed); }
    void cut_flush() { bound_.store(LogStream::Bounds::kCut, std::memory_order_relaxed); }

    // Until called again, a caller flushes from `by` - kEndWait on: a wait
    // for a pipe's paused reader ends as at the end (but once per pause),
    // and what it did not take stays owed; a wait for a lock lasts kEndWait
    // from its own start at the most. None: no flush. Any thread.
    void bound_waits_by(std::optional<Clock::time_point> by);

private:
    struct Open;

    // Why kept text waits: a caller that may not wait stopped where the lock
    // was not free at once, or a wait for the lock stepped aside for a fork.
    enum class Why : uint8_t { Nothing, Caller, Fork };

    // Text an append could not write yet, and the wait it is in, in one
    // place: the wait ends with the text, whether it is written, counted
    // lost at the end or forgotten in a forked child. Invariants (checked
    // in debug and sanitizer builds):
    //   - empty: no wait (Why::Nothing, no start);
    //   - a wait's start belongs to a wait for the lock that stepped aside
    //     for a fork (Why::Fork), and goes on from there;
    //   - lines() counts the kept texts' lines, at least one each.
    class Kept {
    public:
        struct Text {
            std::string text;
            uint64_t entries, told;
        };
        bool empty() const { return texts_.empty(); }
        uint64_t lines() const { return lines_.load(std::memory_order_relaxed); }
        bool waits_for_fork() const { return why_ == Why::Fork; }
        std::optional<Clock::time_point> lock_wait_began() const { return began_; }
        const std::vector<Text>& texts() const { return texts_; }
        // Adds a text at the end; false, nothing kept, without memory for it.
        bool keep(std::string_view text, uint64_t entries, uint64_t told);
        // The first `n` texts are settled (written or counted lost).
        void settled(size_t n);
        // The wait that what is kept is in now, after a try; none once empty.
        void waits(Why why, std::optional<Clock::time_point> began) {
            if (texts_.empty()) why = Why::Nothing;
            why_ = why;
            began_ = why == Why::Fork ? began : std::nullopt;
        }
        // Everything, counted lost, or forgotten (the parent's to write).
        Lost drop();
        void forget();
#if ZORV_CHECKS
        void check() const;
#else
        void check() const {}
#endif

    private:
        std::vector<Text> texts_;  // in order
        std::atomic<uint64_t> lines_{0};
        Why why_ = Why::Nothing;
        std::optional<Clock::time_point> began_;
    };

    // One append's wait as it goes: whether it may wait, when its wait for
    // the lock began (taken up from the kept text's), and why it stopped.
    struct Attempt {
        LockWait wait;
        std::optional<Clock::time_point> began;
        Why stopped = Why::Nothing;
        bool may_wait() const { return wait == LockWait::Bounded; }
    };

    Result append_after_kept(std::string_view text, uint64_t entries, uint64_t told, Attempt a);
    Result stopped(std::string_view text, uint64_t entries, uint64_t told, const Attempt& a, Lost lost);
    Lost append_one(std::string_view text, uint64_t entries, uint64_t told, Attempt& a);
    Lost keep(std::string_view text, uint64_t entries, uint64_t told);
    bool open_locked(Open& f, Attempt& a);
    bool wait_for_lock(Open& f, Attempt& a);
    bool end_half_line(Open& f);
    void rotate(Open& f, Attempt& a);
    // The path opened and looked at. A descriptor of ours that it names,
    // itself or through links (/dev/stdout -> /proc/self/fd/1), is reached
    // through /proc/thread-self: /proc/self answers ENOENT once the main
    // thread has left by pthread_exit. Where that is missing or an open
    // there fails, the path itself.
    void find_descriptor();
    int open_path(int mode);
    [[gnu::cold, gnu::noinline]] int open_through(int mode);
    int stat_path(struct stat& st) const;
    const char* stream_path() const { return through_.empty() ? path_.c_str() : through_.c_str(); }
    size_t append_locked(Open& f, std::string_view text);
    size_t append_unlocked(Open& f, std::string_view text);
    Lost append_stream(std::string_view text, uint64_t entries, uint64_t told, bool held, Attempt& a);
    Lost lose(uint64_t entries, uint64_t told, int error);
    // The invariants above, and: stepped aside for a fork only while owing.
#if ZORV_CHECKS
    void check() const;
#else
    void check() const {}
#endif
    bool cut() const;
    static Clock::time_point time_of(const std::atomic<Clock::rep>& t) {
        return Clock::time_point(Clock::duration(t.load(std::memory_order_relaxed)));
    }

    // Which file and how far: the end of our last write, or of a half line
    // of ours that could not be cut. `end` is -1 when not known (a write
    // without the lock, where others may have appended before ours landed):
    // then `half` says a half line of ours may still be open.
    struct Mark {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t end = -1;
        off_t half = 0;  // bytes of a half line before `end`
    };
    // What the path held at the last append.
    enum class Kind : uint8_t { Unknown, Regular, Stream };

    std::unique_ptr<Open> held_;  // by hold_without_waiting(), locked
    Kept kept_;
    const FileSystem fs_;
    const FileSystem::Path path_;
    int descriptor_ = -1;   // the descriptor of ours the path names; -1: none
    std::string through_;  // it, under /proc/thread-self
    const bool rotates_;
    const uint64_t max_bytes_;
    Mark last_;  // what we left at the file's end, if it is still there
    int last_error_ = 0;
    Kind kind_ = Kind::Unknown;
    LogStream stream_;
    std::atomic<Clock::rep> wait_limit_{LogStream::Bounds::kNone};
    std::atomic<Clock::rep> bound_{LogStream::Bounds::kNone};
};

}  // namespace zorv
