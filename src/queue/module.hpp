// The queue module: a queue manager over the in-process backend.
#pragma once

#include <memory>

#include "queue/manager.hpp"

namespace zorv::queue {

class QueueModule {
public:
    // The fixed settings the module builds its manager from.
    static QueueConfig module_config();
    static Async<Result<QueueModule>> make(QueueConfig config);

    QueueModule() = default;  // coroutine results need a default value
    explicit QueueModule(std::shared_ptr<QueueManager> manager) : manager_(std::move(manager)) {}

    const std::shared_ptr<QueueManager>& manager() const { return manager_; }

private:
    std::shared_ptr<QueueManager> manager_;
};

}  // namespace zorv::queue
