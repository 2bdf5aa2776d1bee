// A completion handler that a thread of its own calls (an I/O thread, a
// worker, a lock's releaser), for a coroutine waiting on an io_context that
// may end first.
//
// While the io_context lives, calling it posts the handler with the values
// to the handler's executor; until then the io_context does not run out of
// work. The io_context's end (its destruction, which is how an interrupted
// call ends) cancels every completion not yet called: their handlers, and
// with them the waiting coroutines' frames, are destroyed on the thread
// that destroys it. A completion called after that does nothing, and hands
// its values back untouched.
//
// The post and the release of the work happen under the registry's mutex,
// and the end marks the registry dead under it: the end waits for a call
// that is under way, so a call never touches a destroyed io_context, even
// when run_for has seen it out of work and returned while the calling
// thread was still inside asio's stop(). Calls that never cross threads
// never make one and pay nothing.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/intrusive/list.hpp>

#include "core/async.hpp"

namespace zorv {

namespace detail {

struct PendingCompletion {
    virtual ~PendingCompletion() = default;
    boost::intrusive::list_member_hook<> hook;
};

// One per execution context: the completions whose handlers wait there.
class CompletionRegistry {
public:
    static std::shared_ptr<CompletionRegistry> of(asio::execution_context& ctx);

    // The context's end: no post into it from now on, and the handlers that
    // wait are destroyed here, on the ending thread.
    void shutdown();

    using List = boost::intrusive::list<
        PendingCompletion,
        boost::intrusive::member_hook<PendingCompletion, boost::intrusive::list_member_hook<>, &PendingCompletion::hook>,
        boost::intrusive::constant_time_size<false>>;

    std::mutex mutex;
    bool alive = true;
    List pending;
};

template <class... Args>
struct Pending : PendingCompletion {
    // Both with the registry's mutex held and the entry unlinked.
    virtual void post(Args&&... args) = 0;
    // The entry goes to its own thread to be destroyed there.
    virtual void post_destruction() = 0;
};

template <class Handler, class... Args>
class PendingOf final : public Pending<Args...> {
public:
    using Executor = asio::associated_executor_t<Handler>;
    PendingOf(Handler&& h, const Executor& ex) : handler_(std::move(h)), work_(ex) {}

    void post(Args&&... args) override {
        asio::post(work_.get_executor(), [h = std::move(handler_), ... a = std::move(args)]() mutable {
            std::move(h)(std::move(a)...);
        });
        work_.reset();
    }

    void post_destruction() override {
        auto ex = work_.get_executor();
        asio::post(ex, [self = std::unique_ptr<PendingOf>(this)] {});
    }

private:
    Handler handler_;
    asio::executor_work_guard<Executor> work_;
};

}  // namespace detail

template <class... Args>
class ForeignCompletion {
public:
    ForeignCompletion() noexcept = default;

    template <class Handler>
    explicit ForeignCompletion(Handler handler) {
        auto ex = asio::get_associated_executor(handler);
        registry_ = detail::CompletionRegistry::of(asio::query(ex, asio::execution::context));
        auto entry = std::make_unique<detail::PendingOf<Handler, Args...>>(std::move(handler), ex);
        std::lock_guard lock(registry_->mutex);
        if (!registry_->alive) {
            // Made while its io_context ends: the handler goes with it.
            entry.release()->post_destruction();
            registry_.reset();
            return;
        }
        registry_->pending.push_back(*entry);
        entry_ = entry.release();
    }

    ForeignCompletion(ForeignCompletion&& o) noexcept
        : registry_(std::move(o.registry_)), entry_(std::exchange(o.entry_, nullptr)) {}
    ForeignCompletion& operator=(ForeignCompletion&& o) noexcept {
        if (this != &o) {
            abandon();
            registry_ = std::move(o.registry_);
            entry_ = std::exchange(o.entry_, nullptr);
        }
        return *this;
    }
    ForeignCompletion(const ForeignCompletion&) = delete;
    ForeignCompletion& operator=(const ForeignCompletion&) = delete;

    // Never called: the handler is posted away to be destroyed on its own
    // thread, and the coroutine never resumes.
    ~ForeignCompletion() { abandon(); }

    // Not yet called.
    explicit operator bool() const noexcept { return registry_ != nullptr; }

    // Posts the handler with `args`, once. False when its io_context has
    // ended (or it was called before): `args` are left as they were.
    bool operator()(Args&&... args) {
        if (!registry_) return false;
        auto registry = std::move(registry_);
        std::unique_ptr<detail::Pending<Args...>> entry(std::exchange(entry_, nullptr));
        std::lock_guard lock(registry->mutex);
        if (!registry->alive) {
            (void)entry.release();  // destroyed by the end
            return false;
        }
        registry->pending.erase(registry->pending.iterator_to(*entry));
        entry->post(std::forward<Args>(args)...);
        return true;
    }

private:
    void abandon() noexcept {
        if (!registry_) return;
        auto registry = std::move(registry_);
        auto* entry = std::exchange(entry_, nullptr);
        std::lock_guard lock(registry->mutex);
        if (!registry->alive) return;
        registry->pending.erase(registry->pending.iterator_to(*entry));
        entry->post_destruction();
    }

    std::shared_ptr<detail::CompletionRegistry> registry_;
    detail::Pending<Args...>* entry_ = nullptr;
};

}  // namespace zorv
