// Classes made with the toolkit inside an embedded interpreter: a text
// signature that does not name each of the function's parameters must stop
// the class from being made, with a message naming the function.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

struct Item {
    int64_t n = 0;
};

// Shares one embedded interpreter across the suite; each test leaves errors pending on purpose and
// reads them back with take_error.
class Toolkit : public ::testing::Test {
protected:
    // Starts Python only if no earlier suite in the binary has already done so, since it must be
    // initialized once per process.
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) Py_InitializeEx(0);
    }
    // Clears any error a failed expectation left pending, so it cannot leak into the next test's
    // checks.
    void TearDown() override { PyErr_Clear(); }

    // The pending error's type and text, cleared.
    static std::pair<PyObject*, std::string> take_error() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // Makes the value a real exception instance, so that str() below gives the message the
        // cases compare against.
        PyErr_NormalizeException(&type, &value, &tb);
        std::string text;
        if (value) {
            nb::object s = nb::steal(PyObject_Str(value));
            if (s) text = PyUnicode_AsUTF8(s.ptr());
        }
        Py_XDECREF(value);
        Py_XDECREF(tb);
        Py_XDECREF(type);
        return {type, text};
    }
};

// Callables of each shape the class builder accepts; Item's n is added in so results show which
// object was used.
int64_t one(const Item& i, int64_t x) { return i.n + x; }
int64_t two(const Item& i, int64_t x, std::optional<int64_t> y) { return i.n + x + y.value_or(0); }
int64_t stat(int64_t x) { return x; }
int64_t raw(PyObject*, Item& i, int64_t x) { return i.n + x; }
Item make(int64_t n) { return Item{n}; }

using Build = void (*)(Class<Item>&, const std::string&);

// One attempt to build a class: the label names it in failures, and build attaches a single
// callable with the given signature.
struct Case {
    const char* label;
    Build build;
    std::string signature;
    const char* message;  // empty when the class is made
};

// The counts in each message leave out $self and separators, so "($self, x)" names 1 parameter
// against two's x and y.
TEST_F(Toolkit, TextSignatureMustNameEachParameter) {
    const Case cases[] = {
        {"method, one name short", [](Class<Item>& c, const std::string& s) { c.def<&one>("one", s); }, "($self)",
         "zorv: Item.one: the text signature '($self)' names 0 parameters, the function takes 1"},
        {"method, the optional one left out",
         [](Class<Item>& c, const std::string& s) { c.def<&two>("two", s); }, "($self, x)",
         "zorv: Item.two: the text signature '($self, x)' names 1 parameters, the function takes 2"},
        {"method, one name too many",
         [](Class<Item>& c, const std::string& s) { c.def<&one>("one", s); }, "($self, x, y)",
         "zorv: Item.one: the text signature '($self, x, y)' names 2 parameters, the function takes 1"},
        {"static method", [](Class<Item>& c, const std::string& s) { c.def_static<&stat>("stat", s); }, "()",
         "zorv: Item.stat: the text signature '()' names 0 parameters, the function takes 1"},
        {"method seeing its Python self",
         [](Class<Item>& c, const std::string& s) { c.def_raw<&raw>("raw", s); }, "($self)",
         "zorv: Item.raw: the text signature '($self)' names 0 parameters, the function takes 1"},
        {"constructor", [](Class<Item>& c, const std::string& s) { c.init<&make>(s); }, "()",
         "zorv: Item: the text signature '()' names 0 parameters, the function takes 1"},
        {"no parentheses names nothing",
         [](Class<Item>& c, const std::string& s) { c.def<&one>("one", s); }, "$self, x",
         "zorv: Item.one: the text signature '$self, x' names 0 parameters, the function takes 1"},
        {"separators and defaults are not names",
         [](Class<Item>& c, const std::string& s) { c.def<&two>("two", s); }, "($self, x, /, *, y=None)", ""},
    };
    // Each case builds a fresh class named Item, so a failure in one cannot affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // guarded turns what the build throws into a pending Python error and the nullptr
        // fallback, which is what the checks below expect on failure.
        PyTypeObject* tp = guarded<PyTypeObject*>(nullptr, [&] {
            Class<Item> cls("Item", "");
            c.build(cls, c.signature);
            return cls.make();
        });
        // An empty message marks the case that must succeed, with no error left pending.
        if (*c.message) {
            EXPECT_EQ(tp, nullptr);
            auto [type, text] = take_error();
            EXPECT_EQ(type, PyExc_RuntimeError);
            EXPECT_EQ(text, c.message);
        } else {
            EXPECT_NE(tp, nullptr);
            EXPECT_FALSE(PyErr_Occurred());
        }
    }
}

// A class whose signatures match takes positional and keyword arguments.
TEST_F(Toolkit, MatchingSignatureCalls) {
    PyTypeObject* tp = guarded<PyTypeObject*>(nullptr, [] {
        Class<Item> cls("Item", "");
        cls.init<&make>(std::string("(n)"));
        cls.def<&two>("two", std::string("($self, x, y=None)"));
        return cls.make();
    });
    ASSERT_NE(tp, nullptr);
    // Calls the class with n = 10, so the call below adds 10 + x 2 + y 5 = 17.
    nb::object item = nb::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(tp), "(i)", 10));
    ASSERT_TRUE(item);
    nb::object kw = nb::steal(Py_BuildValue("{s:i}", "y", 5));
    nb::object args = nb::steal(Py_BuildValue("(i)", 2));
    nb::object method = nb::steal(PyObject_GetAttrString(item.ptr(), "two"));
    // Passes x by position and y by keyword, so both ways of matching names to parameters are
    // used.
    nb::object r = nb::steal(PyObject_Call(method.ptr(), args.ptr(), kw.ptr()));
    ASSERT_TRUE(r);
    EXPECT_EQ(PyLong_AsLong(r.ptr()), 17);
}

// The steps spelled out for names known only at run time (a class may
// install such an entry itself) give the same results and errors.
int64_t scaled(const Item& i, int64_t x, std::optional<int64_t> factor) { return i.n + x * factor.value_or(2); }

// A fastcall entry written out by hand: it matches the arguments to the names, converts them, and
// calls scaled on the Item inside self.
PyObject* scaled_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&] {
        // Built once, on the first call, and then reused by every later call.
        static const CallInfo info{"scaled", {"x", "factor"}};
        // PyVectorcall_NARGS removes the offset flag from nargs; the 1 here and in invoke matches
        // scaled's leading Item parameter, which is not a Python argument, leaving x and factor.
        CallArgs call = match_arguments(info.func.c_str(), info.names, args, PyVectorcall_NARGS(nargs), kwnames,
                                        required_of<&scaled, 1>());
        return invoke<&scaled, 1>(info, call, value_of<Item>(self));
    });
}

TEST_F(Toolkit, RunTimeNamedCalls) {
    PyTypeObject* tp = guarded<PyTypeObject*>(nullptr, [] {
        Class<Item> cls("Item", "");
        cls.init<&make>("(n)");
        // Puts the entry in the class spec directly; the docstring begins with the text signature
        // followed by the "--" line that Python reads as one.
        cls.spec().add_method("scaled", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&scaled_entry)),
                              METH_FASTCALL | METH_KEYWORDS, "scaled($self, x, factor=None)\n--\n\n");
        return cls.make();
    });
    ASSERT_NE(tp, nullptr);
    // With n = 1 and factor defaulting to 2, scaled(3) gives 1 + 3 * 2 = 7 and factor=5 gives 1 +
    // 15 = 16.
    nb::object item = nb::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(tp), "(i)", 1));
    ASSERT_TRUE(item);
    // Most errors are TypeError; only the overflowing factor sets another type.
    struct Row {
        const char* call;
        const char* result;  // repr, or the error's text
        PyObject* error = PyExc_TypeError;
    };
    // 2**63 is one past the largest int64_t, so converting factor fails with OverflowError rather
    // than TypeError.
    const Row rows[] = {
        {"item.scaled(3)", "7"},
        {"item.scaled(3, factor=5)", "16"},
        {"item.scaled('3')", "scaled() argument 'x' must be int, not str"},
        {"item.scaled()", "scaled() missing required argument 'x' (pos 1)"},
        {"item.scaled(1, 2, 3)", "scaled() takes at most 2 arguments (3 given)"},
        {"item.scaled(1, fact=2)", "scaled() got an unexpected keyword argument 'fact'"},
        {"item.scaled(1, factor=2**63)", "scaled() argument 'factor': int too big to convert",
         PyExc_OverflowError},
    };
    // Each call string is evaluated as a Python expression, with item bound in its globals.
    nb::object globals = nb::steal(PyDict_New());
    PyDict_SetItemString(globals.ptr(), "item", item.ptr());
    PyDict_SetItemString(globals.ptr(), "__builtins__", PyEval_GetBuiltins());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        nb::object r = nb::steal(PyRun_String(row.call, Py_eval_input, globals.ptr(), globals.ptr()));
        std::string got;
        // A result is compared by its repr; a failure is compared by its message after its type
        // has been checked.
        if (r) {
            nb::object repr = nb::steal(PyObject_Repr(r.ptr()));
            got = PyUnicode_AsUTF8(repr.ptr());
        } else {
            auto [type, text] = take_error();
            EXPECT_EQ(type, row.error);
            got = text;
        }
        EXPECT_EQ(got, row.result);
    }
}

enum class Colour { Red, Green, Blue };

// Enumeration values are found by number: a gap or a repeat would leave a
// value with no object behind it.
TEST_F(Toolkit, EnumerationValuesMustBeNumberedFromZeroEachOnce) {
    using Values = std::vector<std::pair<std::string, Colour>>;
    // With two values the numbers must be 0 and 1: Blue is 2, Rouge repeats Red's 0, and Bad is
    // -1, and each message names the first entry that breaks this rule.
    const std::pair<Values, const char*> cases[] = {
        {{{"Red", Colour::Red}, {"Blue", Colour::Blue}},
         "zorv: Colour: the values must be numbered 0 to 1, each once (Blue)"},
        {{{"Red", Colour::Red}, {"Rouge", Colour::Red}},
         "zorv: Colour: the values must be numbered 0 to 1, each once (Rouge)"},
        {{{"Red", Colour::Red}, {"Bad", static_cast<Colour>(-1)}},
         "zorv: Colour: the values must be numbered 0 to 1, each once (Bad)"},
    };
    // Every bad list must fail with a RuntimeError and leave no class made.
    for (const auto& [values, message] : cases) {
        SCOPED_TRACE(message);
        PyTypeObject* tp = guarded<PyTypeObject*>(nullptr, [&] { return make_enum<Colour>("Colour", "", values); });
        EXPECT_EQ(tp, nullptr);
        auto [type, text] = take_error();
        EXPECT_EQ(type, PyExc_RuntimeError);
        EXPECT_EQ(text, message);
    }
    // The order of the list does not matter: Blue, Red, Green still numbers 0 to 2, each once.
    PyTypeObject* tp = guarded<PyTypeObject*>(nullptr, [] {
        return make_enum<Colour>("Colour", "", {{"Blue", Colour::Blue}, {"Red", Colour::Red}, {"Green", Colour::Green}});
    });
    ASSERT_NE(tp, nullptr);
    // Conv finds the Python object by the value's number, so it works only once the enumeration
    // above has been made.
    nb::object green = nb::steal(Conv<Colour>::to(Colour::Green));
    nb::object repr = nb::steal(PyObject_Repr(green.ptr()));
    EXPECT_STREQ(PyUnicode_AsUTF8(repr.ptr()), "Colour.Green");
}

}  // namespace
}  // namespace zorv::py
