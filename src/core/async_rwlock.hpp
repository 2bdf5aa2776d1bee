// Read-write lock for coroutines: waiting for it suspends the coroutine
// instead of blocking its thread. Writers go first: once a writer waits, new
// readers queue behind it. Poisoned like RwLock when a writer leaves by an
// exception. Waiters may come from any number of io_contexts and plain
// threads; an io_context destroyed with waiters pending takes them with it.
//
// A waiting coroutine resumes holding the lock. Between a writer's release
// and the resumption of the coroutine writer it wakes (its io_context must
// get round to it), the lock stays free, and a writer that is running may
// take it first; the woken writer then queues again at the front. Each
// waiting writer can be overtaken so only kMaxOvertakes times, after which
// the lock is handed to it directly. Readers and plain threads are always
// handed the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/intrusive/list.hpp>

#include "core/async.hpp"
#include "core/lock.hpp"

namespace zorv {

namespace detail {

// One queued acquisition. Lives on the waiter's stack or coroutine frame.
struct RwWaiter {
    // Woken: released to try again, not holding the lock (coroutine writers).
    enum class State { Idle, Queued, Granted, Woken, Taken, Cancelled };

    explicit RwWaiter(bool w, bool retry = false) : write(w), may_retry(w && retry) {}
    virtual ~RwWaiter() = default;
    RwWaiter(const RwWaiter&) = delete;
    RwWaiter& operator=(const RwWaiter&) = delete;

    // Called with the lock's mutex held. False when the waiter can no
    // longer be resumed (its io_context is going away).
    virtual bool wake() = 0;

    bool write;
    bool may_retry;      // may be woken without the lock, to try again
    bool front = false;  // queue again at the front (after a lost retry)
    unsigned overtaken = 0;
    State state = State::Idle;
    boost::intrusive::list_member_hook<> queue_hook;
};

// The untyped state machine behind AsyncRwLock.
class RwCore {
public:
    static constexpr unsigned kMaxOvertakes = 4;

    RwCore() = default;
    RwCore(const RwCore&) = delete;
    RwCore& operator=(const RwCore&) = delete;

    bool try_lock(bool write);
    void lock_blocking(bool write);
    // Completes once the lock is held (shared or exclusive).
    Async<void> lock_async(bool write);
    void unlock(bool write);

    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    void poison() { poisoned_.store(true, std::memory_order_release); }

private:
    friend class AsyncWaiter;
    using Queue = boost::intrusive::list<
        RwWaiter, boost::intrusive::member_hook<RwWaiter, boost::intrusive::list_member_hook<>,
                                                &RwWaiter::queue_hook>>;

    // The lock word: the writer bit, the reader count above kReader, and
    // kSlow while anyone waits (or a section under mutex_ is deciding).
    // Without kSlow, taking a free lock and releasing are one compare-and-swap
    // each; with it, everything goes through mutex_ and the queues.
    static constexpr std::uint64_t kWriter = 1, kSlow = 2, kReader = 4;

    // mutex_ held, kSlow set for as long as it is held: no one changes the
    // word but the holder.
    class Section;
    bool writer_held() const { return word_.load(std::memory_order_acquire) & kWriter; }
    bool readers_held() const { return word_.load(std::memory_order_acquire) >= kReader; }

    bool can_take_locked(bool write) const;
    void take_locked(bool write);
    void enqueue_locked(RwWaiter& w);
    void unlink_locked(RwWaiter& w);
    void release_locked(bool write);
    void dispatch_locked();
    // Clears kSlow when nobody waits any more; last thing before mutex_ goes.
    void settle_locked();

    std::mutex mutex_;
    std::atomic<std::uint64_t> word_{0};
    // The writer woken to try again and not yet back: at most one at a time.
    RwWaiter* woken_writer_ = nullptr;
    Queue read_queue_;
    Queue write_queue_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace detail

template <class T>
class AsyncRwLock {
public:
    AsyncRwLock() = default;
    explicit AsyncRwLock(T value) : value_(std::move(value)) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    class ReadGuard {
    public:
        ReadGuard() = default;  // empty; coroutine results need a default value
        ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
            }
            return *this;
        }
        ~ReadGuard() { release(); }
        const T& operator*() const { return lock_->value_; }
        const T* operator->() const { return &lock_->value_; }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(AsyncRwLock* l) : lock_(l) {}
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->core_.unlock(false);
        }
        AsyncRwLock* lock_ = nullptr;
    };

    class WriteGuard {
    public:
        WriteGuard() = default;
        WriteGuard(WriteGuard&& o) noexcept
            : lock_(std::exchange(o.lock_, nullptr)), unwinding_(o.unwinding_) {}
        WriteGuard& operator=(WriteGuard&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
                unwinding_ = o.unwinding_;
            }
            return *this;
        }
        ~WriteGuard() { release(); }
        T& operator*() const { return lock_->value_; }
        T* operator->() const { return &lock_->value_; }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(AsyncRwLock* l) : lock_(l), unwinding_(std::uncaught_exceptions()) {}
        void release() {
            if (!lock_) return;
            // Leaving by an exception that started while we held the lock.
            if (std::uncaught_exceptions() > unwinding_) lock_->core_.poison();
            std::exchange(lock_, nullptr)->core_.unlock(true);
        }
        AsyncRwLock* lock_ = nullptr;
        int unwinding_ = 0;
    };

    Async<std::expected<ReadGuard, LockError>> read(std::string_view context) {
        std::string ctx(context);  // the caller's text may not outlive a suspension
        co_await core_.lock_async(false);
        co_return admit<ReadGuard>(false, ctx);
    }

    Async<std::expected<WriteGuard, LockError>> write(std::string_view context) {
        std::string ctx(context);
        co_await core_.lock_async(true);
        co_return admit<WriteGuard>(true, ctx);
    }

    // Never waits: a held lock gives LockError{poisoned=false}.
    std::expected<ReadGuard, LockError> try_read(std::string_view context) {
        if (!core_.try_lock(false)) return std::unexpected(LockError{std::string(context), false});
        return admit<ReadGuard>(false, context);
    }

    std::expected<WriteGuard, LockError> try_write(std::string_view context) {
        if (!core_.try_lock(true)) return std::unexpected(LockError{std::string(context), false});
        return admit<WriteGuard>(true, context);
    }

    // Blocks the calling thread. Not from a thread that runs the io_context
    // of the current holder: that would wait for itself.
    std::expected<ReadGuard, LockError> blocking_read(std::string_view context) {
        core_.lock_blocking(false);
        return admit<ReadGuard>(false, context);
    }

    std::expected<WriteGuard, LockError> blocking_write(std::string_view context) {
        core_.lock_blocking(true);
        return admit<WriteGuard>(true, context);
    }

    bool is_poisoned() const { return core_.poisoned(); }

private:
    // The lock is held; hand it out unless a writer poisoned it.
    template <class Guard>
    std::expected<Guard, LockError> admit(bool write, std::string_view context) {
        if (core_.poisoned()) {
            core_.unlock(write);
            return std::unexpected(LockError{std::string(context), true});
        }
        return Guard(this);
    }

    detail::RwCore core_;
    T value_{};
};

}  // namespace zorv
