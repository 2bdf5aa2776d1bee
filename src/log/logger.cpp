#include "log/logger.hpp"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/facade.hpp"
#include "core/interrupt.hpp"
#include "core/random.hpp"
#include "log/call_clock.hpp"
#include "log/log_file.hpp"
#include "log/log_fork.hpp"
#include "log/log_ring.hpp"
#include "log/thread_start.hpp"
#include "log/writer_life.hpp"

namespace zorv {

using log_detail::CallClock;
using log_detail::ForkGate;
using log_detail::kBlockSlots;
using log_detail::live_loggers;
using log_detail::Ring;
using log_detail::WriterLife;
using LockWait = LogFile::LockWait;

namespace {

// Keep-rate of the targets with a fixed one; negative for the rest.
float fixed_rate(std::string_view target) {
    switch (target.size()) {
        case 5: if (target == "error") return 2.0f; break;
        case 10: if (target == "cache_miss") return 2.0f; break;
        case 7: if (target == "warning") return 0.8f; break;
        case 11: if (target == "api_request") return 0.5f; break;
        case 14: if (target == "database_query") return 0.1f; break;
        case 9: if (target == "cache_hit") return 0.05f; break;
        default: break;
    }
    return -1.0f;
}

// The process's one clock, made with its first logger (never destroyed:
// loggers write until the process is gone).
CallClock& call_clock() {
    static auto* c = new CallClock;
    return *c;
}

// How many entries a caller adds to the shared count at once: the count's
// cache line then moves between callers once per this many entries.
constexpr uint64_t kReportEvery = 64;

// Makes every other thread's earlier stores visible to the caller, as a
// fence on each of them would (the heavy side of an asymmetric fence). Its
// mode is looked up without a one-time guard: a forked child must not find
// one that another thread of its parent held.
std::atomic<int> barrier_mode{-1};

void heavy_barrier() {
    int mode = barrier_mode.load(std::memory_order_relaxed);
    if (mode < 0) {
        mode = 0;
        if (::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0) {
            mode = 1;
        } else {
            long cmds = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
            if (cmds > 0 && (cmds & MEMBARRIER_CMD_GLOBAL)) mode = 2;
        }
        barrier_mode.store(mode, std::memory_order_relaxed);
    }
    long rc = -1;
    if (mode == 1) rc = ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    else if (mode == 2) rc = ::syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0);
    // Without it, store buffers drain within microseconds.
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Set once Ctrl-C has cut a wait of a logger: the user wants out, so the
// loggers' ends no longer wait past their bound for a reader that is slow
// but live.
std::atomic<bool> interrupted_once{false};

std::atomic<uint64_t> next_logger_id{1};

// The calling thread's rings, one per logger it has logged to. The fast
// path reads only `last_*`, a trivially destructible thread-local.
struct ThreadRing {
    uint64_t id;
    std::shared_ptr<Ring> ring;
    std::weak_ptr<Logger::Shared> logger;  // told when this thread ends
};
struct ThreadRings {
    std::vector<ThreadRing> rings;
    ~ThreadRings() { end(); }
    // The thread ends: its rings are marked and their loggers told. Once.
    void end();
};
thread_local uint64_t last_id = 0;
thread_local Ring* last_ring = nullptr;
thread_local bool thread_exiting = false;
thread_local bool in_writer = false;  // on a logger's thread or in a write

ThreadRings& thread_rings() {
    thread_local ThreadRings t;
    return t;
}

// A thread's end is told by its rings' destructor; a main thread that ends
// by pthread_exit runs no thread_local destructor (glibc), but it does run
// a thread-specific key's. Set by every thread that logs; made with the
// first logger. Without a key (none left) such a main thread counts as
// live: its process waits for it as before.
struct ThreadEndKey {
    pthread_key_t key{};
    bool made = false;
};
const ThreadEndKey& thread_end_key() {
    static const ThreadEndKey k = [] {
        ThreadEndKey made;
        made.made = ::pthread_key_create(&made.key, [](void*) {
            // After the rings' destructor on any other thread: done then.
            if (!thread_exiting) thread_rings().end();
        }) == 0;
        return made;
    }();
    return k;
}

}  // namespace

struct Logger::Shared : std::enable_shared_from_this<Logger::Shared> {
    Shared(const LogConfig& c, FileSystem fs, LogFlushPolicy p)
        : id_(next_logger_id.fetch_add(1, std::memory_order_relaxed)),
          json_format_(c.json_format), console_enabled_(c.console_enabled), file_enabled_(c.file_enabled),
          policy_(p), file_(std::move(fs), c.file_name, c.rotate_when, c.max_bytes) {
        if (policy_.batch_size == 0) policy_.batch_size = 1;
        // Made before the fork handlers are registered: the child's uses it.
        (void)call_clock();
        (void)thread_end_key();
        auto& live = live_loggers();
        std::lock_guard g(live.mu);
        live.all.insert(this);
    }

    ~Shared() {
        {
            auto& live = live_loggers();
            std::lock_guard g(live.mu);
            live.all.erase(this);
        }
        stop();
        // No caller is left: whatever raced with stop() is visible now.
        write_all_pending();
        std::lock_guard w(write_mu_);
        end_stream();
    }

    // --- the writer thread's life (writer_life.hpp) ------------------------------

    // Starts the writer unless it runs or the logger is ending (stop()
    // writes what comes meanwhile). False when no thread could be started:
    // the caller writes itself then.
    [[gnu::noinline]] bool ensure_writer() {
        if (life_.state.load(std::memory_order_seq_cst) != WriterLife::kNone || stopping()) return true;
        return life_.start(
            [this] {
                prepare_thread_locals();
                run();
            },
            [this](bool running) {
                std::lock_guard lk(mu_);
                finished_ = !running;
            });
    }

    // A thread that logged here has ended: the writer may end too, within
    // the end's bound when no thread of the process's own is left.
    void producer_left() {
        if (producers_live()) return;
        if (WriterLife::only_writers_left(1)) end_waits_by(LogFile::Clock::now() + LogFile::kEndWait);
        {
            std::lock_guard lk(mu_);
            wake_ = true;
        }
        cv_.notify_one();
    }

    // A thread that logged here and has not ended (the writers' own rings,
    // made by a console sink, do not count).
    bool producers_live() {
        std::lock_guard g(rings_mu_);
        return std::any_of(rings_.begin(), rings_.end(), [](const std::shared_ptr<Ring>& r) {
            return !r->by_writer && !r->producer_gone.load(std::memory_order_acquire);
        });
    }

    // --- the calling side ---------------------------------------------------

    [[gnu::always_inline]] Ring* ring_of_this_thread() {
        if (last_id == id_) return last_ring;
        return find_ring();
    }

    [[gnu::noinline]] Ring* find_ring() {
        if (thread_exiting) return nullptr;
        auto& mine = thread_rings().rings;
        Ring* found = nullptr;
        std::erase_if(mine, [&](const ThreadRing& r) {
            if (r.id == id_) found = r.ring.get();
            return r.ring.use_count() == 1;  // its logger is gone
        });
        if (!found) {
            auto ring = std::make_shared<Ring>();
            ring->by_writer = in_writer;
            mine.push_back({id_, ring, weak_from_this()});
            if (const auto& key = thread_end_key(); key.made) (void)::pthread_setspecific(key.key, &mine);
            {
                std::lock_guard g(rings_mu_);
                rings_.push_back(ring);
            }
            found = ring.get();
        }
        last_id = id_;
        last_ring = found;
        return found;
    }

    // Throws std::bad_alloc with nothing queued.
    void push(LogLevel level, std::string_view target, std::string&& message) {
        const auto& context = log_context();
        Ring* ring = ring_of_this_thread();
        if (!ring) {
            // A thread-exit destructor logging: no ring any more, write here.
            LogEntry e{call_clock().now().unix_ns, level, std::string(target), std::move(message), {}};
            e.context.assign(context.begin(), context.end());
            std::lock_guard w(write_mu_);
            write_pending(LockWait::Bounded);
            write_entries(&e, 1, LockWait::Bounded);
            return;
        }
        // Checked once a block: what the file still owes counts too, so
        // that memory stays bounded whatever keeps the writer from writing.
        if (ring->tail_used == kBlockSlots &&
            ring->count - ring->taken.load(std::memory_order_acquire) + file_.owed_lines() >= kMaxQueued)
            throttle(*ring);
        // Timed after any wait: the writer orders entries by this time, and
        // an entry timed long before it is published holds the others back.
        ring->push(call_clock().now(), level, target, std::move(message), context);
        // The shared count is touched once per kReportEvery entries; in
        // between, the total last seen there stands in for it.
        if (++ring->unreported == kReportEvery) {
            ring->reported_seen = reported_.fetch_add(kReportEvery, std::memory_order_relaxed) + int64_t{kReportEvery};
            ring->unreported = 0;
        }
        int64_t pending = ring->reported_seen + static_cast<int64_t>(ring->unreported);
        // Pairs with heavy_barrier() in stop() and leave(): either this call
        // sees the writer gone (and starts one) or that look sees this entry.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        // A wake-up missed in a race with the writer going to sleep costs at
        // most its 100 ms nap; one leaving looks again (writer_life.hpp).
        int state = life_.state.load(std::memory_order_relaxed);
        if (state == kIdle || state == WriterLife::kNone ||
            (state == kWaitBatch && pending - drained_.load(std::memory_order_relaxed) >=
                                        static_cast<int64_t>(policy_.batch_size)))
            wake(state);
    }

    // A thread that queues faster than the writer can write waits here
    // instead of growing its queue (or what the file owes: a pipe's slow
    // reader) without bound. The writer thread itself never waits (a console
    // sink may log from it).
    void throttle(Ring& ring) {
        if (in_writer) return;
        auto backlog = [&] { return ring.count - ring.taken.load(std::memory_order_acquire) + file_.owed_lines(); };
        while (backlog() >= kMaxQueued / 2) {
            if (!ensure_writer()) {
                write_all_pending();
                return;
            }
            {
                std::lock_guard lk(mu_);
                wake_ = true;
            }
            cv_.notify_one();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    // Kept out of push(): the call's own path stays small enough to inline
    // what it needs (the clock).
    [[gnu::noinline]] void wake(int seen) {
        if (seen == WriterLife::kNone) {
            if (!ensure_writer()) write_all_pending();  // no thread to be had: write here
            return;
        }
        if (!life_.state.compare_exchange_strong(seen, kWoken)) return;  // another caller did
        {
            std::lock_guard lk(mu_);
            wake_ = true;
        }
        cv_.notify_one();
    }

    // --- the flushing side ----------------------------------------------------
    // While the logger's thread lives, callers do not wait for the file
    // themselves: they ask the thread (a flush, the end) and wait for it
    // holding no lock, asking the interrupt check as they wait (log_fork.hpp:
    // why no lock).

    // Writes everything queued, ends the thread and tells standard error of
    // losses the file does not show; idempotent. The thread waits for the
    // file until the end's bound (LogFile::end_waits_by) at the most; Ctrl-C
    // cuts that short, and what it could not write is lost and reported.
    // An entry queued afterwards starts a writer again (writer_life.hpp).
    // `begun`: ask_to_end() was called for this end already.
    void stop(bool begun = false) {
        end_waits_by(LogFile::Clock::now() + LogFile::kEndWait);
        if (!begun) ask_to_end();
        wait_for_thread();
        // From here callers may start a writer again; what they queued
        // while the end went on is written here, or seen by the writer a
        // caller starts (the barrier pairs with their signal fence).
        ending_.fetch_sub(1, std::memory_order_seq_cst);
        heavy_barrier();
        write_all_pending();
        std::lock_guard w(write_mu_);
        end_stream();
    }

    // Waits for the thread to leave, then joins it; also a thread a caller
    // started meanwhile. Once Ctrl-C came, in this wait or an earlier one,
    // the thread's waits are cut at the end's bound even for a reader that
    // keeps taking, slowly.
    void wait_for_thread() {
        bool cut = false;
        for (;;) {
            {
                std::unique_lock lk(mu_);
                if (!done_cv_.wait_for(lk, interrupt::kCheckEvery, [&] { return finished_; })) {
                    lk.unlock();
                    if (cut) continue;
                    if (interrupt::requested()) interrupted_once.store(true, std::memory_order_relaxed);
                    if (interrupt::pending() || (interrupted_once.load(std::memory_order_relaxed) &&
                                                 LogFile::Clock::now() >= file_.ends_by())) {
                        file_.cut_end();
                        cut = true;
                    }
                    continue;
                }
            }
            if (life_.join_gone([&] {
                    std::lock_guard lk(mu_);
                    return finished_;
                }))
                return;
        }
    }

    // The logger's end: a stream is closed, so that its reader sees the end
    // of the file; losses the file does not tell of go to standard error.
    // Caller holds write_mu_.
    void end_stream() {
        settle(file_.close_stream());
        report_unwritten_at_end();
    }

    // Writes what is queued, and what the file still owes, also when a fork
    // comes in between: a write that stepped aside for it goes on once that
    // fork is through, whatever forks begin later. It ends once nothing is
    // owed: the file never says it stepped aside then.
    void write_all_pending() {
        for (;;) {
            uint64_t ticket;
            {
                std::lock_guard w(write_mu_);
                write_pending(LockWait::Bounded);
                if (!file_.yielded_to_fork()) return;
                ticket = ForkGate::ticket();
            }
            ForkGate::wait_past(ticket);
        }
    }

    // Writes every entry queued so far: on the caller's own thread when that
    // cannot wait (write_here), else through the logger's thread. The wait
    // for a pipe whose reader takes nothing, or a lock somebody keeps, lasts
    // LogFile::kEndWait at most, as an ending logger's does, also behind a
    // write the thread began before; overlapping callers share the first
    // one's bound. A reader that keeps taking gets it all. Ctrl-C ends the
    // wait as the bound would: what is not written stays owed.
    void flush() {
        if (in_writer) return;  // from inside a write (a console sink): that write goes on
        if (write_here()) return;
        struct Bound {
            Shared& s;
            explicit Bound(Shared& s) : s(s) {
                std::lock_guard lk(s.mu_);
                if (s.flushing_++ == 0) s.file_.bound_waits_by(LogFile::Clock::now() + LogFile::kEndWait);
            }
            ~Bound() {
                std::lock_guard lk(s.mu_);
                if (--s.flushing_ == 0) {
                    s.file_.bound_waits_by(std::nullopt);
                    // The thread goes on with what the flush left owed.
                    if (s.file_.owes()) {
                        s.wake_ = true;
                        s.cv_.notify_one();
                    }
                }
            }
        } bound(*this);
        uint64_t mine;
        {
            std::lock_guard lk(mu_);
            mine = ++flush_asked_;
            wake_ = true;
        }
        cv_.notify_one();
        // A thread leaving sees this flush or left before we look (mu_).
        (void)ensure_writer();
        // Served, or no thread runs nor starts (the end's, or none to be had).
        auto served = [&] {
            return flush_done_ >= mine ||
                   (finished_ && life_.state.load(std::memory_order_seq_cst) == WriterLife::kNone);
        };
        bool cut = false;
        for (;;) {
            std::unique_lock lk(mu_);
            if (cut) {
                done_cv_.wait(lk, served);
                break;
            }
            if (done_cv_.wait_for(lk, interrupt::kCheckEvery, served)) break;
            lk.unlock();
            if (interrupt::requested()) {
                interrupted_once.store(true, std::memory_order_relaxed);
                file_.cut_flush();
                cut = true;
            }
        }
        bool unserved;
        {
            std::lock_guard lk(mu_);
            unserved = flush_done_ < mine;
        }
        // No thread got to this flush (none could start, or the logger is
        // ending): nobody else writes.
        if (unserved) write_all_pending();
    }

    // A flush on the caller's own thread, when nothing in it can wait: the
    // writer is not writing, nothing is owed, and the regular file's lock is
    // free now. False: the writer's work (a pipe's reader or a lock may keep
    // it waiting), with nothing written here, or what is left of it when
    // the lock was not free at once after a rotation (the file keeps the
    // text this call formatted, ahead of what is still queued).
    bool write_here() {
        std::unique_lock w(write_mu_, std::try_to_lock);
        if (!w.owns_lock() || file_.owes()) return false;
        if (pending_now() == 0 && unreported_losses() == 0) return true;
        if (file_enabled_ && !file_.hold_without_waiting()) return false;
        const bool all = write_pending(LockWait::None);
        file_.let_go();
        return all;
    }

    // Tells the thread to write what is queued and leave, and callers to
    // start no other until stop() is through. Any thread.
    void ask_to_end() {
        ending_.fetch_add(1, std::memory_order_seq_cst);
        {
            std::lock_guard lk(mu_);
            wake_ = true;
        }
        cv_.notify_all();
    }

    // No write waits past `by` from now on (any thread).
    void end_waits_by(LogFile::Clock::time_point by) { file_.end_waits_by(by); }

    bool stopping() const { return ending_.load(std::memory_order_seq_cst) > 0; }

    bool flushing() {
        std::lock_guard lk(mu_);
        return flushing_ > 0;
    }

    // The latest flush asked for.
    uint64_t flush_asked() {
        std::lock_guard lk(mu_);
        return flush_asked_;
    }

    // Entries in the rings now, exact.
    uint64_t pending_now() {
        uint64_t n = 0;
        std::lock_guard g(rings_mu_);
        for (const auto& r : rings_) n += r->pushed.load(std::memory_order_acquire) - r->taken.load(std::memory_order_acquire);
        return n;
    }

    // Nothing queued, owed or asked for since flush `served`.
    bool nothing_to_do(uint64_t served) { return pending_now() == 0 && !file_.owes() && flush_asked() == served; }

    // Sleeps until a wake-up from a caller, the end, or `until`, checking
    // again at least every 100 ms.
    void sleep_until(std::chrono::steady_clock::time_point until) {
        auto cap = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        std::unique_lock lk(mu_);
        cv_.wait_until(lk, std::min(until, cap), [&] { return wake_ || stopping(); });
        wake_ = false;
    }

    // Ends this thread from state `from` unless work came meanwhile (the
    // end's own entries excepted: stop() writes them). True: the thread has
    // left, and its caller returns at once.
    bool leave(int from, uint64_t served) {
        if (!life_.state.compare_exchange_strong(from, WriterLife::kNone, std::memory_order_seq_cst))
            return false;  // woken meanwhile
        heavy_barrier();
        if (!stopping() && !nothing_to_do(served)) {
            int none = WriterLife::kNone;
            if (life_.state.compare_exchange_strong(none, kBusy, std::memory_order_seq_cst)) return false;
            // A caller is starting another thread: it takes the work.
        }
        {
            std::lock_guard lk(mu_);
            finished_ = true;
        }
        done_cv_.notify_all();
        return true;
    }

    void run() {
        using clock = std::chrono::steady_clock;
        uint64_t served;  // the last flush served
        {
            std::lock_guard lk(mu_);
            served = flush_done_;
        }
        // Since when no thread that logged here is left, while idle: the
        // thread leaves after kLingerIdle of that, so that threads that come
        // and go one after another do not start one each.
        std::optional<clock::time_point> alone_since;
        for (;;) {
            // Idle until a first entry arrives.
            life_.state.store(kIdle, std::memory_order_seq_cst);
            if (!stopping() && nothing_to_do(served)) {
                auto until = clock::time_point::max();
                if (producers_live()) {
                    alone_since.reset();
                } else {
                    const auto now = clock::now();
                    if (!alone_since) alone_since = now;
                    if (now - *alone_since >= kLingerIdle) {
                        if (leave(kIdle, served)) return;
                        continue;
                    }
                    until = *alone_since + kLingerIdle;
                }
                sleep_until(until);
            }
            life_.state.store(kBusy, std::memory_order_seq_cst);
            if (stopping()) {
                write_all_pending();
                if (leave(kBusy, served)) return;
                continue;
            }
            if (const uint64_t asked = flush_asked(); asked != served) {
                write_all_pending();
                {
                    std::lock_guard lk(mu_);
                    flush_done_ = served = asked;
                }
                done_cv_.notify_all();
                continue;
            }
            if (file_.owes()) {
                // A flush cut a wait short: the wait goes on here once the
                // flush is over (its end wakes us); after a fork, at once.
                if (flushing()) {
                    sleep_until(clock::now() + std::chrono::milliseconds(100));
                    continue;
                }
                write_all_pending();
                continue;
            }
            if (pending_now() == 0) continue;
            // Then until the interval has passed, a batch is full or a flush
            // is asked for.
            auto deadline = clock::now() + policy_.flush_interval;
            for (;;) {
                life_.state.store(kWaitBatch, std::memory_order_seq_cst);
                // Nobody left to add to the batch: no reason to wait for it.
                if (stopping() || flush_asked() != served || pending_now() >= policy_.batch_size ||
                    clock::now() >= deadline || !producers_live())
                    break;
                sleep_until(deadline);
            }
            life_.state.store(kBusy, std::memory_order_seq_cst);
            write_all_pending();
        }
    }

    // Takes every entry queued now, and any entry timed before one of them,
    // and writes them in call order: each thread's own order, and a call
    // that happened after another thread's call (through a lock, a join, ...)
    // after it. Entries lost to a failed batch or to memory running out are
    // counted, nobody else to tell. False when the file said "not now"
    // (LockWait::None): what was not taken yet stays queued. Caller holds
    // write_mu_.
    bool write_pending(LockWait wait) noexcept {
        struct InWriter {
            bool was = in_writer;
            InWriter() { in_writer = true; }
            ~InWriter() { in_writer = was; }
        } mark;
        uint64_t taken = 0, settled = 0;  // entries taken by this call; those written, kept or counted
        bool all = true;
        try {
            all = write_in_order(taken, settled, wait);
        } catch (...) {  // std::bad_alloc: what was taken and not written is lost
            std::string().swap(text_);
            count_unwritten(taken - settled);
        }
        drained_.fetch_add(static_cast<int64_t>(taken), std::memory_order_relaxed);
        return all;
    }

    bool write_in_order(uint64_t& taken, uint64_t& settled, LockWait wait) {
        // Per ring, counts of entries ever pushed: `target` what this call
        // must write; `safe` and `seen` the last two reads. An entry is
        // written once every entry timed before it is visible: an entry below
        // `safe` was published before the read of `seen`, so every entry
        // ordered before it had been published and is below `seen`.
        struct Source {
            Ring* ring;
            uint64_t target, safe, seen;
            uint64_t next = 0;  // the front entry's order, when `known_next`
            bool known_next = false;
        };
        std::vector<Source> src;
        size_t known = 0;  // rings_[0, known) are in src; no other writer erases meanwhile
        {
            std::lock_guard g(rings_mu_);
            // A ring whose thread has ended goes once it is empty.
            std::erase_if(rings_, [](const std::shared_ptr<Ring>& r) {
                return r->producer_gone.load(std::memory_order_acquire) && r->empty();
            });
        }
        auto read = [&] {
            std::lock_guard g(rings_mu_);
            for (; known < rings_.size(); ++known) {
                Ring* r = rings_[known].get();
                src.push_back({r, r->taken_local, r->taken_local, r->taken_local});
            }
            for (auto& s : src) {
                s.safe = s.seen;
                s.seen = s.ring->pushed.load(std::memory_order_acquire);
            }
        };
        read();
        uint64_t owed = 0;
        for (auto& s : src) {
            s.target = s.seen;
            owed += s.target - s.ring->taken_local;
        }
        if (owed == 0) {
            // A flush or the end with nothing queued: what the file owes
            // goes on, and losses not yet told get their line alone.
            if (unreported_losses() > 0) return write_entries(nullptr, 0, wait);
            if (file_enabled_ && file_.owes()) {
                LogFile::Result r = file_.append({}, 0, 0, wait);
                settle(r.lost);
                return !r.not_now;
            }
            return true;
        }
        bool console = console_enabled_ && facade::enabled(facade::Level::Info);
        if (!file_enabled_ && !console) {
            for (auto& s : src) s.ring->skip(s.target - s.ring->taken_local);
            taken = settled = owed;
            return true;
        }
        // Big batches go out in parts: the buffer stays a few MiB. A part
        // the file could not take now ends the call: the rest stays queued.
        uint64_t in_text = 0;
        bool stopped = false;
        auto write_out = [&] {
            stopped = !write_text(console, in_text, wait);
            settled += in_text;
            in_text = 0;
        };
        auto line = [&](const LogEntry& e) {
            if (in_text == 0) begin_text();
            append_line(e);
            if (++in_text == kLinesPerWrite) write_out();
        };
        auto take = [&](Source& s) {
            if (s.ring->taken_local < s.target) --owed;
            ++taken;
            s.known_next = false;
            s.ring->take(scratch_, line);
        };
        read();  // entries timed before those of the first read and published since
        if (src.size() == 1) {
            while (owed > 0 && !stopped) take(src[0]);
        } else {
            text_.reserve(std::min<uint64_t>(owed, kLinesPerWrite) * 160);
            while (owed > 0 && !stopped) {
                Source* best = nullptr;
                uint64_t best_order = 0;
                for (auto& s : src) {
                    if (s.ring->taken_local == s.seen) continue;
                    // Read once per entry: the callers are writing the lines beside it.
                    if (!s.known_next) {
                        s.next = s.ring->front().order;
                        s.known_next = true;
                    }
                    if (!best || s.next < best_order) {
                        best = &s;
                        best_order = s.next;
                    }
                }
                // Owed entries are below `seen`, so there is a `best`.
                if (best->ring->taken_local >= best->safe) read();
                else take(*best);
            }
        }
        if (in_text > 0) write_out();
        return !stopped;
    }

    // For entries that never reached a ring. Caller holds write_mu_.
    bool write_entries(const LogEntry* e, size_t n, LockWait wait) {
        bool console = console_enabled_ && facade::enabled(facade::Level::Info);
        if (!file_enabled_ && !console) return true;
        begin_text();
        for (size_t i = 0; i < n; ++i) append_line(e[i]);
        if (text_.empty()) return true;
        return write_text(console, n, wait);
    }

    void count_unwritten(uint64_t n) { unwritten_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t unwritten() const { return unwritten_.load(std::memory_order_relaxed); }
    // Caller holds write_mu_.
    uint64_t unreported_losses() const { return unwritten() - reported_losses_; }

    // Starts a text to write. Entries lost since the last report lead it with
    // a warning of how many, so whoever reads the file sees the gap where it
    // is; it is the logger's own line, above any level filter or sampling.
    void begin_text() {
        text_.clear();
        told_ = 0;
        uint64_t lost = unreported_losses();
        if (lost == 0) return;
        append_line(LogEntry{unix_ns_now(), LogLevel::Warn, "ZORV.Logger", "lost_entries=" + std::to_string(lost), {}});
        told_ = lost;
    }

    void append_line(const LogEntry& e) {
        if (json_format_) append_json_line(text_, e);
        else append_text_line(text_, e);
        text_ += '\n';
    }

    // Counts the losses an append settled; the report lines lost with them
    // leave their losses untold. Caller holds write_mu_.
    void settle(const LogFile::Lost& lost) {
        count_unwritten(lost.entries);
        reported_losses_ -= lost.untold;
    }

    // Hands text_, `entries` lines and the warning that may lead them, to the
    // console and appends it to the file; counts what was lost, now or of a
    // text the file still owed. False: the file keeps the text for a later
    // append, and the caller stops ("not now").
    bool write_text(bool console, uint64_t entries, LockWait wait) {
        if (console) {
            std::string_view rest = text_;
            while (!rest.empty()) {
                size_t nl = rest.find('\n');
                facade::info("zorv::log", "{}", rest.substr(0, nl));
                rest.remove_prefix(nl + 1);
            }
        }
        // The warning that leads the text tells its losses, unless it is lost.
        reported_losses_ += told_;
        bool now = true;
        if (file_enabled_ && !text_.empty()) {
            LogFile::Result r = file_.append(text_, entries, told_, wait);
            settle(r.lost);
            now = !r.not_now;
        }
        told_ = 0;
        return now;
    }

    // Losses that no line in the file tells of when the logger ends (the
    // disk stayed full to the last write) go to standard error, once; without
    // allocating, as memory may be what ran out. Caller holds write_mu_.
    void report_unwritten_at_end() noexcept {
        uint64_t lost = unreported_losses();
        if (lost == 0) return;
        reported_losses_ += lost;
        char count[24];
        char* count_end = std::to_chars(count, count + sizeof count, lost).ptr;
        const char* why = file_enabled_ && file_.last_error() ? ::strerrordesc_np(file_.last_error()) : nullptr;
        auto part = [](std::string_view s) { return iovec{const_cast<char*>(s.data()), s.size()}; };
        const iovec parts[] = {part("zorv: "),
                               part({count, count_end}),
                               part(" log entries could not be written"),
                               part(file_enabled_ ? " to " : ""),
                               part(file_enabled_ ? std::string_view(file_.path().native()) : ""),
                               part(why ? " (" : ""),
                               part(why ? why : ""),
                               part(why ? ")" : ""),
                               part("\n")};
        while (::writev(2, parts, static_cast<int>(std::size(parts))) < 0 && errno == EINTR) {
        }
    }

    // --- fork (log_fork.hpp) -----------------------------------------------------
    void lock_for_fork() {
        write_mu_.lock();
        rings_mu_.lock();
        mu_.lock();
    }
    void unlock_after_fork() {
        mu_.unlock();
        rings_mu_.unlock();
        write_mu_.unlock();
    }
    // In the child: the parent's writer thread does not exist here, nor do
    // the other callers. Forget them without joining or destroying what they
    // may have been using and drop what the parent will write itself. No
    // thread starts here: the child's first entry or flush starts its own.
    void reset_in_child() {
        new (&mu_) std::mutex;
        new (&cv_) std::condition_variable;
        new (&done_cv_) std::condition_variable;
        new (&write_mu_) std::mutex;
        new (&rings_mu_) std::mutex;
        life_.forget_in_child();
        call_clock().after_fork();
        pthread_t self = pthread_self();
        std::vector<std::shared_ptr<Ring>> kept;
        for (auto& r : rings_) {
            if (pthread_equal(r->owner, self)) {
                r->forget_queued();
                r->unreported = 0;
                r->reported_seen = 0;
                kept.push_back(std::move(r));
            } else {
                // Its thread may have been half-way through an append: leave
                // the memory alone (kept reachable, not freed).
                if (!orphaned_rings) orphaned_rings = new std::vector<std::shared_ptr<Ring>>;
                orphaned_rings->push_back(std::move(r));
            }
        }
        rings_ = std::move(kept);
        reported_.store(0, std::memory_order_relaxed);
        drained_.store(0, std::memory_order_relaxed);
        reported_losses_ = unwritten();  // the parent's to tell
        wake_ = false;
        flushing_ = 0;
        flush_asked_ = flush_done_ = 0;
        file_.bound_waits_by(std::nullopt);
        file_.forget_owed();
        ending_.store(0, std::memory_order_relaxed);  // whoever was ending it is not here
        ends_asked_ = 0;
        finished_ = true;  // until a thread of our own runs
    }

    // Rings a forked child found owned by threads that are not in it.
    static inline std::vector<std::shared_ptr<Ring>>* orphaned_rings = nullptr;

    static constexpr uint64_t kLinesPerWrite = 16384;
    static constexpr std::chrono::milliseconds kLingerIdle{100};
    static constexpr uint64_t kMaxQueued = 32768;  // per calling thread
    static constexpr int kBusy = WriterLife::kBusy, kIdle = WriterLife::kIdle, kWaitBatch = WriterLife::kWaitBatch,
                         kWoken = WriterLife::kWoken;

    const uint64_t id_;
    const bool json_format_, console_enabled_, file_enabled_;
    LogFlushPolicy policy_;

    std::mutex rings_mu_;  // rings_
    std::vector<std::shared_ptr<Ring>> rings_;
    alignas(64) std::atomic<int64_t> reported_{0};  // entries counted by callers
    alignas(64) std::atomic<int64_t> drained_{0};   // entries taken by writes
    alignas(64) WriterLife life_;                   // whether the writer runs, what it waits for
    std::atomic<int> ending_{0};                    // ends under way (stop())
    int ends_asked_ = 0;  // ends flush_all_loggers began here; under the registry's lock
    std::atomic<uint64_t> unwritten_{0};

    std::mutex mu_;  // wake_, flushing_, flush_asked_, flush_done_, finished_
    std::condition_variable cv_;       // wakes the thread
    std::condition_variable done_cv_;  // a flush served, the thread left
    bool wake_ = false;
    int flushing_ = 0;  // callers in flush()
    uint64_t flush_asked_ = 0, flush_done_ = 0;  // flushes asked of the thread, and served
    bool finished_ = true;  // no thread (now) to ask
    std::mutex write_mu_;  // taking from the rings, text_, file_
    std::string text_;
    uint64_t told_ = 0;             // the losses text_'s leading warning reports
    uint64_t reported_losses_ = 0;  // of unwritten_, those told in the file or at the end
    LogFile file_;
    LogEntry scratch_;
};

void ThreadRings::end() {
    if (thread_exiting) return;
    thread_exiting = true;
    last_id = 0;
    last_ring = nullptr;
    for (ThreadRing& r : rings) r.ring->producer_gone.store(true, std::memory_order_release);
    // Told after every ring is marked: a logger may end here, with its last
    // handle, and other loggers' rings must not count this thread then.
    for (ThreadRing& r : rings)
        if (auto logger = r.logger.lock()) logger->producer_left();
}

namespace log_detail {

void lock_for_fork(Logger::Shared& s) noexcept { s.lock_for_fork(); }
void unlock_after_fork(Logger::Shared& s) noexcept { s.unlock_after_fork(); }
void reset_in_child(Logger::Shared& s) noexcept { s.reset_in_child(); }

}  // namespace log_detail

Logger::Logger(const LogConfig& config, FileSystem fs, LogFlushPolicy policy)
    : level_(config.level),
      sampling_default_(std::isnan(config.sampling_default) ? 1.0f : config.sampling_default),
      shared_(std::make_shared<Shared>(config, std::move(fs), policy)) {}

bool Logger::admits(LogLevel level, std::string_view target) const {
    if (level < level_) return false;
    float rate = fixed_rate(target);
    if (rate > 1.0f) return true;
    if (rate < 0.0f) {
        rate = sampling_default_;
        if (rate >= 1.0f) return true;
        if (rate <= 0.0f) return false;
    }
    auto draw = static_cast<float>(static_cast<uint32_t>(thread_rng()()) >> 8) * 0x1p-24f;
    return rate > draw;
}

void Logger::flush() const { shared_->flush(); }

void Logger::enqueue(LogLevel level, std::string_view target, std::string message) const {
    try {
        shared_->push(level, target, std::move(message));
    } catch (const std::bad_alloc&) {
        shared_->count_unwritten(1);
    }
}

void Logger::count_unwritten(uint64_t n) const { shared_->count_unwritten(n); }

uint64_t Logger::unwritten() const { return shared_->unwritten(); }

void prepare_thread_locals() noexcept {
    // A loaded library's thread-locals get their memory on a thread's first
    // touch, and glibc aborts the process when there is none. Touching them
    // here, as the thread starts, moves that to right after the stack was
    // found. One variable brings this library's whole block; the rest
    // register their destructors (an allocation each).
    (void)*static_cast<volatile bool*>(&in_writer);
    (void)std::uncaught_exceptions();  // the C++ runtime's own
    try {
        (void)thread_rings();
        (void)log_context();
    } catch (...) {
    }
}

void flush_all_loggers() {
    // One bound for all, and every thread told before any is waited for:
    // loggers stuck on locks or pipes wait out their bounds together, not one
    // after another. The registry is held only to find the next logger (a
    // fork takes it), and nothing is allocated (memory may be what ran out).
    auto& live = live_loggers();
    {
        std::lock_guard g(live.mu);
        const auto by = LogFile::Clock::now() + LogFile::kEndWait;
        for (Logger::Shared* s : live.all) {
            s->end_waits_by(by);
            s->ask_to_end();
            ++s->ends_asked_;
        }
    }
    for (Logger::Shared* after = nullptr;;) {
        std::shared_ptr<Logger::Shared> next;
        bool begun = false;
        {
            std::lock_guard g(live.mu);
            // One whose last handle is going ends itself.
            for (auto it = after ? live.all.upper_bound(after) : live.all.begin(); it != live.all.end() && !next; ++it) {
                after = *it;
                next = (*it)->weak_from_this().lock();
            }
            if (next && next->ends_asked_ > 0) {
                begun = true;
                --next->ends_asked_;
            }
        }
        if (!next) return;
        next->stop(begun);
    }
}

}  // namespace zorv
