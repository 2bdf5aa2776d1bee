// When a logger's writer thread runs, and how a process's end reaches it.
//
// The rule, on every path: every entry is written to the file (a regular
// file under its lock, or without it only after a whole wait found the lock
// stuck), or counted lost and reported, in the file's next text or at the
// logger's end on standard error. However the process ends:
//   - a return from main, exit() in a signal handler, and exit() called by
//     glibc on the last thread (a main thread that ended by pthread_exit, a
//     forked child whose thread ended): the loggers end in an exit handler
//     (flush_all_loggers, registered with the first logger), within the
//     end's bound (LogFile::kEndWait), and report what they could not write;
//   - Python's sys.exit and signal handlers: the interpreter's end does the
//     same, and the exit handler finds nothing left;
//   - a forked child, living on or ending: it writes what it logs itself,
//     the parent what the parent logged.
// _exit, SIGKILL and a signal without a handler end a process with nothing
// run: what is still queued then is lost unreported.
//
// A logger has no thread until something needs one: the first entry queued,
// a flush that cannot write on the caller's own thread, an entry queued
// after the logger's end. The thread lives while a thread that logged to the
// logger lives, or while something is queued or owed. Once every thread that
// logged to it has ended and it has written everything, it ends too (once
// idle that way for 100 ms, so that a program whose threads come and go does
// not start one per thread); the next entry starts another. So no writer keeps a
// process alive by itself: a forked child whose thread ends, or a C++ main
// that calls pthread_exit (seen through a thread-specific key's destructor,
// which glibc runs there, where it runs no thread_local one), ends once its
// lines are written. When the thread that ends is the last of the process's
// own (only writers are left: /proc/self/stat's count, less a main thread
// that is a zombie, against the writers counted from their start), what is
// still owed gets the end's bound, not a live process's patience; a writer
// waiting for a paused reader looks again once a slice. Where /proc cannot
// be read, a live process's patience it is (LogStream::kStallWait), and the
// end reports the rest. A writer is counted from the moment it is started
// until its body returns; a forked child counts none of its parent's.
//
// A logger never joins the thread it runs on: the last thread of a process
// runs the exit handlers, and so a static logger's end, on its way out.
//
// Nothing starts a thread in a fork's child handler: the child starts its
// own writer when it first logs or flushes.
//
// The state says whether a thread runs, and what it waits for:
//   kNone  no thread; the next caller that needs one starts it (start());
//   kBusy, kIdle, kWaitBatch, kWoken  a thread runs (see the logger's loop).
// A thread leaves by storing kNone and then looking once more for work that
// came meanwhile: a caller that saw kNone starts a new thread, one that saw
// the thread running woke it (a flush, under the logger's lock) or had its
// entry seen by that last look (an entry: the heavy barrier pairs with the
// caller's signal fence). The leaving thread takes its work back only by
// moving kNone to kBusy, so a caller that won that move starts the new one.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace zorv::log_detail {

class WriterLife {
public:
    static constexpr int kBusy = 0, kIdle = 1, kWaitBatch = 2, kWoken = 3, kNone = 4;

    std::atomic<int> state{kNone};

    // Starts a thread running `body` unless one runs or another caller is
    // starting it. Joins the one that left before. False when no thread
    // could be started: nothing runs then, and the caller writes itself.
    // `running(true)` is called, with start_mu_ held, before the thread
    // starts; `running(false)` when it could not be started after all.
    template <class Body, class Running>
    bool start(Body&& body, Running&& running) {
        int none = kNone;
        if (!state.compare_exchange_strong(none, kBusy, std::memory_order_seq_cst)) return true;
        std::lock_guard s(start_mu_);
        join_left();
        running(true);
        // Counted before it exists: a thread of ours that ends meanwhile
        // must not take the process for one with threads of its own left.
        running_.fetch_add(1, std::memory_order_relaxed);
        try {
            thread_ = std::thread([body = std::forward<Body>(body)]() mutable {
                body();
                running_.fetch_sub(1, std::memory_order_relaxed);
            });
            return true;
        } catch (...) {
            running_.fetch_sub(1, std::memory_order_relaxed);
            running(false);
            state.store(kNone, std::memory_order_seq_cst);
            return false;
        }
    }

    // Joins the thread that left, if any; `still_gone` (called with the
    // start lock held) says whether no thread has started since. False
    // when one has: wait for that one too.
    template <class StillGone>
    bool join_gone(StillGone&& still_gone) {
        std::lock_guard s(start_mu_);
        if (!still_gone()) return false;
        join_left();
        return true;
    }

    // In a forked child: the parent's thread is not here.
    void forget_in_child() noexcept {
        new (&start_mu_) std::mutex;
        new (&thread_) std::thread;
        state.store(kNone, std::memory_order_relaxed);
    }
    // Once per fork, in the child: none of the parent's writers is here.
    static void none_running_in_child() noexcept { running_.store(0, std::memory_order_relaxed); }

    // Whether the process has no threads but the writers and `exiting`
    // threads about to end: /proc/self/stat's thread count. False where it
    // cannot be read.
    static bool only_writers_left(int exiting) noexcept;

private:
    // Joins the thread that has left, if any, unless it is the calling one:
    // the last thread of a process runs its exit (and so a static logger's
    // end) on its own way out.
    void join_left() {
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();  // it has left: a few instructions to go
    }

    static inline std::atomic<int> running_{0};  // writer threads of all loggers, from their start
    std::mutex start_mu_;                         // thread_
    std::thread thread_;
};

}  // namespace zorv::log_detail
