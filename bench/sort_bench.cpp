// Times sort_modules, which builds the graph (names to ids, flat arrays) and
// sorts it, on generated graphs: a chain listed from its end, a random DAG
// where each module names up to 5 earlier ones (listed shuffled), and modules
// without dependencies (shuffled).
// Usage: sort_bench [--repeats=N] kind:modules ...   (kind: chain, dag, none)
// Prints one line per graph: "<kind> <modules> <entries> <best ns/module> <median ns/module>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>

#include "app/descriptors.hpp"
#include "app/sort.hpp"

using namespace zorv;

namespace {

std::vector<ModuleDescriptor> generate(const std::string& kind, size_t n) {
    std::mt19937_64 rng(20240601);
    std::vector<ModuleDescriptor> mods(n);
    for (size_t i = 0; i < n; ++i) mods[i].name = "m" + std::to_string(i);
    if (kind == "chain") {
        for (size_t i = 1; i < n; ++i) mods[i].dependencies.push_back(mods[i - 1].name);
        std::reverse(mods.begin(), mods.end());
    } else {
        if (kind == "dag")
            for (size_t i = 1; i < n; ++i)
                for (size_t k = 0, deps = std::min<size_t>(i, 5); k < deps; ++k)
                    mods[i].dependencies.push_back(mods[rng() % i].name);
        std::shuffle(mods.begin(), mods.end(), rng);
    }
    return mods;
}

}  // namespace

int main(int argc, char** argv) {
    // Keep freed memory in the process: otherwise glibc hands large blocks
    // back to the kernel after every run and the next run's page faults, not
    // the sort, dominate the small graphs.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    int repeats = 7;
    for (int a = 1; a < argc; ++a) {
        std::string arg = argv[a];
        if (arg.rfind("--repeats=", 0) == 0) {
            repeats = std::stoi(arg.substr(10));
            continue;
        }
        size_t colon = arg.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "bad graph %s (want kind:modules)\n", arg.c_str());
            return 2;
        }
        std::string kind = arg.substr(0, colon);
        size_t n = std::stoul(arg.substr(colon + 1));
        std::vector<ModuleDescriptor> mods = generate(kind, n);
        size_t entries = 0;
        for (const auto& m : mods) entries += m.dependencies.size();
        std::vector<double> ns;
        for (int r = 0; r < repeats; ++r) {
            std::vector<ModuleSlot> slots;
            slots.reserve(mods.size());
            for (const auto& m : mods) slots.push_back(ModuleSlot::make_sync(std::make_unique<PythonServiceModule>(m)));
            auto t0 = std::chrono::steady_clock::now();
            auto sorted = sort_modules(std::move(slots));
            auto t1 = std::chrono::steady_clock::now();
            if (!sorted || sorted->size() != mods.size()) {
                std::fprintf(stderr, "%s: sort failed\n", arg.c_str());
                return 1;
            }
            ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n));
        }
        std::sort(ns.begin(), ns.end());
        std::printf("%s %zu %zu %.1f %.1f\n", kind.c_str(), n, entries, ns.front(), ns[ns.size() / 2]);
        std::fflush(stdout);
    }
    return 0;
}
