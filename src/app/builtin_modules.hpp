// The two modules every application carries: the lifecycle observer logs each
// hook, log analytics counts them and writes a summary after shutdown.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "core/lock.hpp"
#include "app/module.hpp"
#include "hooks/hook_bus.hpp"

namespace zorv {

class LifecycleObserver final : public ServiceModule {
public:
    std::string_view name() const override { return "ZORV.LifecycleObserver"; }
    bool is_critical() const override { return false; }
    Result<> init(ServiceContext& context) override;

private:
    // The bus outlives runs: a later run must not register a second set.
    bool registered_ = false;
};

struct AnalyticsState {
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return boost::hash<std::string_view>{}(s); }
    };

    uint64_t total_events = 0;
    // Counted by number on every hook, named only in the summary; a zero
    // count is a kind or phase not seen.
    std::array<uint64_t, kHookKindCount> per_kind{};
    std::array<uint64_t, kModulePhaseCount> per_phase{};
    boost::unordered_flat_map<std::string, uint64_t, NameHash, std::equal_to<>> per_module;
};

class LogAnalyticsModule final : public ServiceModule {
public:
    std::string_view name() const override { return "ZORV.LogAnalytics"; }
    bool is_critical() const override { return false; }
    Result<> init(ServiceContext& context) override;
    Result<> after_shutdown(ServiceContext& context) override;

    const std::shared_ptr<RwLock<AnalyticsState>>& state() const { return state_; }

private:
    std::shared_ptr<RwLock<AnalyticsState>> state_ = std::make_shared<RwLock<AnalyticsState>>();
    bool enabled_ = true;
    bool registered_ = false;
};

}  // namespace zorv
