// A registered device: its async read-write lock, plus a small summary of
// what the best-fit search asks of it, refreshed whenever a writer leaves.
// The search filters on the summary without taking each lock and checks its
// pick under the lock, so the summary only has to be right between writes.
#pragma once

#include <atomic>
#include <expected>
#include <string_view>

#include "core/async.hpp"
#include "core/async_rwlock.hpp"
#include "device/device.hpp"

namespace zorv::device {

class DeviceSlot {
public:
    using Lock = AsyncRwLock<Device>;
    using ReadGuard = Lock::ReadGuard;

    class WriteGuard {
    public:
        WriteGuard() = default;
        WriteGuard(Lock::WriteGuard g, DeviceSlot* s) : guard_(std::move(g)), slot_(s) {}
        WriteGuard(WriteGuard&& o) noexcept : guard_(std::move(o.guard_)), slot_(std::exchange(o.slot_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&& o) noexcept {
            if (this != &o) {
                finish();
                guard_ = std::move(o.guard_);
                slot_ = std::exchange(o.slot_, nullptr);
            }
            return *this;
        }
        ~WriteGuard() { finish(); }
        Device& operator*() const { return *guard_; }
        Device* operator->() const { return &*guard_; }

    private:
        void finish() {
            if (slot_) std::exchange(slot_, nullptr)->refresh(*guard_);
            guard_ = Lock::WriteGuard();
        }
        Lock::WriteGuard guard_;
        DeviceSlot* slot_ = nullptr;
    };

    explicit DeviceSlot(Device d) : lock_(std::move(d)) {
        auto r = lock_.try_read("new device");
        refresh(**r);
    }

    std::expected<ReadGuard, LockError> try_read(std::string_view context) { return lock_.try_read(context); }
    Async<std::expected<ReadGuard, LockError>> read(std::string_view context) { return lock_.read(context); }
    std::expected<WriteGuard, LockError> try_write(std::string_view context) {
        auto w = lock_.try_write(context);
        if (!w) return std::unexpected(w.error());
        return WriteGuard(std::move(*w), this);
    }
    Async<std::expected<WriteGuard, LockError>> write(std::string_view context) {
        auto w = co_await lock_.write(context);
        if (!w) co_return std::unexpected(w.error());
        co_return WriteGuard(std::move(*w), this);
    }
    bool is_poisoned() const { return lock_.is_poisoned(); }

    // From the summary: whether the device may be an Available, unallocated
    // device meeting `req`, and its suitability score. Custom requirements
    // are left to the check under the lock.
    bool maybe_fits(const Capabilities& req, uint32_t& score) const;

private:
    void refresh(const Device& d);

    enum : uint8_t { kEligible = 1, kCompute = 2, kMemory = 4, kStorage = 8, kBandwidth = 16, kCustom = 32 };
    std::atomic<uint8_t> flags_{0};
    std::atomic<uint32_t> score_{0};
    std::atomic<uint64_t> compute_{0};
    std::atomic<double> memory_{0}, storage_{0}, bandwidth_{0};
    Lock lock_;
};

}  // namespace zorv::device
