// The loggers and fork().
//
// fork() copies the process with the forking thread alone, so each logger's
// locks and queues must be in a consistent state at that moment. The prepare
// handler takes, in this order:
//   1. the fork gate (ForkGate::begins): from now on a write that would wait
//      for a pipe's reader or a file's lock steps aside within one poll
//      slice, letting go of its logger's write lock;
//   2. the lock of the live loggers' registry;
//   3. for each live logger, its write lock, then the lock of its ring list,
//      then its state lock.
// The parent handler lets go of them in the opposite order and closes the
// gate; the child re-makes them (their holders are not in the child).
//
// Which waits may hold any of these: none but a write to the log file, which
// steps aside for a fork. Everything else holds them for a few instructions.
// No thread holds any of them while it waits for another thread (a join, a
// flush it asked the logger's thread for) or asks the interrupt check: that
// check may take the interpreter lock, which a forking Python thread holds
// until fork() returns.
//
// What the child handler may use: no lock, and nothing made on first use that
// another thread may have been making at the fork. The call clock is made
// before the registry, and the registry before the handlers are registered
// (the prepare handler, which runs first, uses it); the stuck-file tables
// need no making.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "log/logger.hpp"

namespace zorv::log_detail {

// Whether a fork is under way, and which: a write steps aside for the forks
// begun so far and goes on once they have ended, whatever forks begin later.
class ForkGate {
public:
    static void begins() { begun_.fetch_add(1, std::memory_order_relaxed); }
    static void ends() { ended_.fetch_add(1, std::memory_order_release); }
    static void ended_in_child() { ended_.store(begun_.load(std::memory_order_relaxed), std::memory_order_relaxed); }
    static bool pending() {
        return begun_.load(std::memory_order_relaxed) != ended_.load(std::memory_order_relaxed);
    }
    // The forks begun so far, to wait past.
    static uint64_t ticket() { return begun_.load(std::memory_order_relaxed); }
    // Returns once the forks of `ticket` have ended (the prepare handlers run
    // one fork at a time: they queue on the registry's lock).
    static void wait_past(uint64_t ticket);

private:
    static inline std::atomic<uint64_t> begun_{0};
    static inline std::atomic<uint64_t> ended_{0};
};

// The live loggers: the fork handlers lock them, flush_all_loggers ends them.
struct LiveLoggers {
    std::mutex mu;
    std::set<Logger::Shared*> all;
};
// Made on first use, which registers the fork handlers.
LiveLoggers& live_loggers();

// What a fork does to one logger; defined with the logger.
void lock_for_fork(Logger::Shared& s) noexcept;
void unlock_after_fork(Logger::Shared& s) noexcept;
void reset_in_child(Logger::Shared& s) noexcept;

}  // namespace zorv::log_detail
