// ZORVHookKind, ZORVModulePhase, ZORVHookEvent and ZORVHookBus.
#include "hooks/hook_bus.hpp"

#include <memory>

#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

// A bus of its own, connected to no application.
struct HookBusHandle {
    // Held behind a shared_ptr, so every copy of the handle refers to the same bus.
    std::shared_ptr<HookBus> bus;
};

// Builds the (name, value) pairs that make_enum needs by casting each index 0..N-1 to E and asking
// name for its text. The values are numbered in order by construction, so make_enum's check that
// each of 0..n-1 appears once always passes.
template <class E, size_t N>
std::vector<std::pair<std::string, E>> variants(std::string_view (*name)(E)) {
    std::vector<std::pair<std::string, E>> out;
    for (size_t i = 0; i < N; ++i) out.emplace_back(std::string(name(static_cast<E>(i))), static_cast<E>(i));
    return out;
}

}  // namespace

// The count is kHookKindCount, so the Python enumeration has one value per kind, and int() returns
// the index it was built from here.
ZORV_PY_CLASS(type_ZORVHookKind, {
    return make_enum<HookKind>("ZORVHookKind",
                               "The hook kinds: the stages of an application run that the hook bus "
                               "announces. int() gives the kind's number.",
                               variants<HookKind, kHookKindCount>(&hook_kind_name));
})

ZORV_PY_CLASS(type_ZORVModulePhase, {
    return make_enum<ModulePhase>("ZORVModulePhase",
                                  "The lifecycle phases of one module, carried by per-module hooks. "
                                  "int() gives the phase's number.",
                                  variants<ModulePhase, kModulePhaseCount>(&module_phase_name));
})

ZORV_PY_CLASS(type_ZORVHookEvent, {
    Class<HookEvent> cls("ZORVHookEvent",
                         "The event handed to the hook handlers of one emission: the hook kind, and for a "
                         "per-module hook the module's name and phase.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVHookBus, {
    Class<HookBusHandle> cls("ZORVHookBus",
                             "A hook bus: handlers registered per hook kind, called in registration order. "
                             "A bus made from Python is empty and connected to no application.");
    cls.init<[]() { return HookBusHandle{std::make_shared<HookBus>()}; }>("()");
    return cls.make();
})

}  // namespace zorv::py
