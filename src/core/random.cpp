#include "core/random.hpp"

#include <new>

#include "core/fork.hpp"

namespace zorv {

namespace {
// Constant-initialised, so that a call pays no per-thread construction check:
// the generator is made in place on the thread's first draw.
struct ThreadRngState {
    uint64_t seeded_for = 0;  // the fork generation + 1 when seeded; 0: not yet
    alignas(std::mt19937_64) unsigned char rng[sizeof(std::mt19937_64)] = {};
};
constinit thread_local ThreadRngState thread_rng_state;

[[gnu::noinline]] void seed_thread_rng_state(ThreadRngState& s, uint64_t want) {
    if (s.seeded_for == 0) new (s.rng) std::mt19937_64(std::random_device{}());
    else std::launder(reinterpret_cast<std::mt19937_64*>(s.rng))->seed(std::random_device{}());
    s.seeded_for = want;
}
}  // namespace

std::mt19937_64& thread_rng() {
    ThreadRngState& s = thread_rng_state;
    // A forked child's copy of the forking thread's generator would repeat
    // the parent's draws (sampling decisions, retry jitter): it seeds anew.
    const uint64_t want = fork_generation() + 1;
    if (s.seeded_for != want) [[unlikely]]
        seed_thread_rng_state(s, want);
    return *std::launder(reinterpret_cast<std::mt19937_64*>(s.rng));
}

void seed_thread_rng(uint64_t seed) { thread_rng().seed(seed); }

double random_unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(thread_rng()); }

}  // namespace zorv
