/*
 * Builds the queue module's fixed settings and wraps a new shared QueueManager built from a
 * config.
 */
#include "queue/module.hpp"

namespace zorv::queue {

QueueConfig QueueModule::module_config() {
    QueueConfig c;
    c.enabled = true;
    c.backend_type = BackendType::Memory;
    c.max_connections = 10;
    c.message_max_size = 1048576;
    c.consumer_timeout_ms = 30000;
    c.producer_timeout_ms = 30000;
    c.retry_policy = RetryPolicy{3, 1000, 60000, 2.0};
    c.dead_letter_config.reset();
    return c;
}

// This never fails, and the config is used as given; module_config is not applied here.
Async<Result<QueueModule>> QueueModule::make(QueueConfig config) {
    co_return QueueModule(std::make_shared<QueueManager>(std::move(config)));
}

}  // namespace zorv::queue
