// Read-write lock whose guarded value is never handed out after a writer left
// by an exception ("poisoned"), plus the two acquisition helpers.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv {

// poisoned defaults to true, so a LockError built from a message alone reads as poisoning.
struct LockError {
    std::string message;
    bool poisoned = true;

    std::string display() const {
        return (poisoned ? "Lock poisoned during acquisition: " : "Lock acquisition failed: ") + message;
    }
    // The same display text, wrapped as an invalid-state Error.
    Error to_error() const { return Error::invalid_state("Lock error: " + display()); }
};

template <class T>
class RwLock {
public:
    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}

    class ReadGuard {
    public:
        const T& operator*() const { return lock_->value_; }
        const T* operator->() const { return &lock_->value_; }
    private:
        friend class RwLock;
        // read_safe already holds the shared lock. adopt_lock hands it to the guard, which
        // releases it when destroyed.
        explicit ReadGuard(RwLock* l) : lock_(l), hold_(l->mutex_, std::adopt_lock) {}
        RwLock* lock_;
        std::shared_lock<std::shared_mutex> hold_;
    };

    class WriteGuard {
    public:
        // The moved unique_lock leaves o.hold_ owning nothing, so the moved-from guard's
        // destructor neither poisons nor unlocks.
        WriteGuard(WriteGuard&& o) noexcept
            : lock_(o.lock_), hold_(std::move(o.hold_)), unwinding_(o.unwinding_) {}
        // Poisons only when more exceptions are in flight than when the lock was taken, so a guard
        // made during another exception's unwinding and left normally does not poison. The flag is
        // stored before hold_ unlocks, since members are destroyed after the body, so the next
        // locker sees it.
        ~WriteGuard() {
            // Leaving by an exception that started while we held the lock.
            if (hold_.owns_lock() && std::uncaught_exceptions() > unwinding_)
                lock_->poisoned_.store(true, std::memory_order_release);
        }
        T& operator*() const { return lock_->value_; }
        T* operator->() const { return &lock_->value_; }
    private:
        friend class RwLock;
        explicit WriteGuard(RwLock* l)
            : lock_(l), hold_(l->mutex_, std::adopt_lock), unwinding_(std::uncaught_exceptions()) {}
        RwLock* lock_;
        std::unique_lock<std::shared_mutex> hold_;
        int unwinding_;
    };

    std::expected<ReadGuard, LockError> read_safe(std::string_view context) {
        // The flag is read under the lock. On poisoning, the lock is released before the error
        // returns, so the mutex is never left held.
        mutex_.lock_shared();
        if (poisoned_.load(std::memory_order_acquire)) {
            mutex_.unlock_shared();
            return std::unexpected(LockError{std::string(context), true});
        }
        return ReadGuard(this);
    }

    std::expected<WriteGuard, LockError> write_safe(std::string_view context) {
        mutex_.lock();
        if (poisoned_.load(std::memory_order_acquire)) {
            mutex_.unlock();
            return std::unexpected(LockError{std::string(context), true});
        }
        return WriteGuard(this);
    }

    // Reads the flag without taking the mutex.
    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace zorv
