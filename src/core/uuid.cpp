#include "core/uuid.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace zorv {
namespace {

// A forked child must not repeat its parent's sequence: every generator is
// reseeded after a fork.
std::atomic<uint64_t> fork_generation{0};
const int atfork_registered = pthread_atfork(nullptr, nullptr, [] {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
});

}  // namespace

std::string uuid_v4() {
    // A Mersenne Twister seeded once per thread from the system's entropy:
    // ids must be unique, not secret, and asking the kernel for every one
    // costs about five times as much.
    thread_local std::optional<boost::uuids::random_generator_mt19937> generate;
    thread_local uint64_t seeded_in = 0;
    const uint64_t generation = fork_generation.load(std::memory_order_relaxed) + 1;
    if (!generate || seeded_in != generation) {
        (void)atfork_registered;
        generate.emplace();
        seeded_in = generation;
    }
    return boost::uuids::to_string((*generate)());
}

}  // namespace zorv
