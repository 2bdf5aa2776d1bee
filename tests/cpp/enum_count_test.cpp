// enumerator_count_is holds for the exact count only (checked while compiling).
#include "core/enum_count.hpp"

#include <cstdint>

namespace zorv {
namespace {

enum class Three : uint8_t { A, B, C };
enum class One : int { Only };

static_assert(enumerator_count_is<Three, 3>);
static_assert(!enumerator_count_is<Three, 2>);
static_assert(!enumerator_count_is<Three, 4>);
static_assert(!enumerator_count_is<Three, 0>);
static_assert(enumerator_count_is<One, 1>);
static_assert(!enumerator_count_is<One, 2>);

}  // namespace
}  // namespace zorv
