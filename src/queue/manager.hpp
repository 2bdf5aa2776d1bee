// The named queues of the system: the first request for a name creates its
// queue on the configured backend, later ones get the same queue.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async_rwlock.hpp"
#include "queue/config.hpp"
#include "queue/core.hpp"
#include "queue/pool.hpp"

namespace zorv::queue {

class QueueManager {
public:
    // Nothing is connected yet. The broker backends get a pool of up to 10
    // idle connections.
    explicit QueueManager(QueueConfig config);

    // Creations and deletions hold the map's write lock across their broker
    // round trips, so they run one at a time.
    Async<Result<QueueHandle>> create_queue(std::string name);
    Async<QueueHandle> get_queue(std::string name);  // null when absent
    Async<std::vector<std::string>> list_queues();
    // Success for an unknown name. When the backend's delete fails the queue
    // stays registered, so that a retry does not report a queue gone that
    // still exists.
    Async<Result<>> delete_queue(std::string name);

    // The same, shaped for the Python methods.
    Async<Result<std::string>> create_queue_impl(std::string name);
    Async<bool> get_queue_impl(std::string name);
    Async<std::vector<std::string>> list_queues_impl() { return list_queues(); }
    Async<Result<>> delete_queue_impl(std::string name) { return delete_queue(std::move(name)); }

    const QueueConfig& config() const { return config_; }
    const std::shared_ptr<QueueConnectionPool>& connection_pool() const { return pool_; }

private:
    Async<Result<QueueHandle>> create_backend_queue(const std::string& name);

    using Map = std::unordered_map<std::string, QueueHandle>;
    QueueConfig config_;
    std::shared_ptr<AsyncRwLock<Map>> queues_;
    std::shared_ptr<QueueConnectionPool> pool_;
};

}  // namespace zorv::queue
