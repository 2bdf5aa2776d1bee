// Files a wait ran out on, for every log file of the process: pipes whose
// reader took nothing, locks another writer kept. Keyed by device and inode,
// so that a file that took the path's place is not taken for the stuck one;
// each mark keeps a number (a pipe's unread bytes when it was made).
// A few slots, lock-free: a forked child may find another thread of its
// parent half-way through, and the usual append reads just one counter. A
// full table gives up a slot; a mix-up of keys or numbers only changes how
// long one wait lasts.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zorv::log_detail {

class StuckFiles {
public:
    // The mark's number, when `st` is marked.
    std::optional<int64_t> find(const struct stat& st) const {
        if (marked_.load(std::memory_order_relaxed) == 0) return std::nullopt;
        const uint64_t k = key(st);
        for (const auto& s : slots_)
            if (s.key.load(std::memory_order_acquire) == k) return s.number.load(std::memory_order_relaxed);
        return std::nullopt;
    }
    bool has(const struct stat& st) const { return find(st).has_value(); }

    void mark(const struct stat& st, int64_t number = -1) {
        const uint64_t k = key(st);
        for (auto& s : slots_)
            if (s.key.load(std::memory_order_relaxed) == k) {
                s.number.store(number, std::memory_order_relaxed);
                return;
            }
        for (auto& s : slots_) {
            uint64_t free = 0;
            if (s.key.load(std::memory_order_relaxed) != 0) continue;
            s.number.store(number, std::memory_order_relaxed);
            if (s.key.compare_exchange_strong(free, k, std::memory_order_release)) {
                marked_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        Slot& s = slots_[k % kSlots];
        s.number.store(number, std::memory_order_relaxed);
        s.key.store(k, std::memory_order_release);
    }

    void forget(const struct stat& st) {
        if (marked_.load(std::memory_order_relaxed) == 0) return;
        const uint64_t k = key(st);
        for (auto& s : slots_) {
            uint64_t was = k;
            if (s.key.compare_exchange_strong(was, 0, std::memory_order_relaxed))
                marked_.fetch_sub(1, std::memory_order_relaxed);
        }
    }

private:
    static constexpr size_t kSlots = 16;
    static uint64_t key(const struct stat& st) {
        uint64_t k = static_cast<uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15u ^ static_cast<uint64_t>(st.st_ino);
        return k ? k : 1;  // 0 marks a free slot
    }
    struct Slot {
        std::atomic<uint64_t> key{0};
        std::atomic<int64_t> number{-1};
    };
    std::atomic<int> marked_{0};
    std::array<Slot, kSlots> slots_{};
};

// Made before anything runs and never destroyed (loggers write until the
// process is gone): nothing to make on first use, which a forked child could
// find half done by a thread of its parent.
inline constinit StuckFiles stalled_pipes_table;
inline constinit StuckFiles held_locks_table;
inline StuckFiles& stalled_pipes() { return stalled_pipes_table; }
inline StuckFiles& held_locks() { return held_locks_table; }

}  // namespace zorv::log_detail
