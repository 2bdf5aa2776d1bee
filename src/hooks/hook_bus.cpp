/*
 * Maps hook kinds and module phases to names through arrays indexed by enum value, and keeps each
 * kind's handler list as a copy-on-write snapshot. Registration copies the list under the
 * exclusive lock and swaps in the copy. Emission, counting and id listing hold a shared lock only
 * while copying the snapshot pointer, then work on that list unlocked. A registration made during
 * an emission is therefore seen only by later emissions.
 */
#include "hooks/hook_bus.hpp"

#include <algorithm>
#include <mutex>

namespace zorv {
namespace {

// The order must match the HookKind enumerators, since the value is the index. A shorter
// initializer list would leave trailing empty views, which the static_assert below rejects.
constexpr std::array<std::string_view, kHookKindCount> kKindNames = {
    "Startup",          "Shutdown",
    "BeforeModulesInit", "AfterModulesInit",
    "BeforeModulesStart", "AfterModulesStart",
    "BeforeModulesShutdown", "AfterModulesShutdown",
    "ConfigReload",
};

constexpr std::array<std::string_view, kModulePhaseCount> kPhaseNames = {
    "Init",           "BeforeStart",      "Start",
    "AfterStart",     "BeforeShutdown",   "Shutdown",
    "AfterShutdown",  "AsyncInit",        "AsyncBeforeStart",
    "AsyncStart",     "AsyncAfterStart",  "AsyncBeforeShutdown",
    "AsyncShutdown",  "AsyncAfterShutdown",
};

constexpr std::array<std::string_view, kModulePhaseCount> kPhaseLabels = {
    "init",           "before_start",      "start",
    "after_start",    "before_shutdown",   "shutdown",
    "after_shutdown", "async_init",        "async_before_start",
    "async_start",    "async_after_start", "async_before_shutdown",
    "async_shutdown", "async_after_shutdown",
};

// A name left out would read as empty.
constexpr bool all_named(const auto& names) {
    return std::ranges::none_of(names, [](std::string_view n) { return n.empty(); });
}
static_assert(all_named(kKindNames) && all_named(kPhaseNames) && all_named(kPhaseLabels),
              "one name per hook kind and per phase");

}  // namespace

std::string_view hook_kind_name(HookKind kind) { return kKindNames[static_cast<size_t>(kind)]; }
std::string_view module_phase_name(ModulePhase phase) { return kPhaseNames[static_cast<size_t>(phase)]; }
std::string_view module_phase_label(ModulePhase phase) { return kPhaseLabels[static_cast<size_t>(phase)]; }

// Locks only the source, since the object being built cannot yet be seen by another thread.
HookBus::HookBus(HookBus&& other) noexcept {
    std::unique_lock lock(other.mutex_);
    lists_ = std::move(other.lists_);
}

HookBus& HookBus::operator=(HookBus&& other) noexcept {
    if (this != &other) {
        // scoped_lock takes both mutexes with deadlock avoidance, so two buses moved into each
        // other at once do not deadlock.
        std::scoped_lock lock(mutex_, other.mutex_);
        lists_ = std::move(other.lists_);
    }
    return *this;
}

HookBus::Snapshot HookBus::snapshot(HookKind kind) const {
    std::shared_lock lock(mutex_);
    // Copies the shared pointer, not the list; the copy keeps that list alive after the lock is
    // released.
    return lists_[static_cast<size_t>(kind)];
}

void HookBus::register_handler(HookKind kind, std::string id, HookHandler handler) {
    auto entry = std::make_shared<const Entry>(Entry{std::move(id), std::move(handler)});
    std::unique_lock lock(mutex_);
    Snapshot& slot = lists_[static_cast<size_t>(kind)];
    // An empty slot gets a fresh list. Otherwise the entry pointers are copied into a new list, so
    // readers holding the old snapshot never see the push.
    auto next = slot ? std::make_shared<List>(*slot) : std::make_shared<List>();
    next->push_back(std::move(entry));
    slot = std::move(next);
}

Result<> HookBus::emit_with(HookKind kind, const ServiceContext& context, std::optional<std::string_view> module,
                            std::optional<ModulePhase> phase) const {
    Snapshot list = snapshot(kind);
    // With no handlers, the event is never built.
    if (!list || list->empty()) return {};
    // The event owns a copy of the module name.
    HookEvent event{kind, module ? std::optional<std::string>(std::in_place, *module) : std::nullopt, phase};
    for (const auto& entry : *list) {
        if (auto r = entry->handler(context, event); !r) return r;
    }
    return {};
}

size_t HookBus::handler_count(HookKind kind) const {
    Snapshot list = snapshot(kind);
    return list ? list->size() : 0;
}

std::vector<std::string> HookBus::handler_ids(HookKind kind) const {
    std::vector<std::string> ids;
    if (Snapshot list = snapshot(kind)) {
        ids.reserve(list->size());
        for (const auto& entry : *list) ids.push_back(entry->id);
    }
    return ids;
}

}  // namespace zorv
