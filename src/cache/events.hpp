// Cache invalidation events and the broadcast channel that carries them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zorv::cache {

struct CacheEvent {
    enum class Kind : uint8_t { Invalidate = 0, InvalidatePattern = 1, Clear = 2 };

    Kind kind = Kind::Clear;
    std::string text;  // the key of Invalidate, the pattern of InvalidatePattern

    static CacheEvent invalidate(std::string key) { return {Kind::Invalidate, std::move(key)}; }
    static CacheEvent invalidate_pattern(std::string p) { return {Kind::InvalidatePattern, std::move(p)}; }
    static CacheEvent clear() { return {Kind::Clear, {}}; }

    // "Invalidate(key: k)", "InvalidatePattern(pattern: p)", "Clear"
    std::string describe() const {
        switch (kind) {
            case Kind::Invalidate: return "Invalidate(key: " + text + ")";
            case Kind::InvalidatePattern: return "InvalidatePattern(pattern: " + text + ")";
            case Kind::Clear: break;
        }
        return "Clear";
    }
};

// A bounded broadcast channel whose one receiver is never drained: it keeps
// the last `capacity` values, a send into a full channel drops the oldest,
// and sending never waits. Safe to send from any thread. The values live in
// a ring of slots that are reused, so that once the ring is full a send that
// fills a slot in place (send_with) allocates nothing.
template <class T>
class Broadcast {
public:
    explicit Broadcast(size_t capacity) : capacity_(capacity) {}

    void send(T value) {
        send_with([&](T& slot) { slot = std::move(value); });
    }

    // Calls fill(slot) on the slot the next value takes, which holds an
    // older value or a default one; `fill` must set all of it.
    template <class Fill>
    void send_with(Fill&& fill) {
        std::lock_guard lock(mutex_);
        if (capacity_ == 0) return;
        size_t at = (head_ + count_) % capacity_;
        if (at == ring_.size()) ring_.emplace_back();  // still growing: head_ is 0
        fill(ring_[at]);
        // Counted once filled: a fill that throws having changed nothing
        // leaves the channel as it was.
        if (count_ < capacity_) ++count_;
        else head_ = (head_ + 1) % capacity_;
        ++sent_;
    }

    // The values still held, oldest first.
    std::vector<T> held() const {
        std::lock_guard lock(mutex_);
        std::vector<T> out;
        out.reserve(count_);
        for (size_t i = 0; i < count_; ++i) out.push_back(ring_[(head_ + i) % capacity_]);
        return out;
    }

    uint64_t sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    size_t capacity() const { return capacity_; }

private:
    mutable std::mutex mutex_;
    size_t capacity_;
    std::vector<T> ring_;  // grows to capacity_, then slots are reused
    size_t head_ = 0;      // the oldest held value
    size_t count_ = 0;
    uint64_t sent_ = 0;
};

}  // namespace zorv::cache
