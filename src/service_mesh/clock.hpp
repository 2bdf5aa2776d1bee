// The time the mesh reads and waits on, replaceable so tests need not sleep.
#pragma once

#include <chrono>
#include <memory>

#include "core/async.hpp"

namespace zorv::service_mesh {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::now(); }
    virtual std::chrono::steady_clock::time_point steady_now() const { return std::chrono::steady_clock::now(); }
    // Completes at `t`; cancellable.
    virtual Async<void> sleep_until(std::chrono::steady_clock::time_point t) const;
};

std::shared_ptr<const Clock> system_clock();

}  // namespace zorv::service_mesh
