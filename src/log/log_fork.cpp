#include "log/log_fork.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "log/writer_life.hpp"

namespace zorv::log_detail {

void ForkGate::wait_past(uint64_t ticket) {
    while (ended_.load(std::memory_order_acquire) < ticket) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

namespace {

void before_fork() {
    ForkGate::begins();
    LiveLoggers& live = live_loggers();
    live.mu.lock();
    for (Logger::Shared* s : live.all) lock_for_fork(*s);
}

void after_fork_parent() {
    LiveLoggers& live = live_loggers();
    for (Logger::Shared* s : live.all) unlock_after_fork(*s);
    live.mu.unlock();
    ForkGate::ends();
}

void after_fork_child() {
    LiveLoggers& live = live_loggers();  // made: the prepare handler used it
    new (&live.mu) std::mutex;
    ForkGate::ended_in_child();
    WriterLife::none_running_in_child();
    for (Logger::Shared* s : live.all) reset_in_child(*s);
}

}  // namespace

LiveLoggers& live_loggers() {
    static auto* live = [] {
        auto* l = new LiveLoggers;  // outlives every logger, even at exit
        ::pthread_atfork(before_fork, after_fork_parent, after_fork_child);
        // However exit() comes (a return from main, a handler's exit, the
        // last thread of a process whose main thread has ended), the loggers
        // end then: what they hold is written or reported, never dropped
        // unseen. Registered before any logger is made: a static logger
        // ends before this runs.
        (void)std::atexit(flush_all_loggers);
        return l;
    }();
    return *live;
}

}  // namespace zorv::log_detail
