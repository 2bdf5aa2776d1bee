#include "core/async_rwlock.hpp"

#include <condition_variable>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorv::detail {

namespace {

// A suspended coroutine's completion handler, type-erased.
struct HandlerBox {
    virtual ~HandlerBox() = default;
    virtual void post() = 0;
};

template <class H>
struct HandlerBoxOf final : HandlerBox {
    explicit HandlerBoxOf(H&& h) : handler(std::move(h)) {}
    void post() override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
    }
    H handler;
};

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

class RwWaitRegistry;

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
// the waiter stays valid as long as it holds the handler.
class AsyncWaiter final : public RwWaiter {
public:
    AsyncWaiter(RwCore& core, bool write, const asio::any_io_executor& ex);
    ~AsyncWaiter() override;
    void arm(std::unique_ptr<HandlerBox> box);
    bool wake() override;
    // Called from the registry's shutdown, no mutex held.
    void cancel();

    boost::intrusive::list_member_hook<> registry_hook;

private:
    RwCore& core_;
    std::shared_ptr<RwWaitRegistry> registry_;
    asio::any_io_executor executor_;
    std::unique_ptr<HandlerBox> box_;
    asio::any_io_executor work_;
};

// Per io_context: the waiters suspended on any lock from that context. When
// the context shuts down it stops all wake-ups into it and drops their
// handlers, which destroys the coroutine frames.
class RwWaitRegistry {
public:
    using List = boost::intrusive::list<
        AsyncWaiter, boost::intrusive::member_hook<AsyncWaiter, boost::intrusive::list_member_hook<>,
                                                   &AsyncWaiter::registry_hook>>;
    void shutdown();

    std::mutex mutex;
    bool alive = true;
    List waiters;
};

class RwWaitService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit RwWaitService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), registry(std::make_shared<RwWaitRegistry>()) {}
    void shutdown() override { registry->shutdown(); }
    std::shared_ptr<RwWaitRegistry> registry;
};

asio::execution_context::id RwWaitService::id;

AsyncWaiter::AsyncWaiter(RwCore& core, bool write, const asio::any_io_executor& ex)
    : RwWaiter(write, true),
      core_(core),
      registry_(asio::use_service<RwWaitService>(asio::query(ex, asio::execution::context)).registry),
      executor_(ex) {}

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
    std::lock_guard reg(registry_->mutex);
    if (registry_hook.is_linked()) registry_->waiters.erase(registry_->waiters.iterator_to(*this));
}

void AsyncWaiter::arm(std::unique_ptr<HandlerBox> box) {
    RwCore::Section lock(core_);
    // Back from a wake-up to try again: the lock is ours if it is free.
    const bool retry = core_.woken_writer_ == this;
    if (retry) core_.woken_writer_ = nullptr;
    if (retry ? !core_.writer_held() && !core_.readers_held() : core_.can_take_locked(write)) {
        core_.take_locked(write);
        state = State::Granted;
        lock.unlock();
        box->post();  // our own, running context
        return;
    }
    box_ = std::move(box);
    work_ = asio::prefer(executor_, asio::execution::outstanding_work.tracked);
    {
        std::lock_guard reg(registry_->mutex);
        registry_->waiters.push_back(*this);
    }
    core_.enqueue_locked(*this);
}

bool AsyncWaiter::wake() {
    std::unique_ptr<HandlerBox> box;
    asio::any_io_executor work;
    std::lock_guard reg(registry_->mutex);
    if (!registry_->alive) return false;
    registry_->waiters.erase(registry_->waiters.iterator_to(*this));
    if (state != State::Woken) state = State::Granted;
    box = std::move(box_);
    work = std::move(work_);
    // Posted under the registry mutex: the context cannot start shutting
    // down before the wake-up is queued in it.
    box->post();
    return true;
}

void AsyncWaiter::cancel() {
    std::unique_ptr<HandlerBox> box;
    asio::any_io_executor work;
    {
        RwCore::Section lock(core_);
        if (queue_hook.is_linked()) core_.unlink_locked(*this);
        state = State::Cancelled;
        box = std::move(box_);
        work = std::move(work_);
    }
    // Dropping the handler lets the context destroy the frame, and us with it.
}

void RwWaitRegistry::shutdown() {
    std::vector<AsyncWaiter*> pending;
    {
        std::lock_guard lock(mutex);
        alive = false;
        while (!waiters.empty()) {
            pending.push_back(&waiters.front());
            waiters.pop_front();
        }
    }
    for (AsyncWaiter* w : pending) w->cancel();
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
    auto ex = co_await asio::this_coro::executor;
    AsyncWaiter w(*this, write, ex);
    do {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&w](auto handler) {
                w.arm(std::make_unique<HandlerBoxOf<decltype(handler)>>(std::move(handler)));
            },
            asio::use_awaitable);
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
