/*
 * Tests HookBus, which keeps handlers per hook kind and runs them on emission. The tests expect
 * handlers to run in registration order, only for the emitted kind, and to stop at the first one
 * that fails, whose error becomes the result. Ids may repeat. Handlers added during an emission
 * wait for the next one. Registration from one thread while others emit must not lose handlers,
 * and a moved bus keeps them. The name tables of hook kinds and module phases are checked against
 * their enum order.
 */
#include "hooks/hook_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zorv {
namespace {

// Handlers only pass the context on; an address that is never dereferenced
// stands in for it.
alignas(std::max_align_t) unsigned char context_storage[64];
// Hands out the same address on every call, so the event test can compare the context a handler
// saw with this one by address.
const ServiceContext& test_context() { return *reinterpret_cast<const ServiceContext*>(context_storage); }

// One registration to make: the kind it listens to, its id, and whether its handler returns a
// failure.
struct HandlerPlan {
    HookKind kind;
    std::string id;
    bool fails;
};

// One row of the emission table: the registrations, the kind emitted, the ids expected to run in
// order, and the id expected inside Error::hook when emission fails.
struct Case {
    const char* what;
    std::vector<HandlerPlan> handlers;
    HookKind emitted;
    std::vector<std::string> called;  // ids, in call order
    std::optional<std::string> error;  // the failing handler's message
};

// Each row gets a fresh bus, so rows cannot see each other's handlers. The "first fails" row
// proves that b never runs once a fails, even though b would fail too.
TEST(HookBus, EmissionTable) {
    const std::vector<Case> cases = {
        {"nothing registered", {}, HookKind::Startup, {}, std::nullopt},
        {"another kind only",
         {{HookKind::Shutdown, "a", true}},
         HookKind::Startup, {}, std::nullopt},
        {"registration order",
         {{HookKind::Startup, "a", false}, {HookKind::Shutdown, "x", false}, {HookKind::Startup, "b", false},
          {HookKind::Startup, "c", false}},
         HookKind::Startup, {"a", "b", "c"}, std::nullopt},
        {"same id twice, both called",
         {{HookKind::ConfigReload, "dup", false}, {HookKind::ConfigReload, "dup", false}},
         HookKind::ConfigReload, {"dup", "dup"}, std::nullopt},
        {"second of three fails",
         {{HookKind::AfterModulesStart, "a", false}, {HookKind::AfterModulesStart, "b", true},
          {HookKind::AfterModulesStart, "c", false}},
         HookKind::AfterModulesStart, {"a", "b"}, "b"},
        {"first fails",
         {{HookKind::Shutdown, "a", true}, {HookKind::Shutdown, "b", true}},
         HookKind::Shutdown, {"a"}, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HookBus bus;
        std::vector<std::string> called;
        for (const HandlerPlan& s : c.handlers) {
            // The plan is captured by value so each handler carries its own id and fail flag,
            // while `called` is shared by reference and lives through the emission.
            bus.register_handler(s.kind, s.id, [&called, s](const ServiceContext&, const HookEvent&) -> Result<> {
                called.push_back(s.id);
                if (s.fails) return fail(Error::hook(s.id));
                return {};
            });
        }
        Result<> r = bus.emit(c.emitted, test_context());
        EXPECT_EQ(called, c.called);
        if (c.error) {
            // ASSERT stops the row before r.error() could be read from a successful result.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), Error::hook(*c.error));
        } else {
            EXPECT_TRUE(r);
        }
    }
}

TEST(HookBus, IdsKeptPerKindInOrder) {
    HookBus bus;
    auto ok = [](const ServiceContext&, const HookEvent&) -> Result<> { return {}; };
    bus.register_handler(HookKind::Startup, "zov.lifecycle.startup", ok);
    bus.register_handler(HookKind::Shutdown, "zov.lifecycle.shutdown", ok);
    bus.register_handler(HookKind::Startup, "zov.analytics.Startup", ok);
    bus.register_handler(HookKind::Startup, "zov.lifecycle.startup", ok);
    // Ids are listed per kind in registration order, and the repeated id is kept. Registering
    // under Shutdown does not show up under Startup.
    EXPECT_EQ(bus.handler_ids(HookKind::Startup),
              (std::vector<std::string>{"zov.lifecycle.startup", "zov.analytics.Startup", "zov.lifecycle.startup"}));
    EXPECT_EQ(bus.handler_count(HookKind::Shutdown), 1u);
    // A kind with no registrations reports a count of zero and an empty id list rather than
    // failing.
    EXPECT_EQ(bus.handler_count(HookKind::ConfigReload), 0u);
    EXPECT_TRUE(bus.handler_ids(HookKind::ConfigReload).empty());
}

TEST(HookBus, EventCarriesModuleAndPhaseOfPerModuleHooksOnly) {
    HookBus bus;
    std::vector<HookEvent> seen;
    const ServiceContext* seen_context = nullptr;
    // Two handlers of the same kind, so each emission adds two events: emit_with gives seen[0] and
    // seen[1], and the plain emit gives seen[2] and seen[3].
    for (int i = 0; i < 2; ++i) {
        bus.register_handler(HookKind::BeforeModulesStart, "h",
                             [&](const ServiceContext& ctx, const HookEvent& e) -> Result<> {
                                 seen.push_back(e);
                                 seen_context = &ctx;
                                 return {};
                             });
    }
    std::string name = "db";
    ASSERT_TRUE(bus.emit_with(HookKind::BeforeModulesStart, test_context(), name, ModulePhase::AsyncStart));
    name = "changed";  // the event holds its own copy
    ASSERT_TRUE(bus.emit(HookKind::BeforeModulesStart, test_context()));

    // 2 handlers times 2 emissions gives 4 events.
    ASSERT_EQ(seen.size(), 4u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(seen[i].kind, HookKind::BeforeModulesStart);
        EXPECT_EQ(seen[i].module, "db");
        EXPECT_EQ(seen[i].phase, ModulePhase::AsyncStart);
        // A plain emit leaves module and phase empty, even for a per-module kind.
        EXPECT_FALSE(seen[2 + i].module);
        EXPECT_FALSE(seen[2 + i].phase);
    }
    EXPECT_EQ(seen_context, &test_context());
}

// The registrar adds a handler each time it runs. After the first emission the bus holds registrar
// and one late. The second emission runs registrar, which adds another late, and the first late,
// so late_calls is 1 and the count is 3.
TEST(HookBus, HandlerRegisteringDuringEmissionDoesNotDeadlock) {
    HookBus bus;
    int late_calls = 0;
    bus.register_handler(HookKind::Startup, "registrar", [&](const ServiceContext&, const HookEvent&) -> Result<> {
        bus.register_handler(HookKind::Startup, "late", [&](const ServiceContext&, const HookEvent&) -> Result<> {
            ++late_calls;
            return {};
        });
        return {};
    });
    ASSERT_TRUE(bus.emit(HookKind::Startup, test_context()));
    EXPECT_EQ(late_calls, 0);  // the emission keeps the list it started with
    ASSERT_TRUE(bus.emit(HookKind::Startup, test_context()));
    EXPECT_EQ(late_calls, 1);
    EXPECT_EQ(bus.handler_count(HookKind::Startup), 3u);
}

// Three threads emit without pause while this thread registers 500 handlers. Every emission must
// succeed, whatever the handler list holds at that moment.
TEST(HookBus, RegistrationWhileOtherThreadsEmit) {
    HookBus bus;
    std::atomic<long> calls{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> emitters;
    for (int t = 0; t < 3; ++t) {
        emitters.emplace_back([&] {
            while (!stop.load()) EXPECT_TRUE(bus.emit(HookKind::AfterModulesInit, test_context()));
        });
    }
    for (int i = 0; i < 500; ++i) {
        bus.register_handler(HookKind::AfterModulesInit, "h" + std::to_string(i),
                             [&](const ServiceContext&, const HookEvent&) -> Result<> {
                                 calls.fetch_add(1, std::memory_order_relaxed);
                                 return {};
                             });
    }
    stop = true;
    for (auto& t : emitters) t.join();
    EXPECT_EQ(bus.handler_count(HookKind::AfterModulesInit), 500u);
    // Calls made during the concurrent phase vary, so only the difference across one final
    // emission is checked: each of the 500 handlers runs exactly once.
    long before = calls.load();
    ASSERT_TRUE(bus.emit(HookKind::AfterModulesInit, test_context()));
    EXPECT_EQ(calls.load() - before, 500);
}

TEST(HookBus, MovedBusKeepsItsHandlers) {
    HookBus a;
    a.register_handler(HookKind::Startup, "x", [](const ServiceContext&, const HookEvent&) -> Result<> { return {}; });
    // The handlers registered on `a` must be reachable through `b` after move construction.
    HookBus b(std::move(a));
    EXPECT_EQ(b.handler_ids(HookKind::Startup), std::vector<std::string>{"x"});
}

TEST(HookNames, KindsAndPhases) {
    const std::vector<std::string_view> kinds = {
        "Startup", "Shutdown", "BeforeModulesInit", "AfterModulesInit", "BeforeModulesStart",
        "AfterModulesStart", "BeforeModulesShutdown", "AfterModulesShutdown", "ConfigReload"};
    // Both tables are indexed by enum value, so a size mismatch would make every later comparison
    // misleading; ASSERT stops the test first.
    ASSERT_EQ(kinds.size(), kHookKindCount);
    for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(hook_kind_name(static_cast<HookKind>(i)), kinds[i]);

    const std::vector<std::pair<std::string_view, std::string_view>> phases = {
        {"Init", "init"},
        {"BeforeStart", "before_start"},
        {"Start", "start"},
        {"AfterStart", "after_start"},
        {"BeforeShutdown", "before_shutdown"},
        {"Shutdown", "shutdown"},
        {"AfterShutdown", "after_shutdown"},
        {"AsyncInit", "async_init"},
        {"AsyncBeforeStart", "async_before_start"},
        {"AsyncStart", "async_start"},
        {"AsyncAfterStart", "async_after_start"},
        {"AsyncBeforeShutdown", "async_before_shutdown"},
        {"AsyncShutdown", "async_shutdown"},
        {"AsyncAfterShutdown", "async_after_shutdown"},
    };
    ASSERT_EQ(phases.size(), kModulePhaseCount);
    for (size_t i = 0; i < phases.size(); ++i) {
        EXPECT_EQ(module_phase_name(static_cast<ModulePhase>(i)), phases[i].first);
        // A phase has two spellings: the name matches the enumerator, and the label is its
        // lower-case, underscore-separated form.
        EXPECT_EQ(module_phase_label(static_cast<ModulePhase>(i)), phases[i].second);
    }
}

}  // namespace
}  // namespace zorv
