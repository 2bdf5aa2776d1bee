// Bench-only module: the same three methods bound twice, once with the zorv
// toolkit and once with nanobind, so that their per-call costs compare in
// one process. Registered nowhere in the zorv module.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>

#include "py/toolkit.hpp"

namespace {

namespace nb = nanobind;
using namespace nb::literals;
using namespace zorv::py;

struct Counter {
    int64_t base = 1;
};

int64_t add(const Counter& c, int64_t x) { return c.base + x; }
int64_t length(const Counter& c, const std::string& s) { return c.base + static_cast<int64_t>(s.size()); }
int64_t scale(const Counter& c, int64_t x, std::optional<int64_t> factor) { return c.base + x * factor.value_or(2); }
int64_t scale_nb(const Counter& c, int64_t x, int64_t factor) { return c.base + x * factor; }

PyTypeObject* toolkit_counter() {
    Class<Counter> cls("ToolkitCounter", "The bench's counter, bound with the toolkit.");
    cls.init<[] { return Counter{}; }>("()");
    cls.def<&add>("add", "($self, x)");
    cls.def<&length>("length", "($self, s)");
    cls.def<&scale>("scale", "($self, x, factor=2)");
    return cls.make();
}

}  // namespace

NB_MODULE(zorv_bench_twin, m) {
    nb::class_<Counter>(m, "NanobindCounter")
        .def(nb::init<>())
        .def("add", &add, "x"_a)
        .def("length", &length, "s"_a)
        .def("scale", &scale_nb, "x"_a, "factor"_a = 2);
    PyTypeObject* tp = guarded<PyTypeObject*>(nullptr, [] { return toolkit_counter(); });
    if (!tp) throw nb::python_error();
    m.attr("ToolkitCounter") = nb::handle(reinterpret_cast<PyObject*>(tp));
}
