// The two modules every application carries: the lifecycle observer logs each
// hook, log analytics counts them and writes a summary after shutdown.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/lock.hpp"
#include "app/module.hpp"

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
    uint64_t total_events = 0;
    std::map<std::string, uint64_t> per_kind;
    std::map<std::string, uint64_t> per_phase;
    std::map<std::string, uint64_t> per_module;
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
