// The framework's structured logger. Callers pay for a level check, a sampling
// draw and an append to their own thread's queue (no lock shared with other
// callers); one background thread per logger merges the threads' queues,
// formats the entries and appends them to the log file, rotating it by size;
// other loggers and processes may share the file. The thread runs while a
// thread that logs to it does (writer_life.hpp): it never keeps a process
// alive by itself.
// Nothing is dropped: a thread that gets 32,768 entries ahead of the writer
// (what a pipe still owes its slow reader counted in) waits for it instead of
// growing its queue without bound. Copies share the
// queues and the thread; the last copy to go writes what is still queued,
// joins the thread and closes a pipe it kept open. A fork never waits for a
// pipe's reader: a write waiting for one steps aside and goes on after it
// (log_fork.hpp). A forked child drops what its parent queued or still owes
// (the parent writes it); its first entry starts a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "fs/file_system.hpp"
#include "log/log_config.hpp"
#include "log/log_line.hpp"

namespace zorv {

// Flush rules: every `flush_interval` at the latest, at once when
// `batch_size` entries wait (counted exactly for one calling thread; with
// several, a caller's count may lag by about 64 entries per other thread,
// and the flush thread recounts exactly at least every 100 ms).
struct LogFlushPolicy {
    std::chrono::milliseconds flush_interval{500};
    size_t batch_size = 1000;
};

class Logger {
public:
    // Copies the settings (a NaN sampling rate counts as 1.0). The flush
    // thread starts with the first entry; where no thread can be started,
    // the calls write themselves.
    Logger(const LogConfig& config, FileSystem fs, LogFlushPolicy policy = {});

    // True when an entry of this level and target survives the level filter
    // and the sampling draw (one draw per call).
    bool admits(LogLevel level, std::string_view target) const;

    // Records one entry, or drops it below the level or to sampling.
    void log_message(LogLevel level, std::string_view target, std::string message) const {
        if (admits(level, target)) enqueue(level, target, std::move(message));
    }

    // Formats only what survives the filter and the draw.
    template <class... Args>
    void log(LogLevel level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) const {
        if (!admits(level, target)) return;
        std::string message;
        try {
            message = fmt::format(f, std::forward<Args>(args)...);
        } catch (const std::bad_alloc&) {
            count_unwritten(1);
            return;
        }
        enqueue(level, target, std::move(message));
    }

    // Writes every entry queued so far before returning: on the caller's
    // thread when nothing there can wait (a regular file whose lock is free,
    // the logger's thread not writing), else the logger's thread writes them
    // and the caller waits for it holding no lock. A
    // pipe's reader is waited for as long as it takes something, however
    // slowly; one that takes nothing for LogFile::kEndWait ends the wait, and
    // what it did not take stays queued for the logger's thread, which waits
    // for the reader as always (log_stream.hpp). A lock somebody keeps that
    // long ends the wait too: the lines go in without it. Ctrl-C, through the
    // interrupt check (core/interrupt.hpp), ends the wait as the bound does.
    void flush() const;

    // Entries lost since the start: memory ran out while queueing or writing
    // them, or their lines could not be written to the file. Logging itself
    // never throws. The file keeps whole lines only (its other writers' too;
    // on a pipe, lines of up to PIPE_BUF bytes: see log_stream.hpp), and the
    // next text written after a loss starts with a warning line of target
    // "ZORV.Logger" and message "lost_entries=<n>", n counting the losses
    // since the last such line. Losses no such line tells of when the logger
    // ends go to standard error, once: how many, and the file.
    uint64_t unwritten() const;

    LogLevel level() const { return level_; }
    float sampling_default() const { return sampling_default_; }
    // True when no other copy shares this logger's queue and thread.
    bool sole_handle() const { return shared_.use_count() == 1; }

    struct Shared;

private:
    void enqueue(LogLevel level, std::string_view target, std::string message) const;
    void count_unwritten(uint64_t n) const;

    LogLevel level_;
    float sampling_default_;
    std::shared_ptr<Shared> shared_;
};

// Writes what every live logger holds, stops their threads and closes their
// pipes; a later entry starts a thread again, for the next end to stop. For
// process exit: the first logger registers it with atexit, so it runs
// however exit() comes (writer_life.hpp). The loggers end together: stuck pipes and locks hold the end up once
// for all of them (LogFile::kEndWait), not once each. Ctrl-C cuts the wait:
// what is left is lost and reported. Once Ctrl-C has cut any wait of a
// logger, an end no longer waits past its bound for a reader that is slow
// but still taking.
void flush_all_loggers();

}  // namespace zorv
