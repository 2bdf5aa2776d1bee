#include "app/sort.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>

namespace zorv {
namespace {

using Index = uint32_t;

// Puts the ready modules in ascending position in the working list. A large
// layer is collected by one scan of the list, a small one sorted.
void order_by_position(std::vector<Index>& ready, const std::vector<Index>& pos,
                       const std::vector<Index>& working, size_t waiting, std::vector<uint8_t>& mark) {
    if (ready.size() * 16 >= waiting) {
        for (Index r : ready) mark[r] = 1;
        ready.clear();
        for (size_t p = 0; p < waiting; ++p) {
            Index m = working[p];
            if (mark[m]) {
                mark[m] = 0;
                ready.push_back(m);
            }
        }
    } else {
        std::sort(ready.begin(), ready.end(), [&](Index a, Index b) { return pos[a] < pos[b]; });
    }
}

}  // namespace

Result<std::vector<ModuleSlot>> sort_modules(std::vector<ModuleSlot> slots) {
    const size_t n = slots.size();
    if (n == 0) return slots;

    // The answers stay the same while the sort runs, so each module is asked once.
    std::vector<std::string_view> names(n);
    std::vector<size_t> dep_begin(n + 1);
    std::vector<std::string_view> deps;
    for (size_t i = 0; i < n; ++i) {
        names[i] = slots[i].name();
        dep_begin[i] = deps.size();
        std::vector<std::string_view> d = slots[i].dependencies();
        deps.insert(deps.end(), d.begin(), d.end());
    }
    dep_begin[n] = deps.size();
    const size_t entries = deps.size();

    // One id per distinct name, with the number of modules bearing it that
    // are still waiting.
    boost::unordered_flat_map<std::string_view, Index, boost::hash<std::string_view>> index;
    index.reserve(n);
    std::vector<Index> name_id(n);
    std::vector<Index> waiting_with_name;
    waiting_with_name.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto [it, inserted] = index.try_emplace(names[i], static_cast<Index>(waiting_with_name.size()));
        if (inserted) waiting_with_name.push_back(0);
        name_id[i] = it->second;
        ++waiting_with_name[it->second];
    }
    const size_t distinct = waiting_with_name.size();

    // Every module waits at first, so an entry outside the index names no
    // module at all: report the first, in input order.
    std::vector<Index> dep_id(entries);
    for (size_t i = 0; i < n; ++i) {
        for (size_t e = dep_begin[i]; e < dep_begin[i + 1]; ++e) {
            auto it = index.find(deps[e]);
            if (it == index.end())
                return fail(Error::missing_dependency(std::string(names[i]), std::string(deps[e])));
            dep_id[e] = it->second;
        }
    }

    // For each name, the modules with an entry naming it, once per entry.
    std::vector<size_t> rev_begin(distinct + 1, 0);
    for (Index id : dep_id) ++rev_begin[id + 1];
    std::partial_sum(rev_begin.begin(), rev_begin.end(), rev_begin.begin());
    std::vector<Index> dependents(entries);
    {
        std::vector<size_t> fill(rev_begin.begin(), rev_begin.end() - 1);
        for (size_t i = 0; i < n; ++i)
            for (size_t e = dep_begin[i]; e < dep_begin[i + 1]; ++e) dependents[fill[dep_id[e]]++] = static_cast<Index>(i);
    }

    // Entries still naming a waiting module; every entry does at first.
    std::vector<size_t> pending(n);
    for (size_t i = 0; i < n; ++i) pending[i] = dep_begin[i + 1] - dep_begin[i];

    // The working list and each module's position in it.
    std::vector<Index> working(n), pos(n);
    std::iota(working.begin(), working.end(), Index{0});
    std::iota(pos.begin(), pos.end(), Index{0});
    size_t waiting = n;

    std::vector<Index> ready, next, order;
    std::vector<uint8_t> mark(n, 0);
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
        order_by_position(ready, pos, working, waiting, mark);
        // Out of the working list from the highest position down, the last
        // waiting module filling each gap.
        for (auto it = ready.rbegin(); it != ready.rend(); ++it) {
            Index p = pos[*it];
            Index last = working[--waiting];
            working[p] = last;
            pos[last] = p;
        }
        order.insert(order.end(), ready.begin(), ready.end());

        next.clear();
        for (Index r : ready) {
            Index id = name_id[r];
            if (--waiting_with_name[id] != 0) continue;
            for (size_t k = rev_begin[id]; k < rev_begin[id + 1]; ++k) {
                Index d = dependents[k];
                if (--pending[d] == 0) next.push_back(d);
            }
        }
        ready.swap(next);
    }

    std::vector<ModuleSlot> out;
    out.reserve(n);
    for (Index i : order) out.push_back(std::move(slots[i]));
    return out;
}

}  // namespace zorv
