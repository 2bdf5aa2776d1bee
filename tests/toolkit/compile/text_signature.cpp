// Compiled by ctest, never linked: with ZORV_WRONG_SIGNATURE the literal text
// signature names fewer parameters than the method takes, which must stop
// the compiler; without it the file must compile.
#include "py/toolkit.hpp"

namespace {

struct Item {
    int n = 0;
};

int get(const Item& i, int key, int scale) { return i.n + key * scale; }

[[maybe_unused]] PyTypeObject* make() {
    zorv::py::Class<Item> cls("Item", "");
#ifdef ZORV_WRONG_SIGNATURE
    cls.def<&get>("get", "($self, key)");
#else
    cls.def<&get>("get", "($self, key, scale)");
#endif
    return cls.make();
}

}  // namespace
