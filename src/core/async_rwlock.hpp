// Async read-write lock (interim version until the shared one lands).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/lock.hpp"

namespace zorv {

template <class T>
class AsyncRwLock {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        int readers = 0;
        bool writer = false;
        int waiting_writers = 0;
        bool poisoned = false;
        std::optional<T> value;
    };

public:
    AsyncRwLock() : s_(std::make_unique<State>()) { s_->value.emplace(); }
    explicit AsyncRwLock(T value) : s_(std::make_unique<State>()) { s_->value.emplace(std::move(value)); }

    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& o) noexcept { reset(); s_ = std::exchange(o.s_, nullptr); return *this; }
        ~ReadGuard() { reset(); }
        const T& operator*() const { return *s_->value; }
        const T* operator->() const { return &*s_->value; }
    private:
        friend class AsyncRwLock;
        explicit ReadGuard(State* s) : s_(s) {}
        void reset() {
            if (!s_) return;
            { std::lock_guard g(s_->m); --s_->readers; }
            s_->cv.notify_all();
            s_ = nullptr;
        }
        State* s_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& o) noexcept : s_(std::exchange(o.s_, nullptr)), unwinding_(o.unwinding_) {}
        WriteGuard& operator=(WriteGuard&& o) noexcept {
            reset();
            s_ = std::exchange(o.s_, nullptr);
            unwinding_ = o.unwinding_;
            return *this;
        }
        ~WriteGuard() { reset(); }
        T& operator*() const { return *s_->value; }
        T* operator->() const { return &*s_->value; }
    private:
        friend class AsyncRwLock;
        explicit WriteGuard(State* s) : s_(s), unwinding_(std::uncaught_exceptions()) {}
        void reset() {
            if (!s_) return;
            {
                std::lock_guard g(s_->m);
                if (std::uncaught_exceptions() > unwinding_) s_->poisoned = true;
                s_->writer = false;
            }
            s_->cv.notify_all();
            s_ = nullptr;
        }
        State* s_;
        int unwinding_;
    };

    Async<std::expected<ReadGuard, LockError>> read(std::string_view context) {
        std::string ctx(context);
        for (;;) {
            auto r = try_read(ctx);
            if (r || r.error().poisoned) co_return r;
            co_await pause();
        }
    }

    Async<std::expected<WriteGuard, LockError>> write(std::string_view context) {
        std::string ctx(context);
        { std::lock_guard g(s_->m); ++s_->waiting_writers; }
        for (;;) {
            {
                std::lock_guard g(s_->m);
                if (s_->poisoned) { --s_->waiting_writers; co_return std::unexpected(LockError{ctx, true}); }
                if (!s_->writer && s_->readers == 0) {
                    --s_->waiting_writers;
                    s_->writer = true;
                    co_return WriteGuard(s_.get());
                }
            }
            co_await pause();
        }
    }

    std::expected<ReadGuard, LockError> try_read(std::string_view context) {
        std::lock_guard g(s_->m);
        if (s_->poisoned) return std::unexpected(LockError{std::string(context), true});
        if (s_->writer || s_->waiting_writers > 0) return std::unexpected(LockError{std::string(context), false});
        ++s_->readers;
        return ReadGuard(s_.get());
    }

    std::expected<WriteGuard, LockError> try_write(std::string_view context) {
        std::lock_guard g(s_->m);
        if (s_->poisoned) return std::unexpected(LockError{std::string(context), true});
        if (s_->writer || s_->readers > 0) return std::unexpected(LockError{std::string(context), false});
        s_->writer = true;
        return WriteGuard(s_.get());
    }

    std::expected<ReadGuard, LockError> blocking_read(std::string_view context) {
        std::unique_lock g(s_->m);
        s_->cv.wait(g, [&] { return s_->poisoned || (!s_->writer && s_->waiting_writers == 0); });
        if (s_->poisoned) return std::unexpected(LockError{std::string(context), true});
        ++s_->readers;
        return ReadGuard(s_.get());
    }

    std::expected<WriteGuard, LockError> blocking_write(std::string_view context) {
        std::unique_lock g(s_->m);
        ++s_->waiting_writers;
        s_->cv.wait(g, [&] { return s_->poisoned || (!s_->writer && s_->readers == 0); });
        --s_->waiting_writers;
        if (s_->poisoned) return std::unexpected(LockError{std::string(context), true});
        s_->writer = true;
        return WriteGuard(s_.get());
    }

    bool is_poisoned() const {
        std::lock_guard g(s_->m);
        return s_->poisoned;
    }

private:
    static Async<void> pause() {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(200));
        co_await t.async_wait(asio::use_awaitable);
    }
    std::unique_ptr<State> s_;
};

}  // namespace zorv
