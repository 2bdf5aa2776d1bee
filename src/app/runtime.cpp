#include "app/runtime.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace zorv {
namespace {

struct StartEntry {
    size_t index;
    bool healthy;
    std::string name;
    bool critical;
};

using SyncOp = Result<> (ServiceModule::*)(ServiceContext&);
using AsyncOp = Async<Result<>> (AsyncServiceModule::*)(ServiceContext&);

struct SyncStep {
    SyncOp op;
    const char* label;
};
struct AsyncStep {
    AsyncOp op;
    const char* label;
};

constexpr std::array<SyncStep, 3> kSyncStart{{{&ServiceModule::before_start, "before_start"},
                                              {&ServiceModule::start, "start"},
                                              {&ServiceModule::after_start, "after_start"}}};
constexpr std::array<SyncStep, 3> kSyncShutdown{{{&ServiceModule::before_shutdown, "before_shutdown"},
                                                 {&ServiceModule::shutdown, "shutdown"},
                                                 {&ServiceModule::after_shutdown, "after_shutdown"}}};
constexpr std::array<AsyncStep, 4> kAsyncStart{{{&AsyncServiceModule::init, "async_init"},
                                               {&AsyncServiceModule::before_start, "async_before_start"},
                                               {&AsyncServiceModule::start, "async_start"},
                                               {&AsyncServiceModule::after_start, "async_after_start"}}};
constexpr std::array<AsyncStep, 3> kAsyncShutdown{
    {{&AsyncServiceModule::before_shutdown, "async_before_shutdown"},
     {&AsyncServiceModule::shutdown, "async_shutdown"},
     {&AsyncServiceModule::after_shutdown, "async_after_shutdown"}}};

constexpr std::array kSyncStartPhases{ModulePhase::BeforeStart, ModulePhase::Start, ModulePhase::AfterStart};
constexpr std::array kAsyncStartPhases{ModulePhase::AsyncInit, ModulePhase::AsyncBeforeStart,
                                       ModulePhase::AsyncStart, ModulePhase::AsyncAfterStart};
constexpr std::array kSyncShutdownPhases{ModulePhase::BeforeShutdown, ModulePhase::Shutdown,
                                         ModulePhase::AfterShutdown};
constexpr std::array kAsyncShutdownPhases{ModulePhase::AsyncBeforeShutdown, ModulePhase::AsyncShutdown,
                                          ModulePhase::AsyncAfterShutdown};

// A failed step: which label, and the error.
struct StepFailure {
    const char* label;
    Error error;
};

// One run over a copy of the context.
class Run {
public:
    Run(ServiceContext context, std::shared_ptr<AppRuntime::Modules> modules)
        : ctx_(std::move(context)), modules_(std::move(modules)) {}

    Async<Result<>> go(const AppRuntime::Main& main);

private:
    Result<> emit(HookKind kind) { return ctx_.hooks().emit(kind, ctx_); }

    template <size_t N>
    Result<> emit_phases(HookKind kind, std::string_view module, const std::array<ModulePhase, N>& phases) {
        for (ModulePhase p : phases)
            if (auto r = ctx_.hooks().emit_with(kind, ctx_, module, p); !r) return r;
        return {};
    }

    // Logs the failure; a critical module's error ends the run.
    Result<> handle_failure(size_t index, std::string_view name, bool critical, const StepFailure& f) {
        ctx_.logger().log(LogLevel::Error, "ZORV.Runtime", "module={} phase={} error={}", name, f.label,
                          f.error.display());
        if (critical) return fail(f.error);
        std::unique_lock lock(modules_->lock);
        if (index < modules_->slots.size()) modules_->slots[index].failed = true;
        return {};
    }

    // Name and critical flag of a healthy slot of the wanted kind.
    std::optional<std::pair<std::string, bool>> healthy(size_t index, bool want_sync) const {
        std::shared_lock lock(modules_->lock);
        if (index >= modules_->slots.size()) return std::nullopt;
        const ModuleSlot& slot = modules_->slots[index];
        if (slot.failed || slot.is_sync() != want_sync) return std::nullopt;
        return std::pair{std::string(slot.name()), slot.is_critical()};
    }

    template <size_t N>
    std::optional<StepFailure> run_sync(size_t index, const std::array<SyncStep, N>& steps) {
        std::unique_lock lock(modules_->lock);
        if (index >= modules_->slots.size()) return std::nullopt;
        ServiceModule* m = modules_->slots[index].sync_module();
        if (!m) return std::nullopt;
        for (const SyncStep& s : steps)
            if (auto r = (m->*s.op)(ctx_); !r) return StepFailure{s.label, std::move(r.error())};
        return std::nullopt;
    }

    template <size_t N>
    Async<std::optional<StepFailure>> run_async(size_t index, const std::array<AsyncStep, N>& steps) {
        std::unique_lock lock(modules_->lock);
        if (index >= modules_->slots.size()) co_return std::nullopt;
        AsyncServiceModule* m = modules_->slots[index].async_module();
        if (!m) co_return std::nullopt;
        for (const AsyncStep& s : steps) {
            Result<> r = co_await (m->*s.op)(ctx_);
            if (!r) co_return StepFailure{s.label, std::move(r.error())};
        }
        co_return std::nullopt;
    }

    ServiceContext ctx_;
    std::shared_ptr<AppRuntime::Modules> modules_;
};

#define ZORV_TRY(expr)                         \
    do {                                       \
        if (auto r_ = (expr); !r_) co_return r_; \
    } while (0)

Async<Result<>> Run::go(const AppRuntime::Main& main) {
    ZORV_TRY(emit(HookKind::Startup));
    ZORV_TRY(emit(HookKind::BeforeModulesInit));

    size_t count;
    std::vector<StartEntry> start;
    {
        std::shared_lock lock(modules_->lock);
        count = modules_->slots.size();
        start.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const ModuleSlot& s = modules_->slots[i];
            if (s.failed) start.push_back({i, false, {}, false});
            else start.push_back({i, true, std::string(s.name()), s.is_critical()});
        }
    }

    // Init stage (synchronous modules only; every healthy module gets the hook).
    for (const StartEntry& e : start) {
        if (!e.healthy) continue;
        ZORV_TRY(ctx_.hooks().emit_with(HookKind::BeforeModulesInit, ctx_, e.name, ModulePhase::Init));
        std::optional<StepFailure> failure;
        {
            std::unique_lock lock(modules_->lock);
            if (e.index < modules_->slots.size())
                if (ServiceModule* m = modules_->slots[e.index].sync_module())
                    if (auto r = m->init(ctx_); !r) failure = StepFailure{"init", std::move(r.error())};
        }
        if (failure) ZORV_TRY(handle_failure(e.index, e.name, e.critical, *failure));
    }
    ZORV_TRY(emit(HookKind::AfterModulesInit));
    ZORV_TRY(emit(HookKind::BeforeModulesStart));

    // Synchronous start stage. A module whose init failed in this run is not
    // started.
    for (const StartEntry& e : start) {
        if (!e.healthy) continue;
        {
            std::shared_lock lock(modules_->lock);
            if (e.index < modules_->slots.size() && modules_->slots[e.index].failed) continue;
        }
        if (auto failure = run_sync(e.index, kSyncStart)) {
            ZORV_TRY(handle_failure(e.index, e.name, e.critical, *failure));
            continue;
        }
        ZORV_TRY(emit_phases(HookKind::BeforeModulesStart, e.name, kSyncStartPhases));
    }
    ZORV_TRY(emit(HookKind::AfterModulesStart));

    // Asynchronous start stage.
    for (size_t i = 0; i < count; ++i) {
        auto mod = healthy(i, false);
        if (!mod) continue;
        if (auto failure = co_await run_async(i, kAsyncStart)) {
            ZORV_TRY(handle_failure(i, mod->first, mod->second, *failure));
            continue;
        }
        ZORV_TRY(emit_phases(HookKind::BeforeModulesStart, mod->first, kAsyncStartPhases));
    }
    ZORV_TRY(emit(HookKind::AfterModulesStart));

    Result<> main_result = co_await main(ctx_);

    (void)emit(HookKind::BeforeModulesShutdown);  // a handler failure here is ignored

    for (size_t i = count; i-- > 0;) {
        auto mod = healthy(i, true);
        if (!mod) continue;
        if (auto failure = run_sync(i, kSyncShutdown)) {
            ZORV_TRY(handle_failure(i, mod->first, mod->second, *failure));
            continue;
        }
        ZORV_TRY(emit_phases(HookKind::BeforeModulesShutdown, mod->first, kSyncShutdownPhases));
    }
    ZORV_TRY(emit(HookKind::AfterModulesShutdown));
    ZORV_TRY(emit(HookKind::BeforeModulesShutdown));

    for (size_t i = count; i-- > 0;) {
        auto mod = healthy(i, false);
        if (!mod) continue;
        if (auto failure = co_await run_async(i, kAsyncShutdown)) {
            ZORV_TRY(handle_failure(i, mod->first, mod->second, *failure));
            continue;
        }
        ZORV_TRY(emit_phases(HookKind::BeforeModulesShutdown, mod->first, kAsyncShutdownPhases));
    }
    ZORV_TRY(emit(HookKind::AfterModulesShutdown));
    ZORV_TRY(emit(HookKind::Shutdown));
    co_return main_result;
}

}  // namespace

AppRuntime::AppRuntime(ServiceContext context, std::vector<ModuleSlot> slots)
    : context_(std::move(context)), modules_(std::make_shared<Modules>()) {
    modules_->slots = std::move(slots);
}

Async<Result<>> AppRuntime::run(Main main) const {
    Run run(context_, modules_);
    co_return co_await run.go(main);
}

std::expected<Result<>, std::error_code> AppRuntime::run_to_completion() const {
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
        // A timer starts the reactor (epoll, its wake-up descriptor, the
        // timer descriptor), so a process out of descriptors fails here,
        // before the first hook.
        asio::steady_timer start_services(*io);
    } catch (const boost::system::system_error& e) {
        return std::unexpected(std::error_code(e.code().value(), std::generic_category()));
    }
    Result<> r = run_blocking(*io, run([](ServiceContext&) -> Async<Result<>> { co_return Result<>{}; }));
    // A caller that reads the log right after a run finds the run in it.
    context_.logger().flush();
    return r;
}

std::vector<std::pair<std::string, bool>> AppRuntime::module_states() const {
    std::shared_lock lock(modules_->lock);
    std::vector<std::pair<std::string, bool>> out;
    for (const ModuleSlot& s : modules_->slots) out.emplace_back(std::string(s.name()), s.failed);
    return out;
}

}  // namespace zorv
