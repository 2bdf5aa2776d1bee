#include "core/fork.hpp"

#include <pthread.h>

namespace zorv::fork_detail {

std::atomic<uint64_t> generation{0};

namespace {
// In the child only one thread runs: a plain atomic add, no lock, nothing
// initialised on first use.
const int fork_counter_registered = ::pthread_atfork(nullptr, nullptr, [] {
    generation.fetch_add(1, std::memory_order_relaxed);
});
}  // namespace

}  // namespace zorv::fork_detail
