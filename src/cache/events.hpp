// Cache invalidation events and the broadcast channel that carries them.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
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
// and sending never waits. Safe to send from any thread.
template <class T>
class Broadcast {
public:
    explicit Broadcast(size_t capacity) : capacity_(capacity) {}

    void send(T value) {
        std::lock_guard lock(mutex_);
        if (capacity_ == 0) return;
        if (held_.size() == capacity_) held_.pop_front();
        held_.push_back(std::move(value));
        ++sent_;
    }

    // The values still held, oldest first.
    std::vector<T> held() const {
        std::lock_guard lock(mutex_);
        return {held_.begin(), held_.end()};
    }

    uint64_t sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    size_t capacity() const { return capacity_; }

private:
    mutable std::mutex mutex_;
    size_t capacity_;
    std::deque<T> held_;
    uint64_t sent_ = 0;
};

}  // namespace zorv::cache
