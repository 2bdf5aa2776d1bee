// Property annotations: the Python type of each property's value in the
// class's __annotations__, read-only ones as Final[...], and a class named
// before it is made filled in once it is.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

struct Later {
    int v = 0;
};

struct Holder {
    bool flag = false;
    std::string text;
    uint16_t port = 0;
    double ratio = 0;
    std::vector<std::optional<int64_t>> values;
    Later later;
};

enum class Mode { A, B };

std::string annotation(PyTypeObject* tp, const char* name) {
    PyObject* dict = PyDict_GetItemString(tp->tp_dict, "__annotations__");
    if (!dict) return "<no __annotations__>";
    PyObject* v = PyDict_GetItemString(dict, name);
    return v ? PyUnicode_AsUTF8(v) : "<missing>";
}

TEST(Annotation, NamesThePythonTypeOfEachProperty) {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    Class<Holder> holder("AnnotationHolder", "");
    holder.field<&Holder::flag>("flag");
    holder.field<&Holder::text>("text");
    holder.field<&Holder::port>("port");
    holder.field<&Holder::ratio>("ratio");
    holder.prop<[](const Holder& h) { return h.values; }>("values");
    holder.prop<[](const Holder& h) { return h.later; }>("later");
    holder.prop<[](const Holder&) { return std::optional<Mode>(); }>("mode");
    holder.prop<[](const Holder&) -> PyObject* { Py_RETURN_NONE; }>("anything");
    PyTypeObject* tp = holder.make();
    ASSERT_TRUE(tp);
    EXPECT_EQ(annotation(tp, "flag"), "bool");
    EXPECT_EQ(annotation(tp, "text"), "str");
    EXPECT_EQ(annotation(tp, "port"), "int");
    EXPECT_EQ(annotation(tp, "ratio"), "float");
    EXPECT_EQ(annotation(tp, "values"), "Final[list[int | None]]");
    EXPECT_EQ(annotation(tp, "anything"), "Final[Any]");
    // Neither class exists yet: Any until each is made.
    EXPECT_EQ(annotation(tp, "later"), "Final[Any]");
    EXPECT_EQ(annotation(tp, "mode"), "Final[Any]");

    Class<Later> later("AnnotationLater", "");
    ASSERT_TRUE(later.make());
    EXPECT_EQ(annotation(tp, "later"), "Final[AnnotationLater]");
    ASSERT_TRUE(make_enum<Mode>("AnnotationMode", "", {{"A", Mode::A}, {"B", Mode::B}}));
    EXPECT_EQ(annotation(tp, "mode"), "Final[AnnotationMode | None]");
}

}  // namespace
}  // namespace zorv::py
