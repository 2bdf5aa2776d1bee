#include "core/uuid.hpp"

#include <cstdint>
#include <optional>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/fork.hpp"

namespace zorv {

std::string uuid_v4() {
    // A Mersenne Twister seeded once per thread from the system's entropy:
    // ids must be unique, not secret, and asking the kernel for every one
    // costs about five times as much. A forked child must not repeat its
    // parent's sequence: it seeds anew.
    thread_local std::optional<boost::uuids::random_generator_mt19937> generate;
    thread_local uint64_t seeded_in = 0;
    const uint64_t generation = fork_generation() + 1;
    if (!generate || seeded_in != generation) {
        generate.emplace();
        seeded_in = generation;
    }
    return boost::uuids::to_string((*generate)());
}

}  // namespace zorv
