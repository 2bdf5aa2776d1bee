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
// way.
//
// The path may also name a pipe, a FIFO or a device (/dev/stdout): it is
// opened write-only and never blocking, neither locked nor rotated. What a
// reader takes is written, however slowly it takes it; with no reader, or
// one that takes nothing for a while, the rest is lost (and counted by the
// logger), never waited for without end. A pipe is written in pieces of
// whole lines of at most PIPE_BUF bytes, which it takes whole or not at
// all: processes sharing it (workers logging to one collector) never tear
// each other's lines, and a write that gives up leaves no half line. Only
// a line longer than that may still be cut.
//
// A path that is a symbolic link is written through and never rotated:
// moving it would move the link, and behind it may be a file of someone
// else's (/dev/stdout -> /proc/self/fd/1: the caller's own output).
//
// A pipe whose reader took nothing for a whole wait, and a lock a whole wait
// could not get, are remembered for every log file of the process (by
// device and inode): the next logger on them does not wait the whole bound
// again.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/file_system.hpp"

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
    // The longest a write waits for a reader that takes nothing from a full
    // pipe; a reader that takes something (a write goes in, or the pipe's
    // unread bytes go down) starts the wait afresh. After one whole such
    // wait, later appends to that pipe (of any logger of the process) wait
    // no more until its reader takes something again.
    static constexpr std::chrono::milliseconds kStallWait{10000};
    // How long a logger that is ending, or a caller flushing it, still
    // waits for a lock; and how long a pipe's reader may then take nothing,
    // counted from when the flush or the end began at the earliest.
    static constexpr std::chrono::milliseconds kEndWait{2000};

    LogFile(FileSystem fs, std::string file_name, std::string rotate_when, uint64_t max_bytes);

    // Where the lines go: the "logs" directory joined with the file name.
    const FileSystem::Path& path() const { return path_; }

    // Moves a full file aside, then appends `text`, whole lines each ending
    // in a line feed, starting on a line of its own. Returns how much of
    // `text` the file keeps: always a prefix ending at a line end. A write
    // cut short (disk full, file size limit) is cut back to it while the
    // lock is held; otherwise, and where the file cannot be cut, the half
    // line is ended (now, or by the next append).
    size_t append(std::string_view text);

    // The error that kept the last append from writing all of its text; 0
    // when it wrote everything. EAGAIN: a pipe's reader took nothing.
    int last_error() const { return last_error_; }

    // The logger is ending, from `by` - kEndWait on: from now on no wait for
    // the lock lasts past `by` (but for kShortLockWait, which it may take
    // still), and a pipe's reader that takes nothing is waited for kEndWait
    // from the later of then and its last progress, not kStallWait. A
    // reader that keeps taking is not cut off: what it takes is not lost.
    // Keeps the earliest time given. Any thread, also while another appends.
    void end_waits_by(Clock::time_point by);

    // Until called again, waits are bounded as by end_waits_by(`by`); none:
    // no such bound. Any thread.
    void bound_waits_by(std::optional<Clock::time_point> by);

private:
    struct Open;
    bool open_locked(Open& f);
    bool wait_for_lock(Open& f);
    bool end_half_line(Open& f);
    void rotate(Open& f);
    size_t append_unlocked(Open& f, std::string_view text);
    size_t append_stream(Open& f, std::string_view text);
    Clock::time_point wait_limit() const {
        return Clock::time_point(Clock::duration(
            std::min(wait_limit_.load(std::memory_order_relaxed), bound_.load(std::memory_order_relaxed))));
    }
    // When a write that has seen no progress from a pipe's reader since
    // `since` gives up. A flush or an end that began after `since` gives the
    // reader kEndWait from its own start (its bound is that start plus
    // kEndWait), never more than the stall wait would.
    Clock::time_point give_up_at(Clock::time_point since) const {
        const Clock::time_point bound = wait_limit();
        const Clock::time_point stall = since + kStallWait;
        return bound == Clock::time_point::max() ? stall : std::min(stall, std::max(since + kEndWait, bound));
    }

    // Which file and how far: the end of our last write, or of a half line
    // of ours that could not be cut. `end` is -1 when not known (a write
    // without the lock, where others may have appended before ours landed;
    // a pipe): then `half` says a half line of ours may still be open.
    struct Mark {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t end = -1;
        off_t half = 0;  // bytes of a half line before `end`
    };
    // What the path held at the last append.
    enum class Kind : uint8_t { Unknown, Regular, Stream };

    const FileSystem fs_;
    const FileSystem::Path path_;
    const bool rotates_;
    const uint64_t max_bytes_;
    Mark last_;  // what we left at the file's end, if it is still there
    int last_error_ = 0;
    Kind kind_ = Kind::Unknown;
    std::atomic<Clock::rep> wait_limit_{Clock::duration::max().count()};
    std::atomic<Clock::rep> bound_{Clock::duration::max().count()};
};

}  // namespace zorv
