#include "config/config.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "config/text.hpp"

namespace zorv {

// Called only from this file: never through the symbol table.
struct [[gnu::visibility("hidden")]] Config::Store {
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size;
    };
    std::vector<Entry> items;         // in the order first stored
    // Index + 1 into `items` in the low half, the key's hash in the high
    // half; 0 when free. A power of two in size.
    std::vector<uint64_t> slots;
    std::vector<uint64_t> hashes;     // of the entries a batch appended
    std::vector<Block> blocks;
    char* free = nullptr;
    size_t free_left = 0, next_block = 4096;
    size_t live = 0, dead = 0;        // text bytes in use, and replaced ones

    // Keys are short dotted paths: two words at a time, each pair folded by
    // one wide multiply, so that both the low bits (the slot) and the high
    // ones (the tag) vary.
    static uint64_t fold(uint64_t a, uint64_t b) {
        const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
        return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
    }

    [[gnu::always_inline]] static size_t hash(std::string_view s) {
        constexpr uint64_t k0 = 0xA076'1D64'78BD'642Fu, k1 = 0xE703'7ED1'A0B4'28DBu, k2 = 0x8EBC'6AF0'9C88'C6E3u;
        const char* p = s.data();
        const size_t n = s.size();
        auto word = [](const char* at) {
            uint64_t w;
            std::memcpy(&w, at, 8);
            return w;
        };
        uint64_t a = 0, b = 0, seed = k0 ^ n;
        if (n > 32) {
            for (size_t i = 0; i + 16 < n; i += 16) seed = fold(word(p + i) ^ k1, word(p + i + 8) ^ seed);
            a = word(p + n - 16);  // the tail, overlapping the last pair
            b = word(p + n - 8);
        } else if (n > 16) {
            // Both pairs (overlapping) folded side by side, not one after the
            // other: most dotted keys are this long.
            const uint64_t front = fold(word(p) ^ k1, word(p + 8) ^ seed);
            const uint64_t back = fold(word(p + n - 16) ^ k2, word(p + n - 8) ^ seed);
            return static_cast<size_t>(fold(k1 ^ n, front ^ back));
        } else if (n >= 8) {
            a = word(p);
            b = word(p + n - 8);
        } else if (n >= 4) {
            uint32_t x, y;
            std::memcpy(&x, p, 4);
            std::memcpy(&y, p + n - 4, 4);
            a = x;
            b = y;
        } else if (n > 0) {
            const auto c = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
            a = c(0) << 16 | c(n / 2) << 8 | c(n - 1);
        }
        return static_cast<size_t>(fold(k1 ^ n, fold(a ^ k1, b ^ seed)));
    }

    // memcpy for the short texts of keys and values, without a call.
    static void copy(char* to, const char* from, size_t n) {
        if (n > 32) {
            std::memcpy(to, from, n);
        } else if (n >= 16) {
            std::memcpy(to, from, 16);
            std::memcpy(to + n - 16, from + n - 16, 16);
        } else if (n >= 8) {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else if (n > 0) {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
    }

    std::string_view keep(std::string_view s) {
        if (s.empty()) return {};
        if (s.size() > free_left) {
            const size_t n = std::max(s.size(), next_block);
            new_block(n);
            next_block = std::min(next_block * 2, size_t{1} << 20);
        }
        std::memcpy(free, s.data(), s.size());
        std::string_view kept(free, s.size());
        free += s.size();
        free_left -= s.size();
        return kept;
    }

    // The high half of a hash, or of a slot holding one.
    static uint64_t tag(uint64_t h) { return h & 0xFFFF'FFFF'0000'0000u; }

    size_t find(std::string_view key, size_t h) const {
        if (slots.empty()) return SIZE_MAX;
        const size_t mask = slots.size() - 1;
        for (size_t i = h & mask; slots[i]; i = (i + 1) & mask) {
            const uint64_t slot = slots[i];
            const size_t at = static_cast<uint32_t>(slot) - 1;
            if (tag(slot) == tag(h) && items[at].first == key) return at;
        }
        return SIZE_MAX;
    }

    void place(size_t at, size_t h) {
        const size_t mask = slots.size() - 1;
        size_t i = h & mask;
        while (slots[i]) i = (i + 1) & mask;
        slots[i] = tag(h) | static_cast<uint32_t>(at + 1);
    }

    // At most three quarters of the slots in use.
    bool too_few_slots(size_t n) const { return n * 4 > slots.size() * 3; }

    // Slots for `n` entries, the first `indexed` of them placed again.
    void resize_slots(size_t n, size_t indexed) {
        size_t size = 16;
        while (size * 3 < n * 4) size *= 2;
        slots.assign(size, 0);
        for (size_t at = 0; at < indexed; ++at) place(at, hash(items[at].first));
    }

    void room_for(size_t n) {
        if (!too_few_slots(n)) return;
        resize_slots(n, items.size());
        items.reserve(n);
    }

    void new_block(size_t n) {
        blocks.push_back({std::unique_ptr<char[]>(new char[n]), n});
        free = blocks.back().data.get();
        free_left = n;
    }

    void room_for_text(size_t bytes) {
        if (bytes > free_left) new_block(bytes);
    }

    // Bytes held, used or not.
    size_t footprint() const {
        size_t n = items.capacity() * sizeof(Entry) + (slots.capacity() + hashes.capacity()) * sizeof(uint64_t);
        for (const Block& b : blocks) n += b.size;
        return n;
    }

    // Empty, keeping the entry and slot arrays and the largest text block.
    void clear() {
        items.clear();
        slots.clear();
        hashes.clear();
        auto largest = std::max_element(blocks.begin(), blocks.end(),
                                        [](const Block& a, const Block& b) { return a.size < b.size; });
        if (largest != blocks.end() && largest != blocks.begin()) std::swap(*largest, blocks.front());
        if (blocks.size() > 1) blocks.resize(1);
        free = blocks.empty() ? nullptr : blocks.front().data.get();
        free_left = blocks.empty() ? 0 : blocks.front().size;
        next_block = 4096;
        live = dead = 0;
    }

    // A batch's entry, indexed when the batch ends. Key and value go side by
    // side into the current block; the key is hashed while it is at hand.
    void append(std::string_view key, std::string_view value) {
        if (items.size() >= UINT32_MAX - 1) throw std::length_error("configuration map too large");
        const size_t n = key.size() + value.size();
        if (n > free_left) {
            new_block(std::max(n, next_block));
            next_block = std::min(next_block * 2, size_t{1} << 20);
        }
        hashes.push_back(hash(key));  // first: index_from reads one per entry
        char* k = free;
        copy(k, key.data(), key.size());
        copy(k + key.size(), value.data(), value.size());
        free += n;
        free_left -= n;
        live += n;
        items.emplace_back(std::string_view(k, key.size()), std::string_view(k + key.size(), value.size()));
    }

    // Indexes the entries from `first` on, appended unindexed: a key already
    // there takes the later value and the later entry goes.
    void index_from(size_t first) {
        const size_t n = items.size();
        if (too_few_slots(n)) resize_slots(n, first);
        const size_t mask = slots.size() - 1;
        // The slots of a few entries ahead fetched meanwhile.
        constexpr size_t ahead = 16;
        for (size_t j = first; j < n && j < first + ahead; ++j) __builtin_prefetch(&slots[hashes[j - first] & mask]);
        size_t out = first;
        for (size_t j = first; j < n; ++j) {
            const size_t h = hashes[j - first];
            if (j + ahead < n) __builtin_prefetch(&slots[hashes[j + ahead - first] & mask]);
            // The entry itself is read only when a tag matches, or when it
            // moves down past a replaced one.
            size_t i = h & mask;
            bool replaced = false;
            for (; slots[i]; i = (i + 1) & mask) {
                const size_t at = static_cast<uint32_t>(slots[i]) - 1;
                if (tag(slots[i]) == tag(h) && items[at].first == items[j].first) {
                    const size_t gone = items[at].second.size() + items[j].first.size();
                    dead += gone;
                    live -= gone;
                    items[at].second = items[j].second;
                    replaced = true;
                    break;
                }
            }
            if (replaced) continue;
            if (out != j) items[out] = items[j];
            slots[i] = tag(h) | static_cast<uint32_t>(out + 1);
            ++out;
        }
        items.resize(out);
        hashes.clear();
    }

    // Mostly replaced texts: copied afresh, so that values set again and
    // again do not pile up (amortised: only once they outweigh the rest).
    bool wants_compaction() const { return dead > (size_t{1} << 20) && dead > live; }

    static std::shared_ptr<Store> make();
    static inline std::atomic<Store*> spare{nullptr};
    // An empty store about to take `n` entries takes over the memory of the
    // spare one, when there is one.
    void reuse_spare(size_t n);

    // The same entries in one block of their own, nothing replaced kept.
    std::shared_ptr<Store> copy() const {
        auto out = make();
        if (live) out->new_block(live);
        out->items.reserve(items.size());
        for (const auto& [k, v] : items) {
            std::string_view key = out->keep(k);
            out->items.emplace_back(key, out->keep(v));
        }
        out->slots = slots;
        out->live = live;
        return out;
    }

    void set(std::string_view key, std::string_view value) {
        const size_t h = hash(key);
        room_for(items.size() + 1);
        // One probe: the key's slot, or the free slot where it goes.
        const size_t mask = slots.size() - 1;
        size_t i = h & mask;
        for (; slots[i]; i = (i + 1) & mask) {
            const size_t at = static_cast<uint32_t>(slots[i]) - 1;
            if (tag(slots[i]) == tag(h) && items[at].first == key) {
                dead += items[at].second.size();
                live -= items[at].second.size();
                items[at].second = keep(value);
                live += value.size();
                return;
            }
        }
        if (items.size() >= UINT32_MAX - 1) throw std::length_error("configuration map too large");
        std::string_view k = keep(key);
        items.emplace_back(k, keep(value));
        live += key.size() + value.size();
        slots[i] = tag(h) | static_cast<uint32_t>(items.size());
    }
};

namespace {

// The last large map let go, emptied and kept for the next load: glibc hands
// large blocks back to the system when they are freed, so a map of thousands
// of keys, loaded and dropped over and over (build() after build()), would
// otherwise fault all its pages in afresh every time.
constexpr size_t kSpareLeast = size_t{64} << 10, kSpareMost = size_t{16} << 20;
// Fewer entries than this are not worth the exchange.
constexpr size_t kSpareEntries = 1024;

}  // namespace

std::shared_ptr<Config::Store> Config::Store::make() {
    return std::shared_ptr<Store>(new Store, [](Store* s) {
        const size_t bytes = s->footprint();
        if (bytes < kSpareLeast || bytes > kSpareMost) {
            delete s;
            return;
        }
        s->clear();
        delete spare.exchange(s, std::memory_order_acq_rel);
    });
}

void Config::Store::reuse_spare(size_t n) {
    if (n < kSpareEntries || !items.empty() || !blocks.empty() || !slots.empty()) return;
    if (!spare.load(std::memory_order_relaxed)) return;
    std::unique_ptr<Store> kept(spare.exchange(nullptr, std::memory_order_acq_rel));
    if (!kept) return;
    items.swap(kept->items);
    slots.swap(kept->slots);
    hashes.swap(kept->hashes);
    blocks.swap(kept->blocks);
    free = kept->free;
    free_left = kept->free_left;
}

Config::Store& Config::own() {
    if (!store_) {
        store_ = Store::make();
    } else if (store_.use_count() > 1 || store_->wants_compaction()) {
        // Shared (a count read stale costs only a needless copy), or compacted.
        store_ = store_->copy();
    }
    return *store_;
}

void Config::set(std::string_view key, std::string_view value) {
    // The texts may be this map's own (from entries()): blocks never move,
    // and a store replaced by its copy stays alive until they are kept.
    if (store_ && store_.use_count() == 1 && !store_->wants_compaction()) {
        store_->set(key, value);
        return;
    }
    std::shared_ptr<Store> hold = store_;
    own().set(key, value);
}

Config::Batch::Batch(Config& map) : store(map.own()), first(store.items.size()) {}

Config::Batch::~Batch() { store.index_from(first); }

void Config::Batch::add(std::string_view key, std::string_view value) { store.append(key, value); }

void Config::Batch::reserve(size_t n, size_t bytes) {
    store.reuse_spare(n);
    store.items.reserve(store.items.size() + n);
    store.hashes.reserve(store.hashes.size() + n);
    store.room_for_text(bytes);
}

void Config::reserve(size_t n, size_t bytes) {
    Store& s = own();
    s.reuse_spare(n);
    s.room_for(n);
    s.room_for_text(bytes);
}

std::optional<std::string_view> Config::find(std::string_view key) const {
    if (!store_) return std::nullopt;
    size_t at = store_->find(key, Store::hash(key));
    if (at == SIZE_MAX) return std::nullopt;
    return store_->items[at].second;
}

std::optional<std::string> Config::get(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::nullopt;
    return std::string(*v);
}

bool Config::contains(std::string_view key) const { return find(key).has_value(); }

size_t Config::len() const { return store_ ? store_->items.size() : 0; }

std::span<const Config::Entry> Config::entries() const {
    if (!store_) return {};
    return store_->items;
}

namespace {

template <class F>
auto typed_read(std::optional<std::string_view> text, F parse) -> decltype(parse(std::string_view{})) {
    if (!text) return std::nullopt;
    return parse(config_text::trim(*text));
}

}  // namespace

std::optional<bool> Config::get_bool(std::string_view key) const {
    return typed_read(find(key), config_text::parse_bool);
}

std::optional<uint64_t> Config::get_u64(std::string_view key) const {
    return typed_read(find(key), config_text::parse_u64);
}

std::optional<float> Config::get_f32(std::string_view key) const {
    return typed_read(find(key), config_text::parse_f32);
}

std::optional<double> Config::get_f64(std::string_view key) const {
    return typed_read(find(key), config_text::parse_f64);
}

std::vector<std::string> Config::keys() const {
    std::vector<std::string> out;
    out.reserve(len());
    for (const auto& [k, v] : entries()) out.emplace_back(k);
    return out;
}

std::vector<std::string> Config::values() const {
    std::vector<std::string> out;
    out.reserve(len());
    for (const auto& [k, v] : entries()) out.emplace_back(v);
    return out;
}

}  // namespace zorv
