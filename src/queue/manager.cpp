/*
 * Keeps a map from queue name to queue behind an async read-write lock and builds each queue on
 * the configured backend. create_queue and delete_queue hold the write lock from the lookup
 * through the backend work to the map update. get_queue and list_queues only take the read lock.
 * For RabbitMQ and Redis, a pooled connection is taken before the queue is built and handed back
 * only once the build succeeds. A lock that cannot be taken fails the writers, but the readers see
 * it as an absent queue or an empty list.
 */
#include "queue/manager.hpp"

#include "queue/backends/amqp.hpp"
#include "queue/backends/memory.hpp"
#include "queue/backends/redis.hpp"

namespace zorv::queue {

namespace {
constexpr std::string_view kLockName = "queue manager";
}

QueueManager::QueueManager(QueueConfig config)
    : config_(std::move(config)), queues_(std::make_shared<AsyncRwLock<Map>>()) {
    // Memory and Kafka get no pool, so pool_ stays null and create_backend_queue skips the
    // connection step for them.
    if (config_.backend_type == BackendType::RabbitMQ || config_.backend_type == BackendType::Redis)
        pool_ = std::make_shared<QueueConnectionPool>(config_.backend_type, config_.connection_string, 10);
}

Async<Result<QueueHandle>> QueueManager::create_queue(std::string name) {
    auto map = co_await queues_->write(kLockName);
    if (!map) co_return fail(map.error().to_error());
    // A name already registered returns the same shared handle, and the backend is not called
    // again.
    if (auto it = (*map)->find(name); it != (*map)->end()) co_return it->second;
    auto q = co_await create_backend_queue(name);
    // A failed build registers nothing, so a later call for the same name tries again from
    // scratch.
    if (!q) co_return fail(std::move(q.error()));
    (*map)->emplace(std::move(name), *q);
    co_return std::move(*q);
}

Async<Result<QueueHandle>> QueueManager::create_backend_queue(const std::string& name) {
    switch (config_.backend_type) {
    case BackendType::Memory: co_return QueueHandle(make_memory_queue(name));
    case BackendType::Kafka: co_return fail(Error::config(std::string(kKafkaDisabled)));
    case BackendType::RabbitMQ: {
        ConnectionHandle pooled;
        if (pool_) {
            // Tells an unreachable broker apart before the queue connects.
            auto c = co_await pool_->get_connection();
            if (!c) co_return fail(std::move(c.error()));
            // Only a connection of the backend's own kind is kept for returning to the pool; any
            // other is dropped when this scope ends.
            if (std::holds_alternative<std::shared_ptr<AmqpConnection>>(**c)) pooled = std::move(*c);
        }
        // The queue opens its own connection from the connection string; the pooled connection is
        // not passed in.
        auto q = co_await RabbitMQQueue::make(name, config_.connection_string);
        if (!q) co_return fail(std::move(q.error()));  // the pooled connection is dropped
        // The connection goes back only after the queue was built, so the pool's idle list regains
        // it for the next creation.
        if (pooled) co_await pool_->return_connection(std::move(pooled));
        co_return QueueHandle(std::move(*q));
    }
    case BackendType::Redis: {
        // A name the queue could never use (nor delete) is not registered.
        if (auto ok = check_queue_name(name); !ok) co_return fail(std::move(ok.error()));
        ConnectionHandle pooled;
        if (pool_) {
            auto c = co_await pool_->get_connection();
            if (!c) co_return fail(std::move(c.error()));
            if (std::holds_alternative<std::shared_ptr<RedisConnection>>(**c)) pooled = std::move(*c);
        }
        auto client = RedisClient::open(config_.connection_string);
        if (!client) co_return fail(std::move(client.error()));
        if (pooled) co_await pool_->return_connection(std::move(pooled));
        co_return QueueHandle(RedisQueue::new_with_client(name, std::move(*client)));
    }
    }
    // This line is reached only for a backend value outside the cases listed above.
    co_return fail(Error::config("unknown queue backend"));
}

Async<QueueHandle> QueueManager::get_queue(std::string name) {
    auto map = co_await queues_->read(kLockName);
    if (!map) co_return nullptr;
    auto it = (*map)->find(name);
    co_return it == (*map)->end() ? nullptr : it->second;
}

Async<std::vector<std::string>> QueueManager::list_queues() {
    std::vector<std::string> names;
    auto map = co_await queues_->read(kLockName);
    if (!map) co_return names;
    names.reserve((*map)->size());
    // Names come out in the unordered map's iteration order, which is unspecified.
    for (const auto& [n, q] : **map) names.push_back(n);
    co_return names;
}

Async<Result<>> QueueManager::delete_queue(std::string name) {
    auto map = co_await queues_->write(kLockName);
    if (!map) co_return fail(map.error().to_error());
    auto it = (*map)->find(name);
    if (it == (*map)->end()) co_return Result<>{};
    QueueHandle q = it->second;
    // Because the write lock is held here, a create for the same name waits until this delete
    // settles.
    auto r = co_await q->del();
    if (!r) co_return fail(std::move(r.error()));
    (*map)->erase(name);
    co_return Result<>{};
}

Async<Result<std::string>> QueueManager::create_queue_impl(std::string name) {
    auto q = co_await create_queue(name);
    if (!q) co_return fail(std::move(q.error()));
    // The name is returned, not the handle; create_queue received its own copy of the name.
    co_return name;
}

Async<bool> QueueManager::get_queue_impl(std::string name) {
    auto q = co_await get_queue(std::move(name));
    co_return q != nullptr;
}

}  // namespace zorv::queue
