/*
 * Tests how AppRuntime orders module operations and hooks. It also covers how AppRuntime handles
 * failures of critical and non-critical modules and of hook handlers, the built-in analytics
 * modules, and runs that overlap. Scripted sync and async modules append "name.op" to a shared
 * trace and fail at one chosen operation. record_hooks adds a handler for every hook kind that
 * appends to the same trace, so a single vector shows how operations and hooks interleave. Each
 * runtime gets a context over a temporary directory, and its .zov folder receives the log and
 * analytics summary that the tests read back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/builtin_modules.hpp"
#include "app/runtime.hpp"
#include "test_util.hpp"

namespace {

using namespace zorv;
namespace fs = std::filesystem;

using Trace = std::shared_ptr<std::vector<std::string>>;

// A module that records its calls and fails at one named operation.
struct Script {
    std::string name;
    bool critical = false;
    // The exact operation name that should fail. Async modules use the same names, since their
    // phase labels are not compared here.
    std::string fail_at;  // "init", "start", ... or empty
};

// Records the call before deciding its outcome, so a failing operation still shows in the trace.
// An empty fail_at never equals an operation name, so the module never fails.
Result<> step(const Script& s, const Trace& trace, const char* op) {
    trace->push_back(s.name + "." + op);
    if (s.fail_at == op) return fail(Error::other(s.name + " broke in " + op));
    return {};
}

// Each ServiceModule operation passes its own name to step, so the trace entry and the failure
// point share one spelling.
class SyncScripted final : public ServiceModule {
public:
    SyncScripted(Script s, Trace t) : s_(std::move(s)), t_(std::move(t)) {}
    std::string_view name() const override { return s_.name; }
    bool is_critical() const override { return s_.critical; }
    Result<> init(ServiceContext&) override { return step(s_, t_, "init"); }
    Result<> before_start(ServiceContext&) override { return step(s_, t_, "before_start"); }
    Result<> start(ServiceContext&) override { return step(s_, t_, "start"); }
    Result<> after_start(ServiceContext&) override { return step(s_, t_, "after_start"); }
    Result<> before_shutdown(ServiceContext&) override { return step(s_, t_, "before_shutdown"); }
    Result<> shutdown(ServiceContext&) override { return step(s_, t_, "shutdown"); }
    Result<> after_shutdown(ServiceContext&) override { return step(s_, t_, "after_shutdown"); }

private:
    Script s_;
    Trace t_;
};

// Same script as SyncScripted, run as coroutines. It reports priority 0 and no dependencies, so
// only its place in the slot list sets its order.
class AsyncScripted final : public AsyncServiceModule {
public:
    AsyncScripted(Script s, Trace t) : s_(std::move(s)), t_(std::move(t)) {}
    std::string_view name() const override { return s_.name; }
    bool is_critical() const override { return s_.critical; }
    int32_t priority() const override { return 0; }
    std::vector<std::string_view> dependencies() const override { return {}; }
    Async<Result<>> init(ServiceContext&) override { co_return step(s_, t_, "init"); }
    Async<Result<>> before_start(ServiceContext&) override { co_return step(s_, t_, "before_start"); }
    Async<Result<>> start(ServiceContext&) override { co_return step(s_, t_, "start"); }
    Async<Result<>> after_start(ServiceContext&) override { co_return step(s_, t_, "after_start"); }
    Async<Result<>> before_shutdown(ServiceContext&) override { co_return step(s_, t_, "before_shutdown"); }
    Async<Result<>> shutdown(ServiceContext&) override { co_return step(s_, t_, "shutdown"); }
    Async<Result<>> after_shutdown(ServiceContext&) override { co_return step(s_, t_, "after_shutdown"); }

private:
    Script s_;
    Trace t_;
};

class RuntimeTest : public ::testing::Test {
protected:
    // Logs at Debug level into dir_/.zov, where log_text looks for the failure lines, with a fresh
    // ConfigManager and HookBus for each context.
    ServiceContext make_context() {
        FileSystem files(dir_, dir_ / ".zov");
        LogConfig log;
        log.level = LogLevel::Debug;
        return ServiceContext(files, Logger(log, files), ConfigManager(), HookBus());
    }

    // Records every hook as "Kind" or "Kind(module,phase)".
    static void record_hooks(const ServiceContext& ctx, const Trace& trace, std::string fail_kind = {},
                             int fail_nth = 0) {
        // The counter is shared by all handlers through the captured shared_ptr. Because of
        // short-circuiting, it only advances on hooks whose text equals fail_kind. So fail_nth 2
        // fails at the second such hook. With the default empty fail_kind, no handler fails.
        auto seen = std::make_shared<int>(0);
        for (size_t k = 0; k < kHookKindCount; ++k) {
            auto kind = static_cast<HookKind>(k);
            ctx.hooks().register_handler(kind, "test", [=](const ServiceContext&, const HookEvent& e) -> Result<> {
                std::string text(hook_kind_name(e.kind));
                // A hook that names a module is assumed to also carry a phase.
                if (e.module) text += "(" + *e.module + "," + std::string(module_phase_label(*e.phase)) + ")";
                trace->push_back(text);
                if (text == fail_kind && ++*seen == fail_nth) return fail(Error::hook("handler failed"));
                return {};
            });
        }
    }

    // Returns the whole log file. It is empty if nothing has been written yet.
    std::string log_text() {
        std::ifstream in(dir_ / ".zov" / "logs" / "zov.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // tmp_ is declared before dir_, so it already exists when dir_ copies its path during member
    // initialization.
    zorv::testing::TempDir tmp_;
    const fs::path dir_ = tmp_.path();
};

// The main function returns main_result unchanged, so a test can make main fail and see how the
// runtime passes that failure on.
Result<> run_ok(const AppRuntime& rt, Result<> main_result = {}) {
    return run_blocking(rt.run([main_result](ServiceContext&) -> Async<Result<>> { co_return main_result; }));
}

// true makes a sync slot and false an async one. Each module gets its own copy of its script, and
// all of them share the trace.
std::vector<ModuleSlot> slots(std::initializer_list<std::pair<bool, Script>> mods, const Trace& trace) {
    std::vector<ModuleSlot> out;
    for (const auto& [sync, s] : mods)
        out.push_back(sync ? ModuleSlot::make_sync(std::make_unique<SyncScripted>(s, trace))
                           : ModuleSlot::make_async(std::make_unique<AsyncScripted>(s, trace)));
    return out;
}

// Even with no modules, the expected list has two start closings and two shutdown pairs: one pass
// for sync modules and one for async, as the next test's trace shows.
TEST_F(RuntimeTest, EmptyApplicationEmitsElevenHooks) {
    auto trace = std::make_shared<std::vector<std::string>>();
    AppRuntime rt(make_context(), {});
    record_hooks(rt.context(), trace);
    ASSERT_TRUE(run_ok(rt));
    EXPECT_EQ(*trace, (std::vector<std::string>{
                          "Startup", "BeforeModulesInit", "AfterModulesInit", "BeforeModulesStart",
                          "AfterModulesStart", "AfterModulesStart", "BeforeModulesShutdown",
                          "AfterModulesShutdown", "BeforeModulesShutdown", "AfterModulesShutdown", "Shutdown"}));
}

// A's three start operations run before any of its per-module start hooks. The async B runs all
// its operations, init included, only in the second start pass, and its hooks there carry async_
// phase labels.
TEST_F(RuntimeTest, SyncThenAsyncModuleSequence) {
    auto trace = std::make_shared<std::vector<std::string>>();
    AppRuntime rt(make_context(), slots({{true, {"A"}}, {false, {"B"}}}, trace));
    record_hooks(rt.context(), trace);
    ASSERT_TRUE(run_ok(rt));
    EXPECT_EQ(*trace,
              (std::vector<std::string>{
                  "Startup", "BeforeModulesInit", "BeforeModulesInit(A,init)", "A.init", "BeforeModulesInit(B,init)",
                  "AfterModulesInit", "BeforeModulesStart", "A.before_start", "A.start", "A.after_start",
                  "BeforeModulesStart(A,before_start)", "BeforeModulesStart(A,start)",
                  "BeforeModulesStart(A,after_start)", "BeforeModulesStart(B,before_start)",
                  "BeforeModulesStart(B,start)", "BeforeModulesStart(B,after_start)", "AfterModulesStart", "B.init",
                  "B.before_start", "B.start", "B.after_start", "BeforeModulesStart(B,async_init)",
                  "BeforeModulesStart(B,async_before_start)", "BeforeModulesStart(B,async_start)",
                  "BeforeModulesStart(B,async_after_start)", "AfterModulesStart", "BeforeModulesShutdown",
                  "A.before_shutdown", "A.shutdown", "A.after_shutdown", "BeforeModulesShutdown(A,before_shutdown)",
                  "BeforeModulesShutdown(A,shutdown)", "BeforeModulesShutdown(A,after_shutdown)",
                  "AfterModulesShutdown", "BeforeModulesShutdown", "B.before_shutdown", "B.shutdown",
                  "B.after_shutdown", "BeforeModulesShutdown(B,async_before_shutdown)",
                  "BeforeModulesShutdown(B,async_shutdown)", "BeforeModulesShutdown(B,async_after_shutdown)",
                  "AfterModulesShutdown", "Shutdown"}));
}

struct FailureCase {
    bool sync;
    const char* op;
    const char* label;
};

TEST_F(RuntimeTest, NonCriticalFailureAtEachOperationMarksFailedAndLogs) {
    const FailureCase cases[] = {
        {true, "init", "init"},
        {true, "before_start", "before_start"},
        {true, "start", "start"},
        {true, "after_start", "after_start"},
        {true, "before_shutdown", "before_shutdown"},
        {true, "shutdown", "shutdown"},
        {true, "after_shutdown", "after_shutdown"},
        {false, "init", "async_init"},
        {false, "start", "async_start"},
        {false, "after_shutdown", "async_after_shutdown"},
    };
    // Each case fails the non-critical M at one operation, with a healthy N after it in the list.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label));
        auto trace = std::make_shared<std::vector<std::string>>();
        std::string log;
        {
            AppRuntime rt(make_context(), slots({{c.sync, {"M", false, c.op}}, {true, {"N"}}}, trace));
            ASSERT_TRUE(run_ok(rt));
            auto states = rt.module_states();
            // The second member of a state is the failed flag: set for M, clear for N.
            EXPECT_TRUE(states[0].second);
            EXPECT_FALSE(states[1].second);
            // A later run skips the failed module everywhere.
            trace->clear();
            ASSERT_TRUE(run_ok(rt));
            // rfind with position 0 only matches at the start, so no entry may begin with "M.".
            for (const auto& t : *trace) EXPECT_NE(t.rfind("M.", 0), 0u) << t;
        }
        // The runtime's scope has ended, so the log is read after the runtime is gone.
        log = log_text();
        EXPECT_NE(log.find(std::string("module=M phase=") + c.label + " error=M broke in " + c.op), std::string::npos)
            << log;
        // Removing .zov gives the next case an empty log, so a match cannot come from an earlier
        // case.
        fs::remove_all(dir_ / ".zov");
    }
}

// A failed start leaves out the module's after_start, its per-module start hooks and its shutdown
// operations, but the run still ends with the Shutdown hook.
TEST_F(RuntimeTest, FailedStartSkipsAfterStartHooksAndShutdown) {
    auto trace = std::make_shared<std::vector<std::string>>();
    AppRuntime rt(make_context(), slots({{true, {"A", false, "start"}}}, trace));
    record_hooks(rt.context(), trace);
    ASSERT_TRUE(run_ok(rt));
    auto has = [&](const std::string& s) { return std::find(trace->begin(), trace->end(), s) != trace->end(); };
    EXPECT_TRUE(has("A.start"));
    EXPECT_FALSE(has("A.after_start"));
    EXPECT_FALSE(has("BeforeModulesStart(A,before_start)"));
    EXPECT_FALSE(has("A.before_shutdown"));
    EXPECT_TRUE(has("Shutdown"));
}

TEST_F(RuntimeTest, FailedInitIsNotStartedInTheSameRun) {
    auto trace = std::make_shared<std::vector<std::string>>();
    AppRuntime rt(make_context(), slots({{true, {"A", false, "init"}}}, trace));
    ASSERT_TRUE(run_ok(rt));
    // A is marked failed at init and skipped for the rest of the same run.
    EXPECT_EQ(*trace, std::vector<std::string>{"A.init"});
}

// B, not A, is the critical module. B's before_shutdown runs while A's never does, which shows
// that the shutdown pass starts from the end of the list.
TEST_F(RuntimeTest, CriticalFailureEndsTheRunAtOnce) {
    auto trace = std::make_shared<std::vector<std::string>>();
    AppRuntime rt(make_context(), slots({{true, {"A"}}, {true, {"B", true, "before_shutdown"}}}, trace));
    record_hooks(rt.context(), trace);
    auto r = run_ok(rt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "B broke in before_shutdown");
    EXPECT_EQ(trace->back(), "B.before_shutdown");  // A is never shut down, no later hook
    // Per this check, a critical failure ends the run but leaves the module's failed flag clear.
    EXPECT_FALSE(rt.module_states()[1].second);
}

// An empty application emits BeforeModulesShutdown twice. A failing handler is tolerated at the
// first emission (nth 1) but ends the run at the second (nth 2).
TEST_F(RuntimeTest, HandlerFailureIgnoredOnlyAtFirstBeforeModulesShutdown) {
    for (int nth : {1, 2}) {
        auto trace = std::make_shared<std::vector<std::string>>();
        AppRuntime rt(make_context(), {});
        record_hooks(rt.context(), trace, "BeforeModulesShutdown", nth);
        auto r = run_ok(rt);
        if (nth == 1) {
            EXPECT_TRUE(r);
            EXPECT_EQ(trace->back(), "Shutdown");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "Hook error: handler failed");
            EXPECT_EQ(trace->back(), "BeforeModulesShutdown");
        }
    }
}

TEST_F(RuntimeTest, FailingMainStillShutsDown) {
    auto trace = std::make_shared<std::vector<std::string>>();
    AppRuntime rt(make_context(), slots({{true, {"A"}}}, trace));
    // The failure of main is the run's result, yet every shutdown operation still runs, down to
    // A.after_shutdown.
    auto r = run_ok(rt, fail(Error::other("main failed")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "main failed");
    EXPECT_EQ(trace->back(), "A.after_shutdown");
}

TEST_F(RuntimeTest, BuiltinsRegisterOnceAcrossRuns) {
    auto trace = std::make_shared<std::vector<std::string>>();
    std::vector<ModuleSlot> mods;
    mods.push_back(ModuleSlot::make_sync(std::make_unique<LogAnalyticsModule>()));
    // The pointer is taken before mods is moved into the runtime. The cast relies on the slot just
    // pushed holding a LogAnalyticsModule.
    auto* analytics = static_cast<LogAnalyticsModule*>(mods.back().sync_module());
    mods.push_back(ModuleSlot::make_sync(std::make_unique<LifecycleObserver>()));
    AppRuntime rt(make_context(), std::move(mods));
    ASSERT_TRUE(run_ok(rt));
    uint64_t first = (**analytics->state()->read_safe("t")).total_events;
    record_hooks(rt.context(), trace);
    ASSERT_TRUE(run_ok(rt));
    // Two runs leave three Startup handlers, one each from the observer, analytics and this test,
    // so the built-ins register only on the first run.
    EXPECT_EQ(rt.context().hooks().handler_count(HookKind::Startup), 3u);  // observer, analytics, test
    uint64_t second = (**analytics->state()->read_safe("t")).total_events;
    // The second run counts each of its hooks exactly once.
    EXPECT_EQ(second - first, trace->size());
    EXPECT_TRUE(fs::exists(dir_ / ".zov" / "observability" / "lifecycle_analytics.json"));
}

// The summary names what was counted, keys in byte order, and leaves out
// kinds and phases never seen.
TEST_F(RuntimeTest, AnalyticsSummaryCountsByName) {
    auto trace = std::make_shared<std::vector<std::string>>();
    // The names test byte order: uppercase sorts before lowercase, and '1' before '9'. The keys
    // therefore come out as B, ZORV.LogAnalytics, a10, a9, b.
    std::vector<ModuleSlot> mods = slots({{true, {"b"}}, {false, {"B"}}, {true, {"a10"}}, {true, {"a9"}}}, trace);
    mods.push_back(ModuleSlot::make_sync(std::make_unique<LogAnalyticsModule>()));
    AppRuntime rt(make_context(), std::move(mods));
    ASSERT_TRUE(run_ok(rt));
    std::ifstream in(dir_ / ".zov" / "observability" / "lifecycle_analytics.json");
    auto summary = nlohmann::json::parse(in);
    // The handlers come with the analytics module's init, after every init
    // hook; last in the list, it is shut down first and writes the summary
    // before any shutdown hook. So: three start hooks for each module (the
    // async one too), and four more for the async one.
    std::vector<std::string> module_keys;
    for (auto& [k, v] : summary["per_module"].items()) module_keys.push_back(k);
    EXPECT_EQ(module_keys, (std::vector<std::string>{"B", "ZORV.LogAnalytics", "a10", "a9", "b"}));
    // 7 for B is the three start hooks of the sync pass plus the four async_ hooks of the second
    // pass.
    EXPECT_EQ(summary["per_module"]["B"], 7);
    EXPECT_EQ(summary["per_module"]["a10"], 3);
    EXPECT_EQ(summary["per_module"]["b"], 3);
    EXPECT_EQ(summary["per_module"]["ZORV.LogAnalytics"], 3);
    EXPECT_FALSE(summary["per_kind"].contains("Startup"));
    EXPECT_FALSE(summary["per_kind"].contains("Shutdown"));
    EXPECT_FALSE(summary["per_kind"].contains("ConfigReload"));
    EXPECT_FALSE(summary["per_phase"].contains("init"));
    EXPECT_EQ(summary["per_phase"]["async_init"], 1);
    EXPECT_EQ(summary["per_phase"]["start"], 5);  // four sync modules and the async one
    uint64_t total = 0;
    for (auto& [k, v] : summary["per_kind"].items()) total += v.get<uint64_t>();
    // The total must equal the sum over the kinds that were counted.
    EXPECT_EQ(summary["total_events"], total);
}

// Each operation suspends for a moment; notes when two overlap.
struct Overlap {
    // Number of operations that have entered and not yet finished.
    std::atomic<int> inside{0};
    // Set when an operation starts while another is still inside.
    std::atomic<bool> seen{false};
    // Completed operations, compared with the count expected from both runs.
    std::atomic<int> calls{0};
};

class SlowAsync final : public AsyncServiceModule {
public:
    SlowAsync(std::string name, std::shared_ptr<Overlap> o) : name_(std::move(name)), o_(std::move(o)) {}
    std::string_view name() const override { return name_; }
    bool is_critical() const override { return false; }
    int32_t priority() const override { return 0; }
    std::vector<std::string_view> dependencies() const override { return {}; }
    Async<Result<>> init(ServiceContext&) override { return op(); }
    Async<Result<>> before_start(ServiceContext&) override { return op(); }
    Async<Result<>> start(ServiceContext&) override { return op(); }
    Async<Result<>> after_start(ServiceContext&) override { return op(); }
    Async<Result<>> before_shutdown(ServiceContext&) override { return op(); }
    Async<Result<>> shutdown(ServiceContext&) override { return op(); }
    Async<Result<>> after_shutdown(ServiceContext&) override { return op(); }

private:
    // fetch_add returns the earlier count, so a non-zero value means another operation is running.
    // The 1 ms timer suspends the coroutine, giving the other run a chance to enter if the runtime
    // let it.
    Async<Result<>> op() {
        if (o_->inside.fetch_add(1) != 0) o_->seen = true;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        o_->inside.fetch_sub(1);
        o_->calls.fetch_add(1);
        co_return Result<>{};
    }
    std::string name_;
    std::shared_ptr<Overlap> o_;
};

// Copies of a runtime share the module list: two runs at once, on one
// io_context or on two threads, never interleave the operations that a
// module's turn awaits.
TEST_F(RuntimeTest, ConcurrentRunsTakeTurnsOnTheModuleList) {
    for (bool same_context : {true, false}) {
        SCOPED_TRACE(same_context ? "one io_context" : "two threads");
        auto overlap = std::make_shared<Overlap>();
        std::vector<ModuleSlot> mods;
        for (const char* n : {"A", "B"}) mods.push_back(ModuleSlot::make_async(std::make_unique<SlowAsync>(n, overlap)));
        AppRuntime rt(make_context(), std::move(mods));
        // The copy shares the module list with rt, so both runs drive the same two modules.
        const AppRuntime copy = rt;
        auto ok = [](ServiceContext&) -> Async<Result<>> { co_return Result<>{}; };
        std::vector<Result<>> results(2);
        if (same_context) {
            asio::io_context io;
            for (int i = 0; i < 2; ++i)
                asio::co_spawn(io, (i ? copy : rt).run(ok), [&results, i](std::exception_ptr, Result<> r) {
                    results[i] = std::move(r);
                });
            io.run();
        } else {
            // Each thread drives its own run_blocking, so the two runs can execute truly in
            // parallel.
            std::thread other([&] { results[1] = run_blocking(copy.run(ok)); });
            results[0] = run_blocking(rt.run(ok));
            other.join();
        }
        EXPECT_TRUE(results[0]);
        EXPECT_TRUE(results[1]);
        EXPECT_FALSE(overlap->seen.load());
        // 2 runs × 2 modules × 7 operations = 28 completed calls.
        EXPECT_EQ(overlap->calls.load(), 2 * 2 * 7);  // two runs, two modules, seven operations
    }
}

}  // namespace
