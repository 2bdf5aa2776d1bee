/*
 * Defines two built-in modules that subscribe to every hook kind. LifecycleObserver logs each
 * event's kind, module and phase. LogAnalyticsModule counts events in a shared state object from
 * its hook handlers, then writes those counts as a JSON summary file after shutdown. Both modules
 * register their handlers only once, however many times init runs.
 */
#include "app/builtin_modules.hpp"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "core/text.hpp"

namespace zorv {
namespace {

// Written in place of a module or phase that the event does not carry.
constexpr std::string_view kDash = "-";

uint64_t now_seconds() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // A clock set before the epoch gives 0 here rather than a huge wrapped unsigned value.
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

Error poisoned() { return Error::other("analytics state poisoned"); }

}  // namespace

Result<> LifecycleObserver::init(ServiceContext& context) {
    // A repeated init registers nothing more, so each event is logged once.
    if (registered_) return {};
    for (size_t k = 0; k < kHookKindCount; ++k) {
        auto kind = static_cast<HookKind>(k);
        context.hooks().register_handler(
            kind, "zov.lifecycle." + text::ascii_lower(hook_kind_name(kind)),
            [](const ServiceContext& ctx, const HookEvent& event) -> Result<> {
                ctx.logger().log(LogLevel::Info, "ZORV.Lifecycle", "kind={} module={} phase={}",
                                 hook_kind_name(event.kind),
                                 event.module ? std::string_view(*event.module) : kDash,
                                 event.phase ? module_phase_label(*event.phase) : kDash);
                return {};
            });
    }
    registered_ = true;
    return {};
}

Result<> LogAnalyticsModule::init(ServiceContext& context) {
    // A missing or unreadable "analytics.enabled" counts as true. enabled_ is set on every call,
    // so after_shutdown follows the latest init, even when the handlers were registered earlier.
    enabled_ = context.config().config().get_bool("analytics.enabled").value_or(true);
    if (!enabled_ || registered_) return {};
    for (size_t k = 0; k < kHookKindCount; ++k) {
        auto kind = static_cast<HookKind>(k);
        context.hooks().register_handler(
            kind, "zov.analytics." + std::string(hook_kind_name(kind)),
            [state = state_](const ServiceContext&, const HookEvent& event) -> Result<> {
                auto guard = state->write_safe("analytics");
                if (!guard) return fail(poisoned());
                AnalyticsState& s = **guard;
                // The total stops at the maximum instead of wrapping back to 0.
                if (s.total_events != std::numeric_limits<uint64_t>::max()) ++s.total_events;
                ++s.per_kind[static_cast<size_t>(event.kind)];
                if (event.phase) ++s.per_phase[static_cast<size_t>(*event.phase)];
                if (event.module) {
                    // Looking up by string_view avoids building a key string; a module not yet
                    // seen starts at 1.
                    auto it = s.per_module.find(std::string_view(*event.module));
                    if (it != s.per_module.end()) ++it->second;
                    else s.per_module.emplace(*event.module, 1);
                }
                return {};
            });
    }
    registered_ = true;
    return {};
}

Result<> LogAnalyticsModule::after_shutdown(ServiceContext& context) {
    if (!enabled_) return {};
    nlohmann::json summary;  // keys come out in ascending order
    {
        // The read guard lives only inside this block, so it is released before the file is
        // written.
        auto guard = state_->read_safe("analytics");
        if (!guard) return fail(poisoned());
        const AnalyticsState& s = **guard;
        nlohmann::json& kinds = summary["per_kind"] = nlohmann::json::object();
        // Only kinds and phases with a nonzero count appear in the summary; every module that was
        // seen appears.
        for (size_t k = 0; k < s.per_kind.size(); ++k)
            if (s.per_kind[k]) kinds[std::string(hook_kind_name(static_cast<HookKind>(k)))] = s.per_kind[k];
        nlohmann::json& modules = summary["per_module"] = nlohmann::json::object();
        for (const auto& [name, n] : s.per_module) modules[name] = n;
        nlohmann::json& phases = summary["per_phase"] = nlohmann::json::object();
        for (size_t p = 0; p < s.per_phase.size(); ++p)
            if (s.per_phase[p])
                phases[std::string(module_phase_label(static_cast<ModulePhase>(p)))] = s.per_phase[p];
        summary["timestamp"] = now_seconds();
        summary["total_events"] = s.total_events;
    }
    // A failed write ends the call with that error, and the summary line is then not logged.
    auto path = context.fs().observability_dir() / "lifecycle_analytics.json";
    ZORV_TRY(context.fs().write_json(path, summary));
    context.logger().log(LogLevel::Info, "ZORV.LogAnalytics", "summary_path={}", path.string());
    return {};
}

}  // namespace zorv
