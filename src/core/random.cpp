#include "core/random.hpp"

namespace zorv {

std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng;
}

void seed_thread_rng(uint64_t seed) { thread_rng().seed(seed); }

double random_unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(thread_rng()); }

}  // namespace zorv
