#include "app/sort.hpp"

#include <sys/mman.h>

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <string_view>

namespace zorv {
namespace {

using Index = uint32_t;
constexpr Index kNone = std::numeric_limits<Index>::max();

// How far ahead the table and name reads are requested. At a million
// modules the table and the names live far out of the core's caches, and a
// lookup that waits for each read in turn costs several times what it costs
// at ten thousand.
constexpr size_t kAhead = 16;

inline void prefetch(const void* p) { __builtin_prefetch(p); }
inline void prefetch_write(const void* p) { __builtin_prefetch(p, 1); }

// Arrays read at random positions: large ones ask for huge pages, so that a
// million-module graph is not paying a page walk on most reads.
template <class T>
struct BigAlloc {
    using value_type = T;
    static constexpr size_t kHuge = size_t{1} << 21;

    BigAlloc() = default;
    template <class U>
    BigAlloc(const BigAlloc<U>&) {}

    T* allocate(size_t n) {
        size_t bytes = n * sizeof(T);
        if (bytes < kHuge) return static_cast<T*>(::operator new(bytes));
        size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
        void* p = std::aligned_alloc(kHuge, rounded);
        if (!p) throw std::bad_alloc();
        ::madvise(p, rounded, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) < kHuge) ::operator delete(p);
        else std::free(p);
    }
    template <class U>
    bool operator==(const BigAlloc<U>&) const { return true; }
};

template <class T>
using Big = std::vector<T, BigAlloc<T>>;

uint64_t hash_of(std::string_view s) {
    // Mixed again so that both halves of the word can be used: the high
    // bits pick the home slot, the low ones are kept as a tag.
    uint64_t h = boost::hash<std::string_view>{}(s);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Strings copied out of the modules into one buffer, so that the passes
// after the first read compact memory instead of every module object again.
class Texts {
public:
    // False (and full() from then on) when the buffer would outgrow 32-bit
    // offsets or counts.
    bool add(std::string_view s) {
        if (full_ || bytes_.size() + s.size() >= kNone || ends_.size() + 1 >= kNone) {
            full_ = true;
            return false;
        }
        bytes_.append(s);
        ends_.push_back(static_cast<uint32_t>(bytes_.size()));
        return true;
    }
    bool full() const { return full_; }
    std::string_view operator[](size_t i) const {
        uint32_t begin = i ? ends_[i - 1] : 0;
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }
    uint32_t offset(size_t i) const { return i ? ends_[i - 1] : 0; }
    const char* data() const { return bytes_.data(); }
    size_t size() const { return ends_.size(); }

private:
    std::string bytes_;
    std::vector<uint32_t> ends_;
    bool full_ = false;
};

// Distinct names to dense ids, open addressing with linear probing. A slot
// keeps where its name lies in the names buffer, so checking a match needs
// no further lookup.
class NameTable {
public:
    struct Slot {
        uint32_t tag = 0;
        Index id = kNone;
        uint32_t off = 0;
        uint32_t len = 0;
    };

    NameTable(const Texts& names) : names_(names) {
        size_t cap = 16;
        while (cap < names.size() * 2) cap *= 2;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
        shift_ = 64 - std::countr_zero(cap);
    }

    void prefetch_home(uint64_t h) const { prefetch(&slots_[home(h)]); }

    // The id of module i's name, a new one if it was not there.
    Index intern(size_t i, uint64_t h) {
        std::string_view name = names_[i];
        uint32_t tag = static_cast<uint32_t>(h);
        for (size_t k = home(h);; k = (k + 1) & mask_) {
            Slot& s = slots_[k];
            if (s.id == kNone) {
                s = Slot{tag, count_++, names_.offset(i), static_cast<uint32_t>(name.size())};
                return s.id;
            }
            if (s.tag == tag && text(s) == name) return s.id;
        }
    }

    // The first slot whose tag matches, or null when the probe reaches an
    // empty slot first (then the name is certainly absent).
    const Slot* candidate(uint64_t h) const {
        uint32_t tag = static_cast<uint32_t>(h);
        for (size_t k = home(h);; k = (k + 1) & mask_) {
            const Slot& s = slots_[k];
            if (s.id == kNone) return nullptr;
            if (s.tag == tag) return &s;
        }
    }

    void prefetch_text(const Slot& s) const { prefetch(names_.data() + s.off); }
    std::string_view text(const Slot& s) const { return std::string_view(names_.data() + s.off, s.len); }

    // Full lookup, for when a tag matched a different name.
    Index find(std::string_view name, uint64_t h) const {
        uint32_t tag = static_cast<uint32_t>(h);
        for (size_t k = home(h);; k = (k + 1) & mask_) {
            const Slot& s = slots_[k];
            if (s.id == kNone) return kNone;
            if (s.tag == tag && text(s) == name) return s.id;
        }
    }

    Index size() const { return count_; }

private:
    size_t home(uint64_t h) const { return static_cast<size_t>(h >> shift_) & mask_; }

    const Texts& names_;
    Big<Slot> slots_;
    size_t mask_ = 0;
    int shift_ = 0;
    Index count_ = 0;
};

// Puts the ready modules in ascending position in the working list. A small
// layer is sorted; a larger one is marked in a bitmap of positions, which is
// then read in order, one word for 64 positions.
void order_by_position(std::vector<Index>& ready, const Big<Index>& pos, const Big<Index>& working, size_t waiting,
                       Big<uint64_t>& bits) {
    if (ready.size() <= 8 || ready.size() * 16 < waiting / 64) {
        std::sort(ready.begin(), ready.end(), [&](Index a, Index b) { return pos[a] < pos[b]; });
        return;
    }
    for (Index r : ready) bits[pos[r] >> 6] |= uint64_t{1} << (pos[r] & 63);
    ready.clear();
    for (size_t w = 0, words = (waiting + 63) / 64; w < words; ++w) {
        for (uint64_t word = bits[w]; word != 0; word &= word - 1)
            ready.push_back(working[w * 64 + static_cast<size_t>(std::countr_zero(word))]);
        bits[w] = 0;
    }
}

}  // namespace

Result<std::vector<ModuleSlot>> sort_modules(std::vector<ModuleSlot> slots) {
    const size_t n = slots.size();
    if (n == 0) return slots;
    if (n >= kNone) return fail(Error::invalid_input("too many modules to sort"));

    // The answers stay the same while the sort runs, so each module is asked
    // once, and its texts copied out.
    Texts names, deps;
    std::vector<uint64_t> name_hash(n);
    std::vector<Index> dep_begin(n + 1);
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) {
            const ModuleSlot& ahead = slots[i + kAhead];
            if (const void* m = ahead.sync_module()) prefetch(m);
            else prefetch(ahead.async_module());
        }
        std::string_view name = slots[i].name();
        name_hash[i] = hash_of(name);
        bool fits = names.add(name);
        dep_begin[i] = static_cast<Index>(deps.size());
        slots[i].each_dependency([](void* texts, std::string_view d) { static_cast<Texts*>(texts)->add(d); }, &deps);
        if (!fits || deps.full()) return fail(Error::invalid_input("too many modules to sort"));
    }
    dep_begin[n] = static_cast<Index>(deps.size());
    const size_t entries = deps.size();

    // One id per distinct name.
    NameTable table(names);
    Big<Index> name_id(n);
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) table.prefetch_home(name_hash[i + kAhead]);
        name_id[i] = table.intern(i, name_hash[i]);
    }
    const size_t distinct = table.size();
    // Modules bearing each name that are still waiting.
    Big<Index> waiting_with_name(distinct, 0);
    for (size_t i = 0; i < n; ++i) ++waiting_with_name[name_id[i]];

    // Every module waits at first, so an entry outside the table names no
    // module at all: report the first, in input order. Each entry goes
    // through three steps, kAhead entries apart: ask for its home slot; read
    // the slot and ask for the name it points at; compare. Within one turn
    // of the loop the later steps go first, so each reads its ring entry
    // before the earlier step reuses it. Entries naming each id are counted
    // on the way.
    Big<Index> dep_id(entries);
    Big<Index> rev_begin(distinct + 1, 0);
    {
        uint64_t hashes[kAhead];
        const NameTable::Slot* found[kAhead];
        size_t owner = 0;
        for (size_t step = 0; step < entries + 2 * kAhead; ++step) {
            if (step >= 2 * kAhead) {
                size_t e = step - 2 * kAhead;
                const NameTable::Slot* s = found[e % kAhead];
                Index id = kNone;
                if (s && table.text(*s) == deps[e]) id = s->id;
                else if (s) id = table.find(deps[e], hash_of(deps[e]));
                if (id == kNone) {
                    while (dep_begin[owner + 1] <= e) ++owner;
                    return fail(Error::missing_dependency(std::string(names[owner]), std::string(deps[e])));
                }
                dep_id[e] = id;
                ++rev_begin[id + 1];
            }
            if (step >= kAhead && step - kAhead < entries) {
                size_t e = step - kAhead;
                const NameTable::Slot* s = table.candidate(hashes[e % kAhead]);
                if (s) {
                    table.prefetch_text(*s);
                    prefetch_write(&rev_begin[s->id + 1]);
                }
                found[e % kAhead] = s;
            }
            if (step < entries) {
                uint64_t h = hash_of(deps[step]);
                hashes[step % kAhead] = h;
                table.prefetch_home(h);
            }
        }
    }

    // For each name, the modules with an entry naming it, once per entry;
    // the same three-step pattern.
    std::partial_sum(rev_begin.begin(), rev_begin.end(), rev_begin.begin());
    Big<Index> dependents(entries);
    {
        Big<Index> fill(rev_begin.begin(), rev_begin.end() - 1);
        Index at[kAhead];
        size_t owner = 0;
        for (size_t step = 0; step < entries + 2 * kAhead; ++step) {
            if (step >= 2 * kAhead) {
                size_t e = step - 2 * kAhead;
                while (dep_begin[owner + 1] <= e) ++owner;
                dependents[at[e % kAhead]] = static_cast<Index>(owner);
            }
            if (step >= kAhead && step - kAhead < entries) {
                size_t e = step - kAhead;
                Index p = fill[dep_id[e]]++;
                prefetch_write(&dependents[p]);
                at[e % kAhead] = p;
            }
            if (step < entries) prefetch_write(&fill[dep_id[step]]);
        }
    }

    // Entries still naming a waiting module; every entry does at first.
    Big<Index> pending(n);
    for (size_t i = 0; i < n; ++i) pending[i] = dep_begin[i + 1] - dep_begin[i];

    // The working list and each module's position in it.
    Big<Index> working(n), pos(n);
    std::iota(working.begin(), working.end(), Index{0});
    std::iota(pos.begin(), pos.end(), Index{0});
    size_t waiting = n;

    std::vector<Index> ready, next, released, order;
    Big<uint64_t> bits((n + 63) / 64, 0);
    order.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (pending[i] == 0) ready.push_back(static_cast<Index>(i));

    while (waiting > 0) {
        if (ready.empty()) {
            std::vector<std::string> unplaced;
            unplaced.reserve(waiting);
            for (size_t p = 0; p < waiting; ++p) unplaced.emplace_back(names[working[p]]);
            return fail(Error::circular_dependency(std::move(unplaced)));
        }
        order_by_position(ready, pos, working, waiting, bits);
        // Out of the working list from the highest position down, the last
        // waiting module filling each gap.
        for (size_t j = ready.size(); j-- > 0;) {
            if (j >= kAhead) prefetch(&pos[ready[j - kAhead]]);
            Index p = pos[ready[j]];
            Index last = working[--waiting];
            working[p] = last;
            pos[last] = p;
        }
        order.insert(order.end(), ready.begin(), ready.end());

        // The modules whose last waiting namesake this layer placed release
        // their dependents.
        released.clear();
        for (size_t j = 0; j < ready.size(); ++j) {
            if (j + 2 * kAhead < ready.size()) prefetch(&name_id[ready[j + 2 * kAhead]]);
            if (j + kAhead < ready.size()) {
                Index ahead = name_id[ready[j + kAhead]];
                prefetch_write(&waiting_with_name[ahead]);
                prefetch(&rev_begin[ahead]);
            }
            // A range of dependents may be empty and begin at the end of the
            // array, or the array itself may be empty: a pointer may point
            // there, an element reference may not.
            if (j + kAhead / 2 < ready.size())
                prefetch(dependents.data() + rev_begin[name_id[ready[j + kAhead / 2]]]);
            Index id = name_id[ready[j]];
            if (--waiting_with_name[id] != 0) continue;
            released.insert(released.end(), dependents.begin() + rev_begin[id], dependents.begin() + rev_begin[id + 1]);
        }
        next.clear();
        for (size_t k = 0; k < released.size(); ++k) {
            if (k + kAhead < released.size()) prefetch_write(&pending[released[k + kAhead]]);
            Index d = released[k];
            if (--pending[d] == 0) next.push_back(d);
        }
        ready.swap(next);
    }

    std::vector<ModuleSlot> out;
    out.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        if (k + kAhead < n) prefetch(&slots[order[k + kAhead]]);
        out.push_back(std::move(slots[order[k]]));
    }
    return out;
}

}  // namespace zorv
