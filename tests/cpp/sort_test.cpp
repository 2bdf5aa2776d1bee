/*
 * Checks sort_modules, which orders module slots so that each comes after the modules whose names
 * it lists as dependencies. It tests against hand-worked tables and against reference_sort, a
 * plain pass-by-pass version of the same algorithm. make_slots gives every module its input index
 * as its priority and alternates sync and async slots, so indices() can read any output order back
 * as input positions. Each test feeds one module list to both sorts and compares orders on success
 * and errors on failure. The two must therefore agree on tie order, on which module and dependency
 * a missing-module error names, and on the name order in a cycle error.
 */
#include "app/sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/descriptors.hpp"

namespace zorv {
namespace {

// Input for one module: names may repeat across modules, and deps may hold repeats, the module's
// own name, or names that no module bears.
struct Mod {
    std::string name;
    std::vector<std::string> deps;
};

// Each module's priority is its input index, so that modules sharing a name
// can be told apart in the output.
std::vector<ModuleSlot> make_slots(const std::vector<Mod>& mods) {
    std::vector<ModuleSlot> slots;
    for (size_t i = 0; i < mods.size(); ++i) {
        // Even positions become sync slots and odd positions async ones, so every input with two
        // or more modules mixes both kinds.
        ModuleDescriptor d{mods[i].name, mods[i].deps, static_cast<int32_t>(i), true};
        if (i % 2) slots.push_back(ModuleSlot::make_async(std::make_unique<PythonAsyncServiceModule>(d)));
        else slots.push_back(ModuleSlot::make_sync(std::make_unique<PythonServiceModule>(d)));
    }
    return slots;
}

std::vector<int> indices(const std::vector<ModuleSlot>& slots) {
    std::vector<int> out;
    // Reads back the priority that make_slots set, which is the slot's input index.
    for (const auto& s : slots) out.push_back(s.priority());
    return out;
}

// The sort as first described: every pass rebuilds the name set and recounts
// every waiting module, and the ready modules leave the working list from the
// highest position down, the last one filling each gap.
Result<std::vector<int>> reference_sort(const std::vector<Mod>& mods) {
    // working holds the input indices still to place, in an order that the removals below keep
    // changing; placed collects the output.
    std::vector<int> working(mods.size());
    for (size_t i = 0; i < mods.size(); ++i) working[i] = static_cast<int>(i);
    std::vector<int> placed;
    while (!working.empty()) {
        // Names of every unplaced module, duplicates kept, rebuilt on each pass.
        std::vector<std::string> set;
        for (int w : working) set.push_back(mods[w].name);
        std::vector<size_t> ready;
        for (size_t p = 0; p < working.size(); ++p) {
            int count = 0;
            // A dependency on a name that some unplaced module still bears blocks the module. Only
            // a count of zero matters, so repeated entries change nothing.
            for (const auto& d : mods[working[p]].deps) {
                if (std::find(set.begin(), set.end(), d) != set.end()) {
                    ++count;
                } else if (std::none_of(placed.begin(), placed.end(), [&](int q) { return mods[q].name == d; })) {
                    return fail(Error::missing_dependency(mods[working[p]].name, d));
                }
            }
            // ready collects positions in ascending order, so the modules freed in one pass are
            // emitted in working-list order.
            if (count == 0) ready.push_back(p);
        }
        // Nothing could be placed, so the error lists the unplaced names in their current working
        // order, which the removals have reordered away from input order.
        if (ready.empty()) {
            std::vector<std::string> names;
            for (int w : working) names.push_back(mods[w].name);
            return fail(Error::circular_dependency(names));
        }
        for (size_t p : ready) placed.push_back(working[p]);
        // Removing from the highest position down keeps each lower ready position valid, and the
        // last element fills each gap. For example, working [0,1,2,3,4] with ready positions 0, 3
        // and 4 becomes [2,1].
        for (auto it = ready.rbegin(); it != ready.rend(); ++it) {
            working[*it] = working.back();
            working.pop_back();
        }
    }
    return placed;
}

// order lists input indices and is used only when error is empty.
struct Case {
    const char* what;
    std::vector<Mod> mods;
    std::vector<int> order;       // when the sort succeeds
    std::optional<Error> error;   // when it fails
};

TEST(SortModules, Table) {
    // Expected results are traced by hand through the reference. In the shared-name case (A0,
    // B(A), A(C), C), the first pass places 0 and 3 and the second places the A at index 2, since
    // C is now placed. B goes only after that, because a name keeps blocking while any module
    // bearing it waits.
    const std::vector<Case> cases = {
        {"empty", {}, {}, std::nullopt},
        {"independent modules keep their order", {{"X", {}}, {"Y", {}}, {"Z", {}}}, {0, 1, 2}, std::nullopt},
        {"chain through the middle", {{"A", {}}, {"B", {"C"}}, {"C", {"A"}}}, {0, 2, 1}, std::nullopt},
        {"a layer follows the working list as moved",
         {{"A", {}}, {"B", {"A"}}, {"C", {"A"}}, {"D", {}}, {"E", {}}},
         {0, 3, 4, 2, 1}, std::nullopt},
        {"diamond", {{"D", {"B", "C"}}, {"B", {"A"}}, {"C", {"A"}}, {"A", {}}}, {3, 1, 2, 0}, std::nullopt},
        {"repeated entry counts as one dependency", {{"B", {"A", "A"}}, {"A", {}}}, {1, 0}, std::nullopt},
        {"shared name waits for every bearer",
         {{"A", {}}, {"B", {"A"}}, {"A", {"C"}}, {"C", {}}},
         {0, 3, 2, 1}, std::nullopt},
        {"self-dependency names every unplaced module",
         {{"A", {}}, {"B", {"B"}}, {"C", {"B"}}},
         {}, Error::circular_dependency({"C", "B"})},
        {"cycle plus a dependent, after the free module is placed",
         {{"X", {"Y"}}, {"Y", {"X"}}, {"Z", {"X"}}, {"W", {}}},
         {}, Error::circular_dependency({"X", "Y", "Z"})},
        {"missing reported before a cycle",
         {{"A", {"B"}}, {"B", {"A"}}, {"C", {"A", "nope1", "nope2"}}, {"D", {"nope0"}}},
         {}, Error::missing_dependency("C", "nope1")},
        {"names compare case-sensitively", {{"A", {}}, {"B", {"a"}}}, {}, Error::missing_dependency("B", "a")},
        {"empty name is a name", {{"", {}}, {"B", {""}}}, {0, 1}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each sort is checked against the table separately, so a failure shows which one strays.
        auto r = sort_modules(make_slots(c.mods));
        auto ref = reference_sort(c.mods);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
            ASSERT_FALSE(ref);
            EXPECT_EQ(ref.error(), *c.error);
        } else {
            // display() is streamed only when the assertion fails, to show the unexpected error.
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(indices(*r), c.order);
            ASSERT_TRUE(ref);
            EXPECT_EQ(*ref, c.order);
        }
    }
}

// A missing name renders as module and dependency; a cycle renders as the unplaced names joined
// with " -> ".
TEST(SortModules, DisplayTexts) {
    auto missing = sort_modules(make_slots({{"api", {"db"}}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Module api depends on missing module: db");
    auto cycle = sort_modules(make_slots({{"a", {"b"}}, {"b", {"a"}}}));
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().display(), "Circular dependency detected: a -> b");
}

TEST(SortModules, KeepsKindAndFailedFlag) {
    auto slots = make_slots({{"B", {"A"}}, {"A", {}}});
    // make_slots made position 1 async. Marking it failed checks that the sort moves whole slots,
    // kind and flag together.
    slots[1].failed = true;
    auto r = sort_modules(std::move(slots));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].name(), "A");
    EXPECT_TRUE((*r)[0].is_async());
    EXPECT_TRUE((*r)[0].failed);
    EXPECT_TRUE((*r)[1].is_sync());
    EXPECT_FALSE((*r)[1].failed);
}

// Random graphs with shared names, repeated and self entries, cycles and
// missing names: same result as the pass-by-pass description.
TEST(SortModules, MatchesReferenceOnRandomGraphs) {
    // A fixed seed makes every round reproducible, so a round number in a failure message
    // identifies the input.
    std::mt19937 rng(12345);
    int ok = 0, failed = 0;
    for (int round = 0; round < 3000; ++round) {
        int n = static_cast<int>(rng() % 40);
        bool shared = rng() % 3 == 0;
        // In a third of the rounds, names come from fewer labels than modules, so several modules
        // can share one. max keeps at least one label when n is below 4.
        int names = shared ? std::max(1, n - static_cast<int>(rng() % 4)) : n;
        std::vector<Mod> mods(n);
        for (int i = 0; i < n; ++i) mods[i].name = "m" + std::to_string(shared ? rng() % names : i);
        // Acyclic rounds name only earlier modules. The other rounds draw any label up to and
        // including names, which no module bears, so missing names, self entries and cycles can
        // all occur.
        bool acyclic = rng() % 2;
        for (int i = 0; i < n; ++i) {
            int k = static_cast<int>(rng() % 4);
            for (int j = 0; j < k; ++j) {
                if (acyclic) {
                    // The first module has no earlier module to name.
                    if (i == 0) break;
                    mods[i].deps.push_back(mods[rng() % i].name);
                } else {
                    mods[i].deps.push_back("m" + std::to_string(rng() % (names + 1)));  // may be missing
                }
            }
        }
        auto r = sort_modules(make_slots(mods));
        auto ref = reference_sort(mods);
        ASSERT_EQ(r.has_value(), ref.has_value()) << "round " << round;
        if (r) {
            ASSERT_EQ(indices(*r), *ref) << "round " << round;
            ++ok;
        } else {
            ASSERT_EQ(r.error(), ref.error()) << "round " << round;
            ++failed;
        }
    }
    // Lower bounds on both outcomes ensure the random mix exercises both the success path and the
    // failure path.
    EXPECT_GT(ok, 800);
    EXPECT_GT(failed, 500);
}

// Graphs large enough that every read-ahead window fills and wraps, with
// names of every length (the empty one too) and shared prefixes.
TEST(SortModules, MatchesReferenceOnLargerGraphs) {
    std::mt19937 rng(777);
    // Key 0 gives the empty name. Any other key gives a run of 'x' (40 long for multiples of 5,
    // otherwise k%7 long, possibly empty) followed by the digits of k, so distinct keys give
    // distinct names.
    auto name_of = [](unsigned k) {
        if (k == 0) return std::string();
        return std::string(k % 5 == 0 ? 40 : k % 7, 'x') + std::to_string(k);
    };
    for (int round = 0; round < 24; ++round) {
        int n = 150 + static_cast<int>(rng() % 250);
        bool shared = round % 3 == 0;
        unsigned names = shared ? static_cast<unsigned>(n - n / 4) : static_cast<unsigned>(n);
        std::vector<Mod> mods(n);
        for (int i = 0; i < n; ++i) mods[i].name = name_of(shared ? rng() % names : static_cast<unsigned>(i));
        // Sharing repeats every 3 rounds and kind every 4, so across 24 rounds each of the twelve
        // pairings occurs twice.
        int kind = round % 4;  // 0, 1: acyclic; 2: a late cycle; 3: a missing name late
        // Each module from index 1 on names up to six earlier modules.
        for (int i = 1; i < n; ++i)
            for (int j = 0, k = static_cast<int>(rng() % 7); j < k; ++j) mods[i].deps.push_back(mods[rng() % i].name);
        if (kind == 2) mods[n / 3].deps.push_back(mods[n - 1].name);
        // name_of never produces these letters, so these rounds must fail. The first pass scans
        // every module and meets only this missing name, so the error names module n-2 and
        // "nowhere".
        if (kind == 3) mods[n - 2].deps.push_back("nowhere");
        auto r = sort_modules(make_slots(mods));
        auto ref = reference_sort(mods);
        ASSERT_EQ(r.has_value(), ref.has_value()) << "round " << round;
        if (r) ASSERT_EQ(indices(*r), *ref) << "round " << round;
        else ASSERT_EQ(r.error(), ref.error()) << "round " << round;
    }
}

// Layers wider than the sort's look-ahead (8 modules): the look-ahead then
// reaches names whose dependents are an empty range, inside the dependents,
// at their end, or all of them when no module has a dependency.
TEST(SortModules, LayersWiderThanTheLookAhead) {
    auto independent = [](int n) {
        std::vector<Mod> mods;
        for (int i = 0; i < n; ++i) mods.push_back({"m" + std::to_string(i), {}});
        return mods;
    };
    struct Wide {
        const char* what;
        std::vector<Mod> mods;
    };
    std::vector<Wide> cases = {
        {"9 modules, no dependency at all", independent(9)},
        {"40 modules, no dependency at all", independent(40)},
    };
    {
        // Only the first module of the layer has a dependent.
        std::vector<Mod> mods = independent(12);
        // Inserting at the front moves the layer to indices 1 through 12, with top at 0 waiting on
        // m0.
        mods.insert(mods.begin(), {"top", {"m0"}});
        cases.push_back({"one dependent, listed first", mods});
    }
    {
        // Every other module of the first layer has a dependent.
        std::vector<Mod> mods = independent(12);
        // Dependents d0, d2, and so on up to d10 follow the whole layer, each waiting on one
        // even-numbered module.
        for (int i = 0; i < 12; i += 2) mods.push_back({"d" + std::to_string(i), {"m" + std::to_string(i)}});
        cases.push_back({"every other module has a dependent", mods});
    }
    {
        // A layer of 10 on one base, each with a dependent, then a layer of 10.
        std::vector<Mod> mods = {{"base", {}}};
        // The ten mid modules form a second layer behind base, and each one frees exactly one
        // leaf.
        for (int i = 0; i < 10; ++i) mods.push_back({"mid" + std::to_string(i), {"base"}});
        for (int i = 0; i < 10; ++i) mods.push_back({"leaf" + std::to_string(i), {"mid" + std::to_string(i)}});
        cases.push_back({"two layers of 10 with dependents", mods});
    }
    for (const Wide& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = sort_modules(make_slots(c.mods));
        auto ref = reference_sort(c.mods);
        // Every wide case is free of cycles and missing names, so both sorts must succeed.
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_TRUE(ref);
        EXPECT_EQ(indices(*r), *ref);
    }
}

// A module that answers only through dependencies() sorts the same as a
// descriptor.
class ListOnly final : public ServiceModule {
public:
    ListOnly(std::string name, std::vector<std::string> deps) : name_(std::move(name)), deps_(std::move(deps)) {}
    std::string_view name() const override { return name_; }
    bool is_critical() const override { return false; }
    // The views point into deps_, so they stay valid only while this module lives.
    std::vector<std::string_view> dependencies() const override { return {deps_.begin(), deps_.end()}; }

private:
    std::string name_;
    std::vector<std::string> deps_;
};

TEST(SortModules, ModulesWithOnlyADependencyList) {
    std::vector<ModuleSlot> slots;
    slots.push_back(ModuleSlot::make_sync(std::make_unique<ListOnly>("B", std::vector<std::string>{"C"})));
    slots.push_back(ModuleSlot::make_sync(std::make_unique<ListOnly>("C", std::vector<std::string>{"A"})));
    slots.push_back(ModuleSlot::make_sync(std::make_unique<ListOnly>("A", std::vector<std::string>{})));
    auto r = sort_modules(std::move(slots));
    ASSERT_TRUE(r);
    std::vector<std::string> order;
    for (const auto& s : *r) order.emplace_back(s.name());
    // B needs C and C needs A, so the input B, C, A must come out as A, C, B.
    EXPECT_EQ(order, (std::vector<std::string>{"A", "C", "B"}));

    std::vector<ModuleSlot> missing;
    missing.push_back(ModuleSlot::make_sync(std::make_unique<ListOnly>("X", std::vector<std::string>{"Y"})));
    auto m = sort_modules(std::move(missing));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(), "Module X depends on missing module: Y");
}

TEST(Descriptors, AnswerFromFieldsAndSucceed) {
    // The dependency list keeps its duplicate and its order, and the priority may be negative.
    ModuleDescriptor d{"svc", {"a", "b", "a"}, -7, false};
    PythonServiceModule sync(d);
    EXPECT_EQ(sync.name(), "svc");
    EXPECT_FALSE(sync.is_critical());
    EXPECT_EQ(sync.priority(), -7);
    EXPECT_EQ(sync.dependencies(), (std::vector<std::string_view>{"a", "b", "a"}));
    alignas(std::max_align_t) unsigned char storage[64];
    auto& ctx = *reinterpret_cast<ServiceContext*>(storage);
    EXPECT_TRUE(sync.init(ctx));
    EXPECT_TRUE(sync.after_shutdown(ctx));

    PythonModuleAdapter adapter(d);
    // The adapter also reports all three entries, the duplicate included.
    EXPECT_EQ(adapter.dependencies().size(), 3u);
    // Each of the seven lifecycle operations is called through a member pointer and awaited with
    // run_blocking; every one must report success.
    for (auto op : {&AsyncServiceModule::init, &AsyncServiceModule::before_start, &AsyncServiceModule::start,
                    &AsyncServiceModule::after_start, &AsyncServiceModule::before_shutdown,
                    &AsyncServiceModule::shutdown, &AsyncServiceModule::after_shutdown}) {
        EXPECT_TRUE(run_blocking((adapter.*op)(ctx)));
    }
}

}  // namespace
}  // namespace zorv
