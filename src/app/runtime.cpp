/*
 * Drives one application lifecycle through a fixed table of stages: hook emissions, reading the
 * start list, module stages, the main operation and the shutdown stages. Each run works on its own
 * copy of the context and shares the module list, under an async reader-writer lock, with every
 * other run of the runtime. A module's lifecycle operations run while the write lock is held; its
 * hook announcements and failure handling come after that guard is released. A non-critical
 * module's failure marks its slot failed, which later stages and later runs skip; a critical
 * module's failure, a lock error or any hook failure but one ends the run.
 */
#include "app/runtime.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace zorv {
namespace {

using SyncOp = Result<> (ServiceModule::*)(ServiceContext&);
using AsyncOp = Async<Result<>> (AsyncServiceModule::*)(ServiceContext&);

// One lifecycle operation and the label that names it in a failure line.
struct Operation {
    // Each table below sets exactly one pointer; run_ops calls sync in a sync stage and async
    // otherwise, each only on a slot of that kind.
    SyncOp sync = nullptr;
    AsyncOp async = nullptr;
    const char* label;
};

// Which modules a stage visits, in which order.
enum class Walk {
    StartList,  // every module healthy when the run began, first to last
    Forward,    // every module healthy now, first to last
    Backward,   // every module healthy now, last to first
};

// A stage over the modules: the operations of one kind of module, then (or,
// for init, before them) the module's hooks with one phase per operation.
struct ModuleStage {
    Walk walk;
    bool sync;  // whose operations run; over the start list the other kind is only announced
    std::span<const Operation> ops;
    HookKind hook;
    std::span<const ModulePhase> phases;
    // Set only for init, whose phases are announced before the operation; every other stage
    // announces only after all of the module's operations succeed.
    bool announce_first = false;
};

constexpr Operation kInitOps[]{{&ServiceModule::init, nullptr, "init"}};
constexpr Operation kSyncStartOps[]{{&ServiceModule::before_start, nullptr, "before_start"},
                                    {&ServiceModule::start, nullptr, "start"},
                                    {&ServiceModule::after_start, nullptr, "after_start"}};
constexpr Operation kAsyncStartOps[]{{nullptr, &AsyncServiceModule::init, "async_init"},
                                     {nullptr, &AsyncServiceModule::before_start, "async_before_start"},
                                     {nullptr, &AsyncServiceModule::start, "async_start"},
                                     {nullptr, &AsyncServiceModule::after_start, "async_after_start"}};
constexpr Operation kSyncShutdownOps[]{{&ServiceModule::before_shutdown, nullptr, "before_shutdown"},
                                       {&ServiceModule::shutdown, nullptr, "shutdown"},
                                       {&ServiceModule::after_shutdown, nullptr, "after_shutdown"}};
constexpr Operation kAsyncShutdownOps[]{
    {nullptr, &AsyncServiceModule::before_shutdown, "async_before_shutdown"},
    {nullptr, &AsyncServiceModule::shutdown, "async_shutdown"},
    {nullptr, &AsyncServiceModule::after_shutdown, "async_after_shutdown"}};

constexpr ModulePhase kInitPhases[]{ModulePhase::Init};
constexpr ModulePhase kSyncStartPhases[]{ModulePhase::BeforeStart, ModulePhase::Start, ModulePhase::AfterStart};
constexpr ModulePhase kAsyncStartPhases[]{ModulePhase::AsyncInit, ModulePhase::AsyncBeforeStart,
                                          ModulePhase::AsyncStart, ModulePhase::AsyncAfterStart};
constexpr ModulePhase kSyncShutdownPhases[]{ModulePhase::BeforeShutdown, ModulePhase::Shutdown,
                                            ModulePhase::AfterShutdown};
constexpr ModulePhase kAsyncShutdownPhases[]{ModulePhase::AsyncBeforeShutdown, ModulePhase::AsyncShutdown,
                                             ModulePhase::AsyncAfterShutdown};

// For an async module on the start list the Init phase is announced but nothing is called, since
// this stage runs sync operations only.
constexpr ModuleStage kInit{Walk::StartList, true, kInitOps, HookKind::BeforeModulesInit, kInitPhases, true};
constexpr ModuleStage kSyncStart{Walk::StartList, true, kSyncStartOps, HookKind::BeforeModulesStart,
                                 kSyncStartPhases};
// Walks the current list, not the start list, visiting async modules that are not marked failed
// when their turn comes.
constexpr ModuleStage kAsyncStart{Walk::Forward, false, kAsyncStartOps, HookKind::BeforeModulesStart,
                                  kAsyncStartPhases};
// Shutdown goes last to first and skips modules marked failed, including one whose start failed
// earlier in this run.
constexpr ModuleStage kSyncShutdown{Walk::Backward, true, kSyncShutdownOps, HookKind::BeforeModulesShutdown,
                                    kSyncShutdownPhases};
constexpr ModuleStage kAsyncShutdown{Walk::Backward, false, kAsyncShutdownOps, HookKind::BeforeModulesShutdown,
                                     kAsyncShutdownPhases};

// One step of the road.
struct Stage {
    enum Kind { Emit, EmitIgnoringFailure, TakeStartList, Modules, Main };
    Kind kind;
    HookKind hook = HookKind::Startup;
    const ModuleStage* modules = nullptr;
};

constexpr Stage emit(HookKind k) { return {Stage::Emit, k}; }
constexpr Stage modules(const ModuleStage& m) { return {Stage::Modules, HookKind::Startup, &m}; }

// The road of one run. Any failure ends it, except where said otherwise.
constexpr Stage kRoad[]{
    // Sync modules all start, and AfterModulesStart is emitted, before any async module starts; it
    // is emitted again after them, and shutdown handles sync modules first as well. A failed main
    // and a failing first BeforeModulesShutdown still reach sync shutdown; the second
    // BeforeModulesShutdown does end the run on failure.
    emit(HookKind::Startup),
    emit(HookKind::BeforeModulesInit),
    {Stage::TakeStartList},
    modules(kInit),
    emit(HookKind::AfterModulesInit),
    emit(HookKind::BeforeModulesStart),
    modules(kSyncStart),
    emit(HookKind::AfterModulesStart),
    modules(kAsyncStart),
    emit(HookKind::AfterModulesStart),
    {Stage::Main},
    {Stage::EmitIgnoringFailure, HookKind::BeforeModulesShutdown},
    modules(kSyncShutdown),
    emit(HookKind::AfterModulesShutdown),
    emit(HookKind::BeforeModulesShutdown),
    modules(kAsyncShutdown),
    emit(HookKind::AfterModulesShutdown),
    emit(HookKind::Shutdown),
};

// The name is copied because the read guard is released before any stage reads it; an unhealthy
// entry keeps an empty name and is skipped unread.
struct StartEntry {
    size_t index;
    bool healthy;
    std::string name;
    bool critical;
};

// A module's turn in a stage.
struct Turn {
    size_t index;
    std::string_view name;
    bool critical;
};

// A null label means the module lock could not be taken; module_turn then fails whatever the
// module's criticality.
struct OpFailure {
    const char* label;
    Error error;
};

constexpr std::string_view kLockContext = "module list";

// One run over a copy of the context.
class Run {
public:
    Run(ServiceContext context, std::shared_ptr<AppRuntime::Modules> modules)
        : ctx_(std::move(context)), modules_(std::move(modules)) {}

    // The first stage error is returned at once and every later stage, shutdown included, is
    // skipped; only when all succeed is main's stored result returned, so a failed main surfaces
    // after shutdown has run.
    Async<Result<>> go(const AppRuntime::Main& main) {
        for (const Stage& stage : kRoad) {
            Result<> r = co_await step(stage, main);
            ZORV_CO_TRY(std::move(r));
        }
        co_return std::move(main_result_);
    }

private:
    Async<Result<>> step(const Stage& stage, const AppRuntime::Main& main) {
        switch (stage.kind) {
        case Stage::Emit:
            co_return ctx_.hooks().emit(stage.hook, ctx_);
        case Stage::EmitIgnoringFailure:
            (void)ctx_.hooks().emit(stage.hook, ctx_);
            co_return Result<>{};
        case Stage::TakeStartList:
            co_return co_await take_start_list();
        case Stage::Modules:
            co_return co_await module_stage(*stage.modules);
        case Stage::Main:
            main_result_ = co_await main(ctx_);
            co_return Result<>{};
        }
        co_return Result<>{};
    }

    // The lock taken without a suspension when it is free.
    Async<std::expected<AppRuntime::Modules::ReadGuard, LockError>> read_modules() {
        // A poisoned lock is reported at once; only another kind of failure to take it leads to
        // the awaited read.
        auto g = modules_->try_read(kLockContext);
        if (g || g.error().poisoned) co_return g;
        co_return co_await modules_->read(kLockContext);
    }
    Async<std::expected<AppRuntime::Modules::WriteGuard, LockError>> write_modules() {
        auto g = modules_->try_write(kLockContext);
        if (g || g.error().poisoned) co_return g;
        co_return co_await modules_->write(kLockContext);
    }

    // The module count and the start list, both read once per run.
    Async<Result<>> take_start_list() {
        auto slots = co_await read_modules();
        if (!slots) co_return fail(slots.error().to_error());
        // count_ bounds the forward and backward walks for the rest of the run; those walks check
        // each index against the list's current size.
        count_ = (*slots)->size();
        start_.clear();
        start_.reserve(count_);
        for (size_t i = 0; i < count_; ++i) {
            const ModuleSlot& s = (**slots)[i];
            if (s.failed) start_.push_back({i, false, {}, false});
            else start_.push_back({i, true, std::string(s.name()), s.is_critical()});
        }
        co_return Result<>{};
    }

    Async<Result<>> module_stage(const ModuleStage& stage) {
        if (stage.walk == Walk::StartList) {
            for (const StartEntry& e : start_) {
                if (!e.healthy) continue;
                Result<bool> failed_since = co_await failed_now(e.index);
                ZORV_CO_TRY(failed_since);
                // A module whose init failed in this run is not started.
                if (*failed_since) continue;
                Result<> r = co_await module_turn(stage, Turn{e.index, e.name, e.critical});
                ZORV_CO_TRY(std::move(r));
            }
            co_return Result<>{};
        }
        for (size_t n = 0; n < count_; ++n) {
            // With count_ 3, Forward visits 0, 1, 2 and Backward visits 2, 1, 0.
            size_t i = stage.walk == Walk::Forward ? n : count_ - 1 - n;
            auto healthy = co_await healthy_of_kind(i, stage.sync);
            if (!healthy) co_return fail(healthy.error());
            if (!*healthy) continue;
            Result<> r = co_await module_turn(stage, Turn{i, (*healthy)->first, (*healthy)->second});
            ZORV_CO_TRY(std::move(r));
        }
        co_return Result<>{};
    }

    Async<Result<>> module_turn(const ModuleStage& stage, Turn turn) {
        // An announcement failure ends the run even for a non-critical module; it never goes
        // through handle_failure.
        if (stage.announce_first) ZORV_CO_TRY(announce(stage, turn.name));
        std::optional<OpFailure> failure = co_await run_ops(stage, turn.index);
        if (failure) {
            if (failure->label == nullptr) co_return fail(std::move(failure->error));  // the lock
            // A module whose operation failed is not announced afterwards, critical or not.
            co_return co_await handle_failure(turn, *failure);
        }
        if (!stage.announce_first) ZORV_CO_TRY(announce(stage, turn.name));
        co_return Result<>{};
    }

    Result<> announce(const ModuleStage& stage, std::string_view module) {
        // Phases go out in order, e.g. BeforeStart, Start, AfterStart, each with the module's
        // name; the first failing emission stops the rest.
        for (ModulePhase p : stage.phases) ZORV_TRY(ctx_.hooks().emit_with(stage.hook, ctx_, module, p));
        return {};
    }

    // The stage's operations under the write lock, kept across awaited ones.
    Async<std::optional<OpFailure>> run_ops(const ModuleStage& stage, size_t index) {
        // The guard is held until this coroutine returns, across awaited async operations too, so
        // announce runs without it.
        auto slots = co_await write_modules();
        if (!slots) co_return OpFailure{nullptr, slots.error().to_error()};
        // An index past the current end counts as success and runs nothing.
        if (index >= (*slots)->size()) co_return std::nullopt;
        ModuleSlot& slot = (**slots)[index];
        if (stage.sync) {
            // Operations run in table order and stop at the first failure, so a failing start
            // means after_start is never called; a slot of the other kind runs nothing.
            if (ServiceModule* m = slot.sync_module())
                for (const Operation& op : stage.ops)
                    if (Result<> r = (m->*op.sync)(ctx_); !r) co_return OpFailure{op.label, std::move(r.error())};
        } else if (AsyncServiceModule* m = slot.async_module()) {
            for (const Operation& op : stage.ops) {
                Result<> r = co_await (m->*op.async)(ctx_);
                if (!r) co_return OpFailure{op.label, std::move(r.error())};
            }
        }
        co_return std::nullopt;
    }

    // Logs the failure; a critical module's error ends the run, another
    // module is marked failed.
    Async<Result<>> handle_failure(const Turn& turn, OpFailure& f) {
        ctx_.logger().log(LogLevel::Error, "ZORV.Runtime", "module={} phase={} error={}", turn.name, f.label,
                          f.error.display());
        if (turn.critical) co_return fail(std::move(f.error));
        auto slots = co_await write_modules();
        if (!slots) co_return fail(slots.error().to_error());
        // The flag lives on the shared slot, so later stages of this run and later runs skip the
        // module.
        if (turn.index < (*slots)->size()) (**slots)[turn.index].failed = true;
        co_return Result<>{};
    }

    Async<Result<bool>> failed_now(size_t index) {
        auto slots = co_await read_modules();
        if (!slots) co_return fail(slots.error().to_error());
        co_return index < (*slots)->size() && (**slots)[index].failed;
    }

    // Name and critical flag of a slot that is healthy and of the wanted kind.
    Async<Result<std::optional<std::pair<std::string, bool>>>> healthy_of_kind(size_t index, bool want_sync) {
        auto slots = co_await read_modules();
        if (!slots) co_return fail(slots.error().to_error());
        if (index >= (*slots)->size()) co_return std::nullopt;
        const ModuleSlot& slot = (**slots)[index];
        // A failed slot and one of the other kind both give an empty optional, so the walk skips
        // them alike.
        if (slot.failed || slot.is_sync() != want_sync) co_return std::nullopt;
        co_return std::pair{std::string(slot.name()), slot.is_critical()};
    }

    ServiceContext ctx_;
    std::shared_ptr<AppRuntime::Modules> modules_;
    size_t count_ = 0;
    std::vector<StartEntry> start_;
    Result<> main_result_;
};

}  // namespace

// Slots are kept in the order given; nothing here sorts them.
AppRuntime::AppRuntime(ServiceContext context, std::vector<ModuleSlot> slots)
    : context_(std::move(context)), modules_(std::make_shared<Modules>(std::move(slots))) {}

Async<Result<>> AppRuntime::run(Main main) const {
    // run and main both live in this coroutine's frame, so go's reference to main stays valid
    // across its suspensions.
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
        // Only the error's number is kept, under the generic category.
        return std::unexpected(std::error_code(e.code().value(), std::generic_category()));
    }
    // The services the timer brought up stay with io after the timer is destroyed.
    return run_blocking(*io, run([](ServiceContext&) -> Async<Result<>> { co_return Result<>{}; }));
}

std::vector<std::pair<std::string, bool>> AppRuntime::module_states() const {
    std::vector<std::pair<std::string, bool>> out;
    auto slots = modules_->blocking_read("module list");
    // Any lock error, not only poisoning, gives the empty list.
    if (!slots) return out;
    for (const ModuleSlot& s : **slots) out.emplace_back(std::string(s.name()), s.failed);
    return out;
}

}  // namespace zorv
