// Times sort_modules on graphs read from files, one module a line:
// its name, then the names it depends on, separated by spaces.
// Prints one line per file: "<file> <modules> <entries> <best ms> <median ms>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <sstream>
#include <string>
#include <vector>

#include "app/descriptors.hpp"
#include "app/sort.hpp"

using namespace zorv;

namespace {

std::vector<ModuleDescriptor> read_graph(const char* path) {
    std::vector<ModuleDescriptor> mods;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        ModuleDescriptor d;
        words >> d.name;
        for (std::string dep; words >> dep;) d.dependencies.push_back(dep);
        mods.push_back(std::move(d));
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
    int repeats = 25;
    for (int a = 1; a < argc; ++a) {
        std::string arg = argv[a];
        if (arg.rfind("--repeats=", 0) == 0) {
            repeats = std::stoi(arg.substr(10));
            continue;
        }
        std::vector<ModuleDescriptor> mods = read_graph(argv[a]);
        size_t entries = 0;
        for (const auto& m : mods) entries += m.dependencies.size();
        std::vector<double> ms;
        for (int r = 0; r < repeats; ++r) {
            std::vector<ModuleSlot> slots;
            slots.reserve(mods.size());
            for (const auto& m : mods) slots.push_back(ModuleSlot::make_sync(std::make_unique<PythonServiceModule>(m)));
            auto t0 = std::chrono::steady_clock::now();
            auto sorted = sort_modules(std::move(slots));
            auto t1 = std::chrono::steady_clock::now();
            if (!sorted || sorted->size() != mods.size()) {
                std::fprintf(stderr, "%s: sort failed\n", argv[a]);
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%s %zu %zu %.4f %.4f\n", argv[a], mods.size(), entries, ms.front(), ms[ms.size() / 2]);
        std::fflush(stdout);
    }
    return 0;
}
