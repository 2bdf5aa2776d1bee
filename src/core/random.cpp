#include "core/random.hpp"

#include "core/fork.hpp"

namespace zorv {

namespace {
struct ThreadRngState {
    std::mt19937_64 rng{std::random_device{}()};
    uint64_t seeded_in = fork_generation();
};
thread_local ThreadRngState thread_rng_state;
}  // namespace

std::mt19937_64& thread_rng() {
    // A forked child's copy of the forking thread's generator would repeat
    // the parent's draws (sampling decisions, retry jitter): it seeds anew.
    if (thread_rng_state.seeded_in != fork_generation()) [[unlikely]] {
        thread_rng_state.rng.seed(std::random_device{}());
        thread_rng_state.seeded_in = fork_generation();
    }
    return thread_rng_state.rng;
}

void seed_thread_rng(uint64_t seed) { thread_rng().seed(seed); }

double random_unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(thread_rng()); }

}  // namespace zorv
