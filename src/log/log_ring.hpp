// One calling thread's queue of entries for one logger (see Ring).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "log/call_clock.hpp"
#include "log/log_line.hpp"

namespace zorv::log_detail {

inline constexpr size_t kBlockSlots = 128;
inline constexpr size_t kSlotText = 224;

// One queued entry. Target and message are copied into the slot when they
// fit: the slot's memory is recycled, while a string made on the calling
// thread and freed on the writer's goes through malloc's slow cross-thread
// path, which costs more than the rest of the call.
struct Slot {
    uint64_t order;  // CallTime::order
    int64_t unix_ns;
    LogLevel level;
    uint16_t target_len;
    uint32_t message_len;
    LogEntry* big;  // owned; the entry when it does not fit or has context
    char text[kSlotText];
};

struct Block {
    Block* next = nullptr;  // published to the reader by the ring's `pushed`
    Slot slots[kBlockSlots];
};

// One calling thread's queue for one logger: a chain of blocks that only
// that thread appends to and only the holder of the logger's write lock
// takes from. It grows by a block when full, so nothing is lost; how far it
// may run ahead of the flush thread is the logger's rule (throttle). Per-thread
// order is the chain's order.
struct Ring {
    Ring() : owner(pthread_self()) { tail = head = new Block; }
    ~Ring() {
        forget_queued();
        for (Block* b = head; b;) {
            Block* n = b->next;
            delete b;
            b = n;
        }
        for (Block* lists : {free_blocks, returned.load(std::memory_order_relaxed)})
            for (Block* b = lists; b;) {
                Block* n = b->next;
                delete b;
                b = n;
            }
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Writer side (the owning thread only). An allocation failure throws
    // std::bad_alloc and leaves the ring as it was.
    void push(CallTime at, LogLevel level, std::string_view target, std::string&& message,
              const std::map<std::string, std::string>& context) {
        LogEntry* big = nullptr;
        const bool fits = target.size() + message.size() <= kSlotText && context.empty();
        if (!fits) {
            auto e = std::make_unique<LogEntry>(LogEntry{at.unix_ns, level, std::string(target), {}, {}});
            if (!context.empty()) e->context.assign(context.begin(), context.end());
            e->message = std::move(message);
            big = e.release();
        }
        if (tail_used == kBlockSlots) {
            if (!free_blocks) free_blocks = returned.exchange(nullptr, std::memory_order_acquire);
            Block* b = free_blocks;
            if (b) {
                free_blocks = b->next;
            } else {
                try {
                    b = new Block;
                } catch (...) {
                    delete big;
                    throw;
                }
            }
            b->next = nullptr;
            tail->next = b;
            tail = b;
            tail_used = 0;
        }
        Slot& s = tail->slots[tail_used++];
        // The slots ahead were last read by the flush thread: ask for their
        // lines two calls early, so no call waits for them.
        if (tail_used + 1 < kBlockSlots) {
            const char* next = reinterpret_cast<const char*>(&tail->slots[tail_used + 1]);
            __builtin_prefetch(next, 1);
            __builtin_prefetch(next + 64, 1);
        }
        s.order = at.order;
        s.unix_ns = at.unix_ns;
        s.level = level;
        s.big = big;
        if (fits) {
            s.target_len = static_cast<uint16_t>(target.size());
            s.message_len = static_cast<uint32_t>(message.size());
            std::memcpy(s.text, target.data(), target.size());
            std::memcpy(s.text + target.size(), message.data(), message.size());
        }
        // No fence here: a full fence would wait for the slot's stores,
        // cache misses on lines the writer last read. The stop side pays
        // with a process-wide barrier instead (heavy_barrier).
        pushed.store(++count, std::memory_order_release);
    }

    // Reader side (under the logger's write lock).
    uint64_t available() const { return pushed.load(std::memory_order_acquire) - taken_local; }
    Slot& front() {
        if (head_used == kBlockSlots) {
            Block* n = head->next;
            recycle(head);
            head = n;
            head_used = 0;
        }
        return head->slots[head_used];
    }
    // Hands the front entry to `use` and removes it, also when `use` throws
    // (an entry that found no memory once would block the queue for good);
    // `scratch` holds it when it was copied into its slot.
    template <class F>
    void take(LogEntry& scratch, F&& use) {
        Slot& s = front();
        struct Remove {
            Ring& r;
            LogEntry* big;
            ~Remove() {
                delete big;
                ++r.head_used;
                r.taken.store(++r.taken_local, std::memory_order_release);
            }
        } remove{*this, s.big};
        if (s.big) {
            use(*s.big);
        } else {
            scratch.unix_ns = s.unix_ns;
            scratch.level = s.level;
            scratch.target.assign(s.text, s.target_len);
            scratch.message.assign(s.text + s.target_len, s.message_len);
            use(scratch);
        }
    }
    bool empty() const { return pushed.load(std::memory_order_acquire) == taken.load(std::memory_order_acquire); }

    // Hands a drained block back to the owner: fresh memory costs page
    // faults, and a block freed here would be malloc'd on another thread.
    // The owner takes the whole list at once, so there is no ABA.
    void recycle(Block* b) {
        Block* top = returned.load(std::memory_order_relaxed);
        do b->next = top;
        while (!returned.compare_exchange_weak(top, b, std::memory_order_release, std::memory_order_relaxed));
    }

    // Drops `n` queued entries unread.
    void skip(uint64_t n) {
        for (; n > 0; --n) {
            Slot& s = front();
            delete s.big;
            ++head_used;
            ++taken_local;
        }
        taken.store(taken_local, std::memory_order_release);
    }

    // Drops what is queued. In a forked child, on the forking thread's
    // ring: what the parent queued is the parent's to write.
    void forget_queued() { skip(available()); }

    const pthread_t owner;
    alignas(64) Block* tail;  // owner-private from here
    size_t tail_used = 0;
    uint64_t count = 0;
    uint64_t unreported = 0;  // entries not yet added to the logger's shared count
    int64_t reported_seen = 0;  // that count after this thread's last addition
    Block* free_blocks = nullptr;
    alignas(64) std::atomic<uint64_t> pushed{0};
    std::atomic<bool> producer_gone{false};
    bool by_writer = false;  // made by a writer (a console sink logging): no producer
    alignas(64) Block* head;  // reader-private from here
    size_t head_used = 0;
    uint64_t taken_local = 0;
    std::atomic<uint64_t> taken{0};
    std::atomic<Block*> returned{nullptr};  // drained blocks, for the owner
};

}  // namespace zorv::log_detail
