// Per-thread pseudo-random generator. Tests seed it for repeatable draws.
#pragma once

#include <cstdint>
#include <random>

namespace zorv {

std::mt19937_64& thread_rng();
// Reseeds the calling thread's generator.
void seed_thread_rng(uint64_t seed);
// Uniform draw in [0, 1).
double random_unit();

}  // namespace zorv
