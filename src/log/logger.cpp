#include "log/logger.hpp"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <stdio.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define ZORV_HAVE_TSC 1
#else
#define ZORV_HAVE_TSC 0
#endif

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
#include <set>
#include <thread>
#include <vector>

#include "core/facade.hpp"
#include "core/random.hpp"
#include "log/log_file.hpp"
#include "log/thread_start.hpp"

namespace zorv {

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

// The wall clock of a call, for a third of clock_gettime's cost: the TSC
// scaled from an anchor (TSC, wall clock) that a caller re-takes once the
// anchor is 50 ms old, so clock steps show within that. The scale comes from
// the raw monotonic clock over the whole run, which no clock step touches.
// Where the kernel itself does not keep time by the TSC, clock_gettime.
inline uint64_t read_tsc() {
#if ZORV_HAVE_TSC
    return __rdtsc();
#else
    return 0;
#endif
}

// A TSC read that waits for every earlier instruction, loads included: a call
// ordered after another thread's call (by a lock, a join, ...) reads a later
// count, since the kernel keeps the TSC in step across cores when it keeps
// time by it.
inline uint64_t read_tsc_ordered() {
#if ZORV_HAVE_TSC
    unsigned aux;
    return __rdtscp(&aux);
#else
    return 0;
#endif
}

// When a call queued its entry: `order` sorts entries of all threads so that
// a call that happens after another (through any synchronisation) comes
// later; `unix_ns` is what the line shows.
struct CallTime {
    uint64_t order;
    int64_t unix_ns;
};

class CallClock {
public:
    CallClock() {
        char source[16] = {};
        if (FILE* f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re")) {
            if (!std::fgets(source, sizeof source, f)) source[0] = 0;
            std::fclose(f);
        }
        usable_ = ZORV_HAVE_TSC && std::strncmp(source, "tsc", 3) == 0 && (source[3] == '\n' || source[3] == 0);
        if (usable_) first_ = sample();
    }

    CallTime now() {
        if (usable_) {
            uint64_t t = read_tsc_ordered();
            // A sequence lock: acquire loads keep the second read of `seq_`
            // after the fields (plain loads on x86).
            uint32_t seq = seq_.load(std::memory_order_acquire);
            uint64_t tsc = tsc_.load(std::memory_order_acquire);
            int64_t ns = ns_.load(std::memory_order_acquire);
            double scale = scale_.load(std::memory_order_acquire);
            uint64_t stale = stale_ticks_.load(std::memory_order_acquire);
            if (!(seq & 1) && seq == seq_.load(std::memory_order_relaxed) && scale > 0 && t >= tsc &&
                t - tsc < stale)
                return {t, ns + static_cast<int64_t>(static_cast<double>(t - tsc) * scale)};
            reanchor();
            return {t, unix_ns_now()};
        }
        // A shared counter: a locked add is ordered like the synchronisation
        // around it. Slower under contention, but only where the TSC is not
        // the kernel's clock.
        return {order_.fetch_add(1, std::memory_order_seq_cst), unix_ns_now()};
    }

    // In a forked child: the lock may have been held by a thread that is gone.
    void after_fork() { busy_.store(false, std::memory_order_relaxed); }

private:
    struct Sample {
        uint64_t tsc;
        int64_t wall_ns, raw_ns;
    };
    static int64_t ns_of(clockid_t id) {
        timespec ts;
        ::clock_gettime(id, &ts);
        return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    }
    static Sample sample() {
        uint64_t a = read_tsc();
        int64_t wall = ns_of(CLOCK_REALTIME);
        int64_t raw = ns_of(CLOCK_MONOTONIC_RAW);
        uint64_t b = read_tsc();
        return {a + (b - a) / 2, wall, raw};
    }

    void reanchor() {
        if (busy_.exchange(true, std::memory_order_acquire)) return;  // another caller does it
        Sample s = sample();
        double ticks = static_cast<double>(s.tsc - first_.tsc);
        double raw = static_cast<double>(s.raw_ns - first_.raw_ns);
        if (s.tsc > first_.tsc && raw >= 10e6) {  // a scale worth using after 10 ms
            double scale = raw / ticks;
            uint32_t seq = seq_.load(std::memory_order_relaxed);
            // Release stores: a reader that sees any new field sees the odd
            // sequence number after it.
            seq_.store(seq + 1, std::memory_order_relaxed);
            tsc_.store(s.tsc, std::memory_order_release);
            ns_.store(s.wall_ns, std::memory_order_release);
            scale_.store(scale, std::memory_order_release);
            stale_ticks_.store(static_cast<uint64_t>(50e6 / scale), std::memory_order_release);
            seq_.store(seq + 2, std::memory_order_release);
        }
        busy_.store(false, std::memory_order_release);
    }

    bool usable_ = false;
    Sample first_{};
    std::atomic<uint64_t> order_{0};
    std::atomic<bool> busy_{false};
    alignas(64) std::atomic<uint32_t> seq_{0};
    std::atomic<uint64_t> tsc_{0};
    std::atomic<int64_t> ns_{0};
    std::atomic<double> scale_{0.0};
    std::atomic<uint64_t> stale_ticks_{0};
};

CallClock& call_clock() {
    static auto* c = new CallClock;
    return *c;
}

constexpr size_t kBlockSlots = 128;
constexpr size_t kSlotText = 224;

// One queued entry. Target and message are copied into the slot when they
// fit: the slot's memory is recycled, while a string made on the calling
// thread and freed on the writer's goes through malloc's slow cross-thread
// path, which costs more than the rest of the call.
struct Slot {
    uint64_t order;  // CallTime::order
    int64_t unix_ns;
    LogLevel level;
    uint16_t target_len;
    uint32_t message_len;
    LogEntry* big;  // owned; the entry when it does not fit or has context
    char text[kSlotText];
};

struct Block {
    Block* next = nullptr;  // published to the reader by the ring's `pushed`
    Slot slots[kBlockSlots];
};

// One calling thread's queue for one logger: a chain of blocks that only
// that thread appends to and only the holder of the logger's write lock
// takes from. It grows by a block when full, so nothing is lost; how far it
// may run ahead of the flush thread is the logger's rule (throttle). Per-thread
// order is the chain's order.
struct Ring {
    Ring() : owner(pthread_self()) { tail = head = new Block; }
    ~Ring() {
        forget_queued();
        for (Block* b = head; b;) {
            Block* n = b->next;
            delete b;
            b = n;
        }
        for (Block* lists : {free_blocks, returned.load(std::memory_order_relaxed)})
            for (Block* b = lists; b;) {
                Block* n = b->next;
                delete b;
                b = n;
            }
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Writer side (the owning thread only). An allocation failure throws
    // std::bad_alloc and leaves the ring as it was.
    void push(CallTime at, LogLevel level, std::string_view target, std::string&& message,
              const std::map<std::string, std::string>& context) {
        LogEntry* big = nullptr;
        const bool fits = target.size() + message.size() <= kSlotText && context.empty();
        if (!fits) {
            auto e = std::make_unique<LogEntry>(LogEntry{at.unix_ns, level, std::string(target), {}, {}});
            if (!context.empty()) e->context.assign(context.begin(), context.end());
            e->message = std::move(message);
            big = e.release();
        }
        if (tail_used == kBlockSlots) {
            if (!free_blocks) free_blocks = returned.exchange(nullptr, std::memory_order_acquire);
            Block* b = free_blocks;
            if (b) {
                free_blocks = b->next;
            } else {
                try {
                    b = new Block;
                } catch (...) {
                    delete big;
                    throw;
                }
            }
            b->next = nullptr;
            tail->next = b;
            tail = b;
            tail_used = 0;
        }
        Slot& s = tail->slots[tail_used++];
        // The slots ahead were last read by the flush thread: ask for their
        // lines two calls early, so no call waits for them.
        if (tail_used + 1 < kBlockSlots) {
            const char* next = reinterpret_cast<const char*>(&tail->slots[tail_used + 1]);
            __builtin_prefetch(next, 1);
            __builtin_prefetch(next + 64, 1);
        }
        s.order = at.order;
        s.unix_ns = at.unix_ns;
        s.level = level;
        s.big = big;
        if (fits) {
            s.target_len = static_cast<uint16_t>(target.size());
            s.message_len = static_cast<uint32_t>(message.size());
            std::memcpy(s.text, target.data(), target.size());
            std::memcpy(s.text + target.size(), message.data(), message.size());
        }
        // No fence here: a full fence would wait for the slot's stores,
        // cache misses on lines the writer last read. The stop side pays
        // with a process-wide barrier instead (heavy_barrier).
        pushed.store(++count, std::memory_order_release);
    }

    // Reader side (under the logger's write lock).
    uint64_t available() const { return pushed.load(std::memory_order_acquire) - taken_local; }
    Slot& front() {
        if (head_used == kBlockSlots) {
            Block* n = head->next;
            recycle(head);
            head = n;
            head_used = 0;
        }
        return head->slots[head_used];
    }
    // Hands the front entry to `use` and removes it, also when `use` throws
    // (an entry that found no memory once would block the queue for good);
    // `scratch` holds it when it was copied into its slot.
    template <class F>
    void take(LogEntry& scratch, F&& use) {
        Slot& s = front();
        struct Remove {
            Ring& r;
            LogEntry* big;
            ~Remove() {
                delete big;
                ++r.head_used;
                r.taken.store(++r.taken_local, std::memory_order_release);
            }
        } remove{*this, s.big};
        if (s.big) {
            use(*s.big);
        } else {
            scratch.unix_ns = s.unix_ns;
            scratch.level = s.level;
            scratch.target.assign(s.text, s.target_len);
            scratch.message.assign(s.text + s.target_len, s.message_len);
            use(scratch);
        }
    }
    bool empty() const { return pushed.load(std::memory_order_acquire) == taken.load(std::memory_order_acquire); }

    // Hands a drained block back to the owner: fresh memory costs page
    // faults, and a block freed here would be malloc'd on another thread.
    // The owner takes the whole list at once, so there is no ABA.
    void recycle(Block* b) {
        Block* top = returned.load(std::memory_order_relaxed);
        do b->next = top;
        while (!returned.compare_exchange_weak(top, b, std::memory_order_release, std::memory_order_relaxed));
    }

    // Drops `n` queued entries unread.
    void skip(uint64_t n) {
        for (; n > 0; --n) {
            Slot& s = front();
            delete s.big;
            ++head_used;
            ++taken_local;
        }
        taken.store(taken_local, std::memory_order_release);
    }

    // Drops what is queued. In a forked child, on the forking thread's
    // ring: what the parent queued is the parent's to write.
    void forget_queued() { skip(available()); }

    const pthread_t owner;
    alignas(64) Block* tail;  // owner-private from here
    size_t tail_used = 0;
    uint64_t count = 0;
    uint64_t unreported = 0;  // entries not yet added to the logger's shared count
    int64_t reported_seen = 0;  // that count after this thread's last addition
    Block* free_blocks = nullptr;
    alignas(64) std::atomic<uint64_t> pushed{0};
    std::atomic<bool> producer_gone{false};
    alignas(64) Block* head;  // reader-private from here
    size_t head_used = 0;
    uint64_t taken_local = 0;
    std::atomic<uint64_t> taken{0};
    std::atomic<Block*> returned{nullptr};  // drained blocks, for the owner
};

// How many entries a caller adds to the shared count at once: the count's
// cache line then moves between callers once per this many entries.
constexpr uint64_t kReportEvery = 64;

// Makes every other thread's earlier stores visible to the caller, as a
// fence on each of them would (the heavy side of an asymmetric fence).
void heavy_barrier() {
    static const int mode = [] {
        if (::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0) return 1;
        long cmds = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        if (cmds > 0 && (cmds & MEMBARRIER_CMD_GLOBAL)) return 2;
        return 0;
    }();
    long rc = -1;
    if (mode == 1) rc = ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    else if (mode == 2) rc = ::syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0);
    // Without it, store buffers drain within microseconds.
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct Registry {
    std::mutex mu;
    std::set<Logger::Shared*> live;
};
Registry& registry();

std::atomic<uint64_t> next_logger_id{1};

// The calling thread's rings, one per logger it has logged to. The fast
// path reads only `last_*`, a trivially destructible thread-local.
struct ThreadRings {
    std::vector<std::pair<uint64_t, std::shared_ptr<Ring>>> rings;
    ~ThreadRings();
};
thread_local uint64_t last_id = 0;
thread_local Ring* last_ring = nullptr;
thread_local bool thread_exiting = false;
thread_local bool in_writer = false;  // on a logger's thread or in a write

ThreadRings& thread_rings() {
    thread_local ThreadRings t;
    return t;
}

ThreadRings::~ThreadRings() {
    thread_exiting = true;
    last_id = 0;
    last_ring = nullptr;
    for (auto& [id, ring] : rings) ring->producer_gone.store(true, std::memory_order_release);
}

}  // namespace

struct Logger::Shared : std::enable_shared_from_this<Logger::Shared> {
    Shared(const LogConfig& c, FileSystem fs, LogFlushPolicy p)
        : id_(next_logger_id.fetch_add(1, std::memory_order_relaxed)),
          json_format_(c.json_format), console_enabled_(c.console_enabled), file_enabled_(c.file_enabled),
          policy_(p), file_(std::move(fs), c.file_name, c.rotate_when, c.max_bytes) {
        if (policy_.batch_size == 0) policy_.batch_size = 1;
        std::lock_guard g(registry().mu);
        start_thread();
        registry().live.insert(this);
    }

    ~Shared() {
        {
            std::lock_guard g(registry().mu);
            registry().live.erase(this);
        }
        stop();
        // No caller is left: whatever raced with stop() is visible now.
        write_all_pending();
        std::lock_guard w(write_mu_);
        end_stream();
    }

    void start_thread() {
        try {
            thread_ = std::thread([this] {
                prepare_thread_locals();
                run();
            });
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("failed to spawn thread: ") + e.what());
        }
    }

    // --- the calling side ---------------------------------------------------

    Ring* ring_of_this_thread() {
        if (last_id == id_) return last_ring;
        if (thread_exiting) return nullptr;
        auto& mine = thread_rings().rings;
        Ring* found = nullptr;
        std::erase_if(mine, [&](const auto& r) {
            if (r.first == id_) found = r.second.get();
            return r.second.use_count() == 1;  // its logger is gone
        });
        if (!found) {
            auto ring = std::make_shared<Ring>();
            {
                std::lock_guard g(rings_mu_);
                rings_.push_back(ring);
            }
            found = ring.get();
            mine.emplace_back(id_, std::move(ring));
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
            write_pending();
            write_entries(&e, 1);
            return;
        }
        if (ring->tail_used == kBlockSlots && ring->count - ring->taken.load(std::memory_order_acquire) >= kMaxQueued)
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
        // Pairs with heavy_barrier() in stop(): either this call sees the
        // writer gone or stop() sees this entry.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        // A wake-up missed in a race with the writer going to sleep costs at
        // most its 100 ms nap.
        int state = state_.load(std::memory_order_relaxed);
        if (state == kIdle ||
            (state == kWaitBatch && pending - drained_.load(std::memory_order_relaxed) >=
                                        static_cast<int64_t>(policy_.batch_size)))
            wake(state);
        if (thread_gone_.load(std::memory_order_relaxed)) {
            // Nobody drains the queues any more: write them here.
            write_all_pending();
        }
    }

    // A thread that queues faster than the writer can write waits here
    // instead of growing its queue without bound. The writer thread itself
    // never waits (a console sink may log from it).
    void throttle(Ring& ring) {
        if (in_writer) return;
        auto backlog = [&] { return ring.count - ring.taken.load(std::memory_order_acquire); };
        while (backlog() >= kMaxQueued / 2) {
            if (thread_gone_.load(std::memory_order_acquire)) {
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

    void wake(int seen) {
        if (!state_.compare_exchange_strong(seen, kWoken)) return;  // another caller did
        {
            std::lock_guard lk(mu_);
            wake_ = true;
        }
        cv_.notify_one();
    }

    // --- the flushing side ----------------------------------------------------

    // Writes everything queued, joins the thread and tells standard error of
    // losses the file does not show; idempotent. Waits for the file as
    // flush() does.
    void stop() {
        end_waits_by(LogFile::Clock::now() + LogFile::kEndWait);
        ask_to_stop();
        {
            // Not held across the writes below: a fork takes it.
            std::lock_guard j(join_mu_);
            if (thread_.joinable()) thread_.join();
        }
        thread_gone_.store(true, std::memory_order_seq_cst);
        heavy_barrier();
        write_all_pending();
        std::lock_guard w(write_mu_);
        end_stream();
    }

    // The logger's end: a stream is closed, so that its reader sees the end
    // of the file; losses the file does not tell of go to standard error.
    // Caller holds write_mu_.
    void end_stream() {
        settle(file_.close_stream());
        report_unwritten_at_end();
    }

    // Writes what is queued, and what the file still owes, also when a fork
    // comes in between: a write that stepped aside for it goes on after it.
    void write_all_pending() {
        for (;;) {
            {
                std::lock_guard w(write_mu_);
                write_pending();
                if (!file_.yielded_to_fork()) return;
            }
            wait_out_fork();
        }
    }

    // Waits while a fork is under way (its handlers hold the locks).
    static void wait_out_fork() {
        while (LogStream::fork_pending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // A caller waits for a pipe whose reader takes nothing, or a lock
    // somebody keeps, LogFile::kEndWait at most, as an ending logger does,
    // also behind a write the flush thread began before; overlapping callers
    // share the first one's bound. A reader that keeps taking gets it all.
    void flush() {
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
        write_all_pending();
    }

    // Tells the thread to write what is queued and end; stop() waits for
    // it. Any thread.
    void ask_to_stop() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
    }

    // No write waits past `by` from now on (any thread).
    void end_waits_by(LogFile::Clock::time_point by) { file_.end_waits_by(by); }

    bool stopping() {
        std::lock_guard lk(mu_);
        return stop_;
    }

    bool flushing() {
        std::lock_guard lk(mu_);
        return flushing_ > 0;
    }

    // Entries in the rings now, exact.
    uint64_t pending_now() {
        uint64_t n = 0;
        std::lock_guard g(rings_mu_);
        for (const auto& r : rings_) n += r->pushed.load(std::memory_order_acquire) - r->taken.load(std::memory_order_acquire);
        return n;
    }

    // Sleeps until `pred`, a wake-up from a caller, or `until`, checking
    // again at least every 100 ms.
    void sleep_until(std::chrono::steady_clock::time_point until) {
        auto cap = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        std::unique_lock lk(mu_);
        cv_.wait_until(lk, std::min(until, cap), [&] { return stop_ || wake_; });
        wake_ = false;
    }

    void run() {
        using clock = std::chrono::steady_clock;
        for (;;) {
            // Idle until a first entry arrives.
            state_.store(kIdle, std::memory_order_seq_cst);
            if (pending_now() == 0 && !file_.owes() && !stopping()) sleep_until(clock::time_point::max());
            state_.store(kBusy, std::memory_order_seq_cst);
            if (stopping()) break;
            if (file_.owes()) {
                // A flush or a fork cut a wait short: the wait goes on here,
                // once either is through with the write lock (a flush's end
                // wakes us).
                wait_out_fork();
                if (flushing()) {
                    sleep_until(clock::now() + std::chrono::milliseconds(100));
                    continue;
                }
                std::lock_guard w(write_mu_);
                write_pending();
                continue;
            }
            if (pending_now() == 0) continue;
            // Then until the interval has passed or a batch is full.
            auto deadline = clock::now() + policy_.flush_interval;
            for (;;) {
                state_.store(kWaitBatch, std::memory_order_seq_cst);
                if (stopping() || pending_now() >= policy_.batch_size || clock::now() >= deadline) break;
                sleep_until(deadline);
            }
            state_.store(kBusy, std::memory_order_seq_cst);
            std::lock_guard w(write_mu_);
            write_pending();
        }
        std::lock_guard w(write_mu_);
        write_pending();
    }

    // Takes every entry queued now, and any entry timed before one of them,
    // and writes them in call order: each thread's own order, and a call
    // that happened after another thread's call (through a lock, a join, ...)
    // after it. Entries lost to a failed batch or to memory running out are
    // counted, nobody else to tell. Caller holds write_mu_.
    void write_pending() noexcept {
        struct InWriter {
            bool was = in_writer;
            InWriter() { in_writer = true; }
            ~InWriter() { in_writer = was; }
        } mark;
        uint64_t taken = 0, settled = 0;  // entries taken by this call; those written or counted
        try {
            write_in_order(taken, settled);
        } catch (...) {  // std::bad_alloc: what was taken and not written is lost
            std::string().swap(text_);
            count_unwritten(taken - settled);
        }
        drained_.fetch_add(static_cast<int64_t>(taken), std::memory_order_relaxed);
    }

    void write_in_order(uint64_t& taken, uint64_t& settled) {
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
            if (unreported_losses() > 0) write_entries(nullptr, 0);
            else if (file_enabled_ && file_.owes()) settle(file_.append({}, 0, 0));
            return;
        }
        bool console = console_enabled_ && facade::enabled(facade::Level::Info);
        if (!file_enabled_ && !console) {
            for (auto& s : src) s.ring->skip(s.target - s.ring->taken_local);
            taken = settled = owed;
            return;
        }
        // Big batches go out in parts: the buffer stays a few MiB.
        uint64_t in_text = 0;
        auto write_out = [&] {
            write_text(console, in_text);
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
            while (owed > 0) take(src[0]);
        } else {
            text_.reserve(std::min<uint64_t>(owed, kLinesPerWrite) * 160);
            while (owed > 0) {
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
    }

    // For entries that never reached a ring. Caller holds write_mu_.
    void write_entries(const LogEntry* e, size_t n) {
        bool console = console_enabled_ && facade::enabled(facade::Level::Info);
        if (!file_enabled_ && !console) return;
        begin_text();
        for (size_t i = 0; i < n; ++i) append_line(e[i]);
        if (text_.empty()) return;
        write_text(console, n);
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
    // text the file still owed.
    void write_text(bool console, uint64_t entries) {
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
        if (file_enabled_ && !text_.empty()) settle(file_.append(text_, entries, told_));
        told_ = 0;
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

    // --- fork ---------------------------------------------------------------------
    // Taken before a fork so the child's copy of every lock and ring is in a
    // consistent state: no write, registration or wake-up is half done.
    void lock_for_fork() {
        join_mu_.lock();
        write_mu_.lock();
        rings_mu_.lock();
        mu_.lock();
    }
    void unlock_after_fork() {
        mu_.unlock();
        rings_mu_.unlock();
        write_mu_.unlock();
        join_mu_.unlock();
    }
    // In the child: the parent's writer thread does not exist here, nor do
    // the other callers. Forget them without joining or destroying what they
    // may have been using, drop what the parent will write itself, and start
    // a writer of our own.
    void reset_in_child() {
        new (&mu_) std::mutex;
        new (&cv_) std::condition_variable;
        new (&write_mu_) std::mutex;
        new (&rings_mu_) std::mutex;
        new (&join_mu_) std::mutex;
        new (&thread_) std::thread;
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
                static auto* orphans = new std::vector<std::shared_ptr<Ring>>;
                orphans->push_back(std::move(r));
            }
        }
        rings_ = std::move(kept);
        reported_.store(0, std::memory_order_relaxed);
        drained_.store(0, std::memory_order_relaxed);
        reported_losses_ = unwritten();  // the parent's to tell
        wake_ = false;
        flushing_ = 0;
        file_.bound_waits_by(std::nullopt);
        file_.forget_owed();
        state_.store(kBusy, std::memory_order_relaxed);
        if (stop_ || thread_gone_.load(std::memory_order_relaxed)) {
            thread_gone_.store(true, std::memory_order_relaxed);
            return;
        }
        try {
            thread_ = std::thread([this] {
                prepare_thread_locals();
                run();
            });
        } catch (...) {
            thread_gone_.store(true, std::memory_order_relaxed);  // write on the calling thread
        }
    }

    static constexpr uint64_t kLinesPerWrite = 16384;
    static constexpr uint64_t kMaxQueued = 32768;  // per calling thread
    static constexpr int kBusy = 0, kIdle = 1, kWaitBatch = 2, kWoken = 3;

    const uint64_t id_;
    const bool json_format_, console_enabled_, file_enabled_;
    LogFlushPolicy policy_;

    std::mutex rings_mu_;  // rings_
    std::vector<std::shared_ptr<Ring>> rings_;
    alignas(64) std::atomic<int64_t> reported_{0};  // entries counted by callers
    alignas(64) std::atomic<int64_t> drained_{0};   // entries taken by writes
    alignas(64) std::atomic<int> state_{kBusy};     // what the writer thread waits for
    std::atomic<bool> thread_gone_{false};
    std::atomic<uint64_t> unwritten_{0};

    std::mutex mu_;  // stop_, wake_, flushing_
    std::condition_variable cv_;
    bool stop_ = false;
    bool wake_ = false;
    int flushing_ = 0;  // callers in flush()
    std::mutex write_mu_;  // taking from the rings, text_, file_
    std::string text_;
    uint64_t told_ = 0;             // the losses text_'s leading warning reports
    uint64_t reported_losses_ = 0;  // of unwritten_, those told in the file or at the end
    LogFile file_;
    LogEntry scratch_;
    std::mutex join_mu_;
    std::thread thread_;
};

namespace {

// A write waiting for a pipe's reader holds its logger's write lock: it
// steps aside (LogStream::fork_begins) before the locks are taken, and goes
// on after the fork.
void before_fork() {
    LogStream::fork_begins();
    registry().mu.lock();
    for (Logger::Shared* s : registry().live) s->lock_for_fork();
}
void after_fork_parent() {
    for (Logger::Shared* s : registry().live) s->unlock_after_fork();
    registry().mu.unlock();
    LogStream::fork_ends();
}
void after_fork_child() {
    new (&registry().mu) std::mutex;
    LogStream::fork_ended_in_child();
    call_clock().after_fork();
    for (Logger::Shared* s : registry().live) s->reset_in_child();
}

Registry& registry() {
    static auto* r = [] {
        auto* reg = new Registry;  // outlives every logger, even at exit
        ::pthread_atfork(before_fork, after_fork_parent, after_fork_child);
        return reg;
    }();
    return *r;
}

}  // namespace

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
    // after another. The registry is not held meanwhile: a fork takes it.
    std::vector<std::shared_ptr<Logger::Shared>> all;
    std::unique_lock g(registry().mu);
    const auto by = LogFile::Clock::now() + LogFile::kEndWait;
    for (Logger::Shared* s : registry().live) {
        s->end_waits_by(by);
        s->ask_to_stop();
    }
    try {
        all.reserve(registry().live.size());
        // One whose last handle is going ends itself.
        for (Logger::Shared* s : registry().live)
            if (auto live = s->weak_from_this().lock()) all.push_back(std::move(live));
    } catch (const std::bad_alloc&) {
        // No memory to hold them: end them under the registry.
        for (Logger::Shared* s : registry().live) s->stop();
        return;
    }
    g.unlock();
    for (const auto& s : all) s->stop();
}

}  // namespace zorv
