// Which process this is, as far as fork() goes: a number that grows in every
// forked child (and never in the parent). State tied to the process that made
// it (a connection, a seeded generator) keeps the number it was made under;
// finding another one means it was inherited across a fork.
#pragma once

#include <atomic>
#include <cstdint>

namespace zorv {

namespace fork_detail {
extern std::atomic<uint64_t> generation;  // defined beside its atfork handler
}

// One relaxed load: cheap enough for every call of a hot path.
inline uint64_t fork_generation() noexcept { return fork_detail::generation.load(std::memory_order_relaxed); }

}  // namespace zorv
