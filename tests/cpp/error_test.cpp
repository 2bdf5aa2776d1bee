/*
 * Checks the error type's display and debug texts for every kind, the debug quoting of awkward
 * characters, the read-write lock's poisoning rules, the seeded thread generator, the logging
 * facade and the early-return helpers. The variant cases are listed in enumerator order, and a
 * static_assert ties their number to the kind count. The lock tests show that only a writer whose
 * scope ends through a new exception poisons, and that a poisoned lock then refuses guards on any
 * thread. The helper tests count how often each source is evaluated to prove single evaluation and
 * early return.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/facade.hpp"
#include "core/lock.hpp"
#include "core/random.hpp"

using zorv::Error;
using zorv::ErrorKind;

namespace {

// One expected display text and one debug text for each error.
struct TextCase {
    Error error;
    const char* display;
    const char* debug;
};

}  // namespace

TEST(Error, DisplayAndDebugOfEveryVariant) {
    const TextCase cases[] = {
        {Error(ErrorKind::Io, "x"), "IO error: x", R"(Io("x"))"},
        {Error(ErrorKind::Serde, "x"), "Serialization error: x", R"(Serde("x"))"},
        {Error(ErrorKind::Config, "x"), "Configuration error: x", R"(Config("x"))"},
        {Error(ErrorKind::Hook, "x"), "Hook error: x", R"(Hook("x"))"},
        {Error(ErrorKind::Prometheus, "x"), "Prometheus error: x", R"(Prometheus("x"))"},
        {Error(ErrorKind::ServiceMesh, "x"), "Service mesh error: x", R"(ServiceMesh("x"))"},
        {Error(ErrorKind::InvalidState, "x"), "Invalid state: x", R"(InvalidState("x"))"},
        {Error(ErrorKind::InvalidInput, "x"), "Invalid input: x", R"(InvalidInput("x"))"},
        {Error(ErrorKind::SecurityViolation, "x"), "Security violation: x", R"(SecurityViolation("x"))"},
        {Error(ErrorKind::DeviceNotFound, "d"), "Device not found: d", R"(DeviceNotFound { device_id: "d" })"},
        {Error(ErrorKind::DeviceAllocationFailed, "d", "r"), "Device allocation failed for d: r",
         R"(DeviceAllocationFailed { device_id: "d", reason: "r" })"},
        {Error(ErrorKind::AllocationNotFound, "a"), "Allocation not found: a",
         R"(AllocationNotFound { allocation_id: "a" })"},
        {Error(ErrorKind::ModuleNotFound, "m"), "Module not found: m", R"(ModuleNotFound { module_name: "m" })"},
        {Error(ErrorKind::ModuleInitFailed, "m", "r"), "Module initialization failed for m: r",
         R"(ModuleInitFailed { module_name: "m", reason: "r" })"},
        {Error(ErrorKind::ModuleStartFailed, "m", "r"), "Module start failed for m: r",
         R"(ModuleStartFailed { module_name: "m", reason: "r" })"},
        {Error(ErrorKind::ModuleShutdownFailed, "m", "r"), "Module shutdown failed for m: r",
         R"(ModuleShutdownFailed { module_name: "m", reason: "r" })"},
        {Error::circular_dependency({"a", "b", "a"}), "Circular dependency detected: a -> b -> a",
         R"(CircularDependency { modules: ["a", "b", "a"] })"},
        {Error::missing_dependency("m", "d"), "Module m depends on missing module: d",
         R"(MissingDependency { module_name: "m", dependency: "d" })"},
        {Error(ErrorKind::Other, "x"), "x", R"(Other("x"))"},
        {Error(ErrorKind::ExternalError, "x"), "External error: x", R"(ExternalError("x"))"},
        {Error(ErrorKind::PoolError, "x"), "Pool error: x", R"(PoolError("x"))"},
        {Error(ErrorKind::DeviceError, "x"), "Device error: x", R"(DeviceError("x"))"},
        {Error(ErrorKind::RedisError, "x"), "Redis error: x", R"(RedisError("x"))"},
        {Error(ErrorKind::HttpClientError, "x"), "HTTP client error: x", R"(HttpClientError("x"))"},
        {Error(ErrorKind::TomlError, "x"), "TOML error: x", R"(TomlError("x"))"},
        {Error(ErrorKind::YamlError, "x"), "YAML error: x", R"(YamlError("x"))"},
        {Error(ErrorKind::Queue, "x"), "Queue error: x", R"(Queue("x"))"},
    };
    // A new kind without a case here fails the build.
    static_assert(std::size(cases) == zorv::kErrorKindCount);
    int order = 0;
    for (const auto& c : cases) {
        // The cases are in enumerator order, so each case's index must equal its kind's value.
        EXPECT_EQ(static_cast<int>(c.error.kind()), order++);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(Error, EdgeTexts) {
    // An empty list joins to nothing, so the text ends right after ": ".
    EXPECT_EQ(Error::circular_dependency({}).display(), "Circular dependency detected: ");
    EXPECT_EQ(Error::circular_dependency({}).debug(), "CircularDependency { modules: [] }");
    EXPECT_EQ(Error::circular_dependency({"a"}).display(), "Circular dependency detected: a");
    EXPECT_EQ(Error::other("").display(), "");
    // An empty module name leaves two spaces in the text.
    EXPECT_EQ(Error::missing_dependency("", "d").display(), "Module  depends on missing module: d");
    // Display keeps the text whole; debug escapes it.
    Error e = Error::io("say \"hi\"\nnow");
    EXPECT_EQ(e.display(), "IO error: say \"hi\"\nnow");
    // Debug escapes the quotes and the newline, while display keeps them raw.
    EXPECT_EQ(e.debug(), R"(Io("say \"hi\"\nnow"))");
}

TEST(Error, DebugQuoting) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"back\\slash", R"("back\\slash")"},
        {"tab\tcr\rnul" + std::string(1, '\0'), R"("tab\tcr\rnul\0")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"e\xcc\x81", R"("e\u{301}")"},                 // combining acute accent
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},               // precomposed: printable
        {"\xe2\x80\x8b", R"("\u{200b}")"},                // zero-width space
        {"snow \xe2\x98\x83", "\"snow \xe2\x98\x83\""},
        {"nbsp\xc2\xa0", R"("nbsp\u{a0}")"},
        {"'single'", R"("'single'")"},
        // combining marks and unassigned code points beyond the Latin blocks
        {"\xe0\xb8\x97\xe0\xb8\xb5\xe0\xb9\x88", "\"\xe0\xb8\x97\\u{e35}\\u{e48}\""},  // Thai letter, two marks
        {"\xe0\xa6\x95\xe0\xa6\xbe", "\"\xe0\xa6\x95\\u{9be}\""},           // Bengali letter, vowel sign AA
        {"\xcd\xb8", R"("\u{378}")"},                                      // unassigned
        {"\xf0\x9f\x98\x80\xe4\xb8\xad", "\"\xf0\x9f\x98\x80\xe4\xb8\xad\""},          // emoji, CJK: printable
        {"\xe2\x80\xa8\xe3\x80\x80", R"("\u{2028}\u{3000}")"},                   // line separator, ideographic space
    };
    // The expected text is printed on failure to identify the case.
    for (const auto& [in, out] : cases) EXPECT_EQ(zorv::debug_quote(in), out) << out;
}

TEST(Error, LibraryConversionsKeepText) {
    // Each conversion adds its kind's label and keeps the library's message as it is.
    EXPECT_EQ(Error::from_redis("Connection refused").display(), "Redis error: Connection refused");
    EXPECT_EQ(Error::from_json("[json.exception.parse_error.101] x").display(),
              "Serialization error: [json.exception.parse_error.101] x");
}

TEST(Lock, HealthyLockHandsOutGuards) {
    zorv::RwLock<int> lock(1);
    {
        // write_safe returns an expected holding a guard; the double dereference reaches the int.
        auto w = lock.write_safe("w");
        ASSERT_TRUE(w);
        **w = 2;
    }
    auto r = lock.read_safe("r");
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 2);
}

// A write guard destroyed while a new exception unwinds its scope poisons the lock for good.
TEST(Lock, WriterLeavingByExceptionPoisons) {
    zorv::RwLock<int> lock(1);
    try {
        auto w = lock.write_safe("w");
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock.is_poisoned());
    // Each failed attempt leaves the lock unheld, so a second attempt fails the same way instead
    // of blocking.
    for (int i = 0; i < 2; ++i) {  // the lock is free again after each failure
        auto r = lock.read_safe("");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().poisoned);
        // An empty context still leaves the trailing ": ".
        EXPECT_EQ(r.error().display(), "Lock poisoned during acquisition: ");
    }
    // Another thread sees the poison too; to_error wraps the lock error as InvalidState.
    std::thread other([&] {
        auto w = lock.write_safe("routes");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().to_error().display(),
                  "Invalid state: Lock error: Lock poisoned during acquisition: routes");
    });
    other.join();
}

// A read guard never poisons. A write guard that is taken and released entirely inside a
// destructor during unwinding must not poison either.
TEST(Lock, ReaderOrUnwindingWriterDoesNotPoison) {
    zorv::RwLock<int> lock(1);
    try {
        auto r = lock.read_safe("r");
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(lock.is_poisoned());
    struct Cleanup {
        zorv::RwLock<int>* l;
        // Runs while the exception unwinds, so this write guard is created and destroyed within
        // that unwinding.
        ~Cleanup() { auto w = l->write_safe("during unwinding"); }
    };
    try {
        Cleanup c{&lock};
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(lock.is_poisoned());
}

TEST(Random, SeededThreadRngRepeats) {
    zorv::seed_thread_rng(42);
    // Reseeding with the same value must give the same first draw, and that draw must lie in [0,
    // 1).
    double a = zorv::random_unit();
    zorv::seed_thread_rng(42);
    EXPECT_EQ(a, zorv::random_unit());
    EXPECT_GE(a, 0.0);
    EXPECT_LT(a, 1.0);
}

TEST(Facade, OffByDefaultAndCapturable) {
    int formatted = 0;
    auto probe = [&] { return ++formatted; };
    // No sink is set yet, so nothing is emitted, although the argument expression still runs.
    zorv::facade::warn("zorv::test", "{}", probe());  // arguments are evaluated, not formatted
    std::vector<std::string> seen;
    // With the level at Info, the info message reaches the sink and the debug one is dropped.
    zorv::facade::set_sink(
        [&](zorv::facade::Level, std::string_view target, std::string_view msg) {
            seen.push_back(std::string(target) + "|" + std::string(msg));
        },
        zorv::facade::Level::Info);
    zorv::facade::info("zorv::cache::manager", "hit {}", "k");
    zorv::facade::debug("zorv::cache::manager", "dropped");
    // Setting an empty sink removes it, so the later error is not seen and no level counts as
    // enabled.
    zorv::facade::set_sink({}, zorv::facade::Level::Debug);
    zorv::facade::error("zorv::test", "after removal");
    EXPECT_EQ(seen, std::vector<std::string>{"zorv::cache::manager|hit k"});
    EXPECT_FALSE(zorv::facade::enabled(zorv::facade::Level::Error));
}

namespace {

// A move-only value: the helpers must neither copy it nor evaluate twice.
zorv::Result<std::unique_ptr<int>> source(bool ok, int& calls) {
    // Counts evaluations, so the tests can prove each helper runs its source once.
    ++calls;
    if (!ok) return zorv::fail(Error::other("source failed"));
    return std::make_unique<int>(7);
}

zorv::Result<int> through_try(bool ok, int& calls) {
    auto v = source(ok, calls);
    // On an error the macro returns it at once; otherwise v keeps its value, which the return
    // below reads as 7.
    ZORV_TRY(v);
    ZORV_TRY(source(true, calls));
    return **v;
}

// The coroutine form hands the error back through co_return.
zorv::Async<zorv::Result<int>> through_co_try(bool ok, int& calls) {
    ZORV_CO_TRY(source(ok, calls));
    co_return 1;
}

TEST(ErrorHelpers, TryReturnsTheFirstErrorAndPassesValuesOn) {
    for (bool ok : {true, false}) {
        int calls = 0;
        auto r = through_try(ok, calls);
        // Two calls on success and one on failure: the first failing try returns before the second
        // source call runs.
        EXPECT_EQ(calls, ok ? 2 : 1);
        if (ok) EXPECT_EQ(*r, 7);
        else EXPECT_EQ(r.error().display(), "source failed");

        int co_calls = 0;
        auto c = zorv::run_blocking(through_co_try(ok, co_calls));
        // One call either way shows that the coroutine macro evaluates its argument only once.
        EXPECT_EQ(co_calls, 1);
        EXPECT_EQ(c.has_value(), ok);
        if (!ok) EXPECT_EQ(c.error().display(), "source failed");
    }
}

}  // namespace
