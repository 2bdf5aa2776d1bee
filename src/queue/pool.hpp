// Idle broker connections kept for the queue manager: taken around each
// queue creation and handed back afterwards. Only the idle list is bounded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/async_rwlock.hpp"
#include "queue/backends/amqp_connection.hpp"
#include "queue/backends/redis_connection.hpp"
#include "queue/config.hpp"

namespace zorv::queue {

inline constexpr std::string_view kKafkaDisabled =
    "Kafka support is disabled. Enable the 'kafka' feature to use Kafka backend.";

// What a Memory pool hands out: connects nothing.
struct PlaceholderConnection {};

using PooledConnection =
    std::variant<PlaceholderConnection, std::shared_ptr<AmqpConnection>, std::shared_ptr<RedisConnection>>;
using ConnectionHandle = std::shared_ptr<PooledConnection>;

class QueueConnectionPool {
public:
    QueueConnectionPool(BackendType backend_type, std::string connection_string, uint64_t max_connections)
        : backend_type_(backend_type),
          connection_string_(std::move(connection_string)),
          max_connections_(max_connections) {}

    // The most recently returned idle connection, or a new one. With a limit
    // of 0 and nothing idle: Other "Connection pool exhausted".
    Async<Result<ConnectionHandle>> get_connection();
    // Kept while fewer than the limit are idle, dropped (closed) otherwise.
    Async<void> return_connection(ConnectionHandle connection);

    BackendType backend_type() const { return backend_type_; }
    uint64_t max_connections() const { return max_connections_; }
    // For tests: how many wait in the idle list.
    Async<size_t> idle_count();

private:
    Async<Result<ConnectionHandle>> create_connection();

    BackendType backend_type_;
    std::string connection_string_;
    uint64_t max_connections_;
    AsyncRwLock<std::vector<ConnectionHandle>> connections_;
};

}  // namespace zorv::queue
