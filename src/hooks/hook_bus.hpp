// The hook bus: handlers registered per hook kind and called, in registration
// order, for every emission of that kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_count.hpp"
#include "core/error.hpp"

namespace zorv {

class ServiceContext;

// Numbers are part of the Python surface.
enum class HookKind : uint8_t {
    Startup,
    Shutdown,
    BeforeModulesInit,
    AfterModulesInit,
    BeforeModulesStart,
    AfterModulesStart,
    BeforeModulesShutdown,
    AfterModulesShutdown,
    ConfigReload,
};
inline constexpr size_t kHookKindCount = 9;
static_assert(enumerator_count_is<HookKind, kHookKindCount>, "kHookKindCount must count the HookKind variants");

enum class ModulePhase : uint8_t {
    Init,
    BeforeStart,
    Start,
    AfterStart,
    BeforeShutdown,
    Shutdown,
    AfterShutdown,
    AsyncInit,
    AsyncBeforeStart,
    AsyncStart,
    AsyncAfterStart,
    AsyncBeforeShutdown,
    AsyncShutdown,
    AsyncAfterShutdown,
};
inline constexpr size_t kModulePhaseCount = 14;
static_assert(enumerator_count_is<ModulePhase, kModulePhaseCount>,
              "kModulePhaseCount must count the ModulePhase variants");

// "BeforeModulesInit": the kind's name as spelled.
std::string_view hook_kind_name(HookKind kind);
// "AsyncBeforeStart": the phase's name as spelled.
std::string_view module_phase_name(ModulePhase phase);
// "async_before_start": the fixed label used in log lines and counters.
std::string_view module_phase_label(ModulePhase phase);

struct HookEvent {
    HookKind kind = HookKind::Startup;
    std::optional<std::string> module;  // per-module hooks only
    std::optional<ModulePhase> phase;   // per-module hooks only
};

// Called on the emitting thread, possibly from several threads at once.
using HookHandler = std::function<Result<>(const ServiceContext&, const HookEvent&)>;

class HookBus {
public:
    HookBus() = default;
    HookBus(HookBus&& other) noexcept;
    HookBus& operator=(HookBus&& other) noexcept;
    HookBus(const HookBus&) = delete;
    HookBus& operator=(const HookBus&) = delete;

    // Appends the handler to the kind's list. The id is kept for inspection
    // only: a repeated id gives a second entry.
    void register_handler(HookKind kind, std::string id, HookHandler handler);

    // Calls the kind's handlers in order; the first error ends the emission
    // and is returned unchanged.
    Result<> emit_with(HookKind kind, const ServiceContext& context, std::optional<std::string_view> module,
                       std::optional<ModulePhase> phase) const;
    Result<> emit(HookKind kind, const ServiceContext& context) const {
        return emit_with(kind, context, std::nullopt, std::nullopt);
    }

    size_t handler_count(HookKind kind) const;
    std::vector<std::string> handler_ids(HookKind kind) const;

private:
    struct Entry {
        std::string id;
        HookHandler handler;
    };
    // Each kind's list is replaced whole on registration, never changed in
    // place, so an emission works on the list it found without holding the
    // lock while handlers run: a handler may register, and registration never
    // waits for a slow handler.
    using List = std::vector<std::shared_ptr<const Entry>>;
    using Snapshot = std::shared_ptr<const List>;

    Snapshot snapshot(HookKind kind) const;

    mutable std::shared_mutex mutex_;
    std::array<Snapshot, kHookKindCount> lists_{};
};

}  // namespace zorv
