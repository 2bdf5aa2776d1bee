// Best-fit search over registries of 1,000, 10,000 and 100,000 Available
// devices of one kind, each search run the way a Python call runs it (its
// own io_context). Prints "<devices> <best ns per search>" per size.
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/async.hpp"
#include "device/controller.hpp"

using namespace zorv;
using namespace zorv::device;

namespace {

// The same devices the Python side builds: device i offers i % 64 compute
// units, (i % 97) / 4 GB of memory and, for every third, storage.
void fill(Controller& c, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        Device d("gpu-" + std::to_string(i), DeviceType::GPU);
        d.status = i % 10 == 0 ? DeviceStatus::Busy : DeviceStatus::Available;
        d.capabilities.compute_units = i % 64;
        d.capabilities.memory_gb = static_cast<double>(i % 97) / 4;
        if (i % 3 == 0) d.capabilities.storage_gb = static_cast<double>(i % 500);
        run_blocking(c.add_device(std::move(d), "bench"));
    }
}

}  // namespace

int main() {
    Capabilities req = Capabilities{}.with_compute_units(8).with_memory_gb(4);
    for (size_t n : {1000u, 10000u, 100000u}) {
        Controller c;
        fill(c, n);
        int reps = static_cast<int>(std::max<size_t>(20, 200000 / n));
        double best = 1e300;
        for (int r = 0; r < reps; ++r) {
            auto t0 = std::chrono::steady_clock::now();
            auto found = run_blocking(c.find_suitable_device(DeviceType::GPU, req));
            auto t1 = std::chrono::steady_clock::now();
            if (!found || !*found) return 1;
            best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
        }
        std::printf("%zu %.0f\n", n, best);
    }
    return 0;
}
