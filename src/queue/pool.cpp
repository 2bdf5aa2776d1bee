/*
 * Keeps idle broker connections in a vector behind an async read-write lock. get_connection pops
 * the newest idle connection. When none is idle, it builds a fresh one while still holding the
 * write lock. return_connection pushes a connection back unless the idle list is already at the
 * limit.
 */
#include "queue/pool.hpp"

namespace zorv::queue {

Async<Result<ConnectionHandle>> QueueConnectionPool::get_connection() {
    // Held across the connection attempt: one new connection at a time.
    auto idle = co_await connections_.write("queue connection pool");
    if (!idle) co_return fail(idle.error().to_error());
    if (!(*idle)->empty()) {
        ConnectionHandle c = std::move((*idle)->back());
        (*idle)->pop_back();
        co_return c;
    }
    // With a nonzero limit, a new connection is built no matter how many are already handed out.
    if (max_connections_ == 0) co_return fail(Error::other("Connection pool exhausted"));
    co_return co_await create_connection();
}

Async<void> QueueConnectionPool::return_connection(ConnectionHandle connection) {
    auto idle = co_await connections_.write("queue connection pool");
    if (!idle) co_return;  // a poisoned pool keeps nothing
    // For example, with a limit of 10 and 10 connections idle, the eleventh connection returned is
    // dropped here.
    if ((*idle)->size() < max_connections_) (*idle)->push_back(std::move(connection));
}

Async<size_t> QueueConnectionPool::idle_count() {
    auto idle = co_await connections_.read("queue connection pool");
    // Reports 0 when the lock cannot be taken.
    co_return idle ? (*idle)->size() : 0;
}

Async<Result<ConnectionHandle>> QueueConnectionPool::create_connection() {
    switch (backend_type_) {
    // A Memory pool hands out a placeholder and connects nothing.
    case BackendType::Memory: co_return std::make_shared<PooledConnection>(PlaceholderConnection{});
    case BackendType::RabbitMQ: {
        auto c = co_await AmqpConnection::connect(connection_string_);
        // The AMQP error text gets a "RabbitMQ error: " prefix and is returned as an Other error.
        if (!c) co_return fail(Error::other("RabbitMQ error: " + c.error()));
        co_return std::make_shared<PooledConnection>(std::move(*c));
    }
    case BackendType::Kafka: co_return fail(Error::config(std::string(kKafkaDisabled)));
    case BackendType::Redis: {
        auto client = RedisClient::open(connection_string_);
        if (!client) co_return fail(std::move(client.error()));
        // The Redis client is opened and then asked for a connection; either failure is returned
        // as is.
        auto c = (*client)->connect();
        if (!c) co_return fail(std::move(c.error()));
        co_return std::make_shared<PooledConnection>(std::shared_ptr<RedisConnection>(std::move(*c)));
    }
    }
    co_return fail(Error::config("unknown queue backend"));
}

}  // namespace zorv::queue
