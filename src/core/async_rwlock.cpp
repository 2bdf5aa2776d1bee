#include "core/async_rwlock.hpp"

#include <condition_variable>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/foreign_completion.hpp"

namespace zorv::detail {

namespace {

struct BlockingWaiter final : RwWaiter {
    using RwWaiter::RwWaiter;
    bool wake() override {
        state = State::Granted;
        cv.notify_one();
        return true;
    }
    std::condition_variable cv;
};

}  // namespace

// mutex_ held with kSlow set, so the fast paths keep off the word; on the way
// out kSlow is cleared again when nobody waits.
class RwCore::Section {
public:
    explicit Section(RwCore& core) : core_(core), lock_(core.mutex_) {
        core_.word_.fetch_or(kSlow, std::memory_order_acq_rel);
    }
    ~Section() {
        if (lock_.owns_lock()) core_.settle_locked();
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    void unlock() {
        core_.settle_locked();
        lock_.unlock();
    }
    std::unique_lock<std::mutex>& lock() { return lock_; }

private:
    RwCore& core_;
    std::unique_lock<std::mutex> lock_;
};

// Lives in the frame of RwCore::lock_async; its handler owns that frame, so
// the waiter stays valid as long as it holds the handler. The releaser that
// wakes it may be on any thread: the handler waits as a ForeignCompletion,
// which the io_context's end destroys (and the frame, and us, with it).
class AsyncWaiter final : public RwWaiter {
public:
    AsyncWaiter(RwCore& core, bool write) : RwWaiter(write, true), core_(core) {}
    ~AsyncWaiter() override;
    template <class Handler>
    void arm(Handler handler);
    bool wake() override;

private:
    RwCore& core_;
    ForeignCompletion<> resume_;
};

AsyncWaiter::~AsyncWaiter() {
    RwCore::Section lock(core_);
    if (queue_hook.is_linked()) core_.unlink_locked(*this);
    // Granted but never resumed: the frame went away with its context.
    if (state == State::Granted) core_.release_locked(write);
    // Woken to try again but never resumed: let the next one try.
    if (core_.woken_writer_ == this) {
        core_.woken_writer_ = nullptr;
        core_.dispatch_locked();
    }
}

template <class Handler>
void AsyncWaiter::arm(Handler handler) {
    RwCore::Section lock(core_);
    // Back from a wake-up to try again: the lock is ours if it is free.
    const bool retry = core_.woken_writer_ == this;
    if (retry) core_.woken_writer_ = nullptr;
    if (retry ? !core_.writer_held() && !core_.readers_held() : core_.can_take_locked(write)) {
        core_.take_locked(write);
        state = State::Granted;
        lock.unlock();
        asio::post(std::move(handler));  // our own, running context
        return;
    }
    resume_ = ForeignCompletion<>(std::move(handler));
    core_.enqueue_locked(*this);
}

// Called with the lock's mutex held. False once our io_context has ended.
bool AsyncWaiter::wake() {
    if (state != State::Woken) state = State::Granted;
    return resume_();
}

bool RwCore::can_take_locked(bool write) const {
    if (writer_held()) return false;
    if (!write) return write_queue_.empty() && !woken_writer_;
    if (readers_held()) return false;
    // A free lock whose woken writer is not back yet: a running writer may
    // go first, a bounded number of times.
    if (woken_writer_) return woken_writer_->overtaken < kMaxOvertakes;
    return write_queue_.empty();
}

void RwCore::take_locked(bool write) {
    if (!write) {
        word_.fetch_add(kReader, std::memory_order_acq_rel);
        return;
    }
    word_.fetch_or(kWriter, std::memory_order_acq_rel);
    if (woken_writer_) ++woken_writer_->overtaken;
}

void RwCore::enqueue_locked(RwWaiter& w) {
    w.state = RwWaiter::State::Queued;
    Queue& q = w.write ? write_queue_ : read_queue_;
    if (std::exchange(w.front, false)) q.push_front(w);
    else q.push_back(w);
}

void RwCore::unlink_locked(RwWaiter& w) {
    Queue& q = w.write ? write_queue_ : read_queue_;
    q.erase(q.iterator_to(w));
    // A writer leaving the queue may let the readers behind it in.
    dispatch_locked();
}

void RwCore::release_locked(bool write) {
    if (write) word_.fetch_and(~kWriter, std::memory_order_acq_rel);
    else word_.fetch_sub(kReader, std::memory_order_acq_rel);
    dispatch_locked();
}

void RwCore::settle_locked() {
    if (read_queue_.empty() && write_queue_.empty() && !woken_writer_)
        word_.fetch_and(~kSlow, std::memory_order_acq_rel);
}

void RwCore::dispatch_locked() {
    while (!writer_held()) {
        if (woken_writer_) return;  // it will take the lock or queue again
        if (!write_queue_.empty()) {
            if (readers_held()) return;
            RwWaiter& w = write_queue_.front();
            write_queue_.pop_front();
            if (w.may_retry && w.overtaken < kMaxOvertakes) {
                // Leave the lock free until the writer is back to take it.
                w.state = RwWaiter::State::Woken;
                if (w.wake()) {
                    woken_writer_ = &w;
                    return;
                }
                w.state = RwWaiter::State::Cancelled;
                continue;
            }
            if (w.wake()) {
                word_.fetch_or(kWriter, std::memory_order_acq_rel);
                return;
            }
            w.state = RwWaiter::State::Cancelled;
            continue;
        }
        while (!read_queue_.empty()) {
            RwWaiter& r = read_queue_.front();
            read_queue_.pop_front();
            if (r.wake()) word_.fetch_add(kReader, std::memory_order_acq_rel);
            else r.state = RwWaiter::State::Cancelled;
        }
        return;
    }
}

bool RwCore::try_lock(bool write) {
    std::uint64_t w = word_.load(std::memory_order_relaxed);
    while (!(w & kSlow)) {
        if ((w & kWriter) || (write && w >= kReader)) return false;
        const std::uint64_t want = write ? kWriter : w + kReader;
        if (word_.compare_exchange_weak(w, want, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    // Held is refused without the queues; a free lock that someone waits
    // for may still be ours (a reader with no writer waiting, a writer
    // overtaking a woken one), which only the queues can tell.
    if ((w & kWriter) || (write && w >= kReader)) return false;
    Section lock(*this);
    if (!can_take_locked(write)) return false;
    take_locked(write);
    return true;
}

void RwCore::lock_blocking(bool write) {
    if (try_lock(write)) return;
    Section lock(*this);
    if (can_take_locked(write)) {
        take_locked(write);
        return;
    }
    BlockingWaiter w(write);
    enqueue_locked(w);
    w.cv.wait(lock.lock(), [&] { return w.state == RwWaiter::State::Granted; });
    w.state = RwWaiter::State::Taken;
}

Async<void> RwCore::lock_async(bool write) {
    if (try_lock(write)) co_return;
    AsyncWaiter w(*this, write);
    do {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&w](auto handler) { w.arm(std::move(handler)); }, asio::use_awaitable);
        // Woken to try again: arm() takes the lock if it is still free, or
        // queues us at the front.
        if (w.state == RwWaiter::State::Woken) w.front = true;
    } while (w.state == RwWaiter::State::Woken);
    w.state = RwWaiter::State::Taken;
}

void RwCore::unlock(bool write) {
    std::uint64_t w = word_.load(std::memory_order_relaxed);
    while (!(w & kSlow)) {
        const std::uint64_t want = write ? w & ~kWriter : w - kReader;
        if (word_.compare_exchange_weak(w, want, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    Section lock(*this);
    release_locked(write);
}

}  // namespace zorv::detail
