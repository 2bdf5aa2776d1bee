#include "queue/backends/amqp.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/async_rwlock.hpp"
#include "core/facade.hpp"

namespace zorv::queue {

namespace {

constexpr std::string_view kTarget = "zorv::queue::backends::rabbitmq_backend";

Error rabbit_error(const std::string& text) { return Error::other("RabbitMQ error: " + text); }

[[gnu::cold, gnu::noinline]] Error inherited_consumer_error() {
    return Error::other(std::string("Consumer error: ").append(kOpenedBeforeFork));
}

class RabbitMQProducer final : public QueueProducer {
public:
    RabbitMQProducer(std::string queue_name, std::shared_ptr<AmqpConnection> channel)
        : queue_name_(std::move(queue_name)), channel_(std::move(channel)) {}

    Async<Result<>> send(QueueMessage message) override {
        std::vector<std::string> bodies;
        bodies.push_back(to_json(message));
        auto r = co_await channel_->publish(queue_name_, std::move(bodies));
        if (!r) co_return fail(rabbit_error(r.error()));
        co_return Result<>{};
    }

    // Published back to back and confirmed together. On a failure some of
    // the messages may have reached the queue, as with send one by one.
    Async<Result<>> send_batch(std::vector<QueueMessage> messages) override {
        if (messages.empty()) co_return Result<>{};
        std::vector<std::string> bodies;
        bodies.reserve(messages.size());
        for (const auto& m : messages) bodies.push_back(to_json(m));
        auto r = co_await channel_->publish(queue_name_, std::move(bodies));
        if (!r) co_return fail(rabbit_error(r.error()));
        co_return Result<>{};
    }

private:
    std::string queue_name_;
    std::shared_ptr<AmqpConnection> channel_;
};

class RabbitMQConsumer final : public QueueConsumer {
public:
    RabbitMQConsumer(std::shared_ptr<AmqpConnection> channel, std::shared_ptr<AmqpSubscription> consumer)
        : channel_(std::move(channel)), consumer_(std::move(consumer)) {}

    // Ends the subscription; what it held goes back to the queue.
    ~RabbitMQConsumer() override {
        std::vector<uint64_t> unsettled;
        {
            std::lock_guard lock(ids_mutex_);
            for (auto& [tag, id] : delivery_ids_) unsettled.push_back(tag);
        }
        channel_->cancel(consumer_, std::move(unsettled));
    }

    Async<Result<std::optional<QueueMessage>>> receive() override {
        if (paused()) co_return std::optional<QueueMessage>{};
        // In a forked child the turn may be held by a receive of the parent's
        // that never ends here.
        if (channel_->inherited()) [[unlikely]] co_return fail(inherited_consumer_error());
        // One receive at a time per consumer object.
        auto turn = co_await receiving_.write("rabbitmq consumer");
        if (!turn) co_return fail(turn.error().to_error());
        AmqpStreamItem item = co_await consumer_->next();
        if (item.kind == AmqpStreamItem::Kind::End) co_return std::optional<QueueMessage>{};
        if (item.kind == AmqpStreamItem::Kind::Error) co_return fail(Error::other("Consumer error: " + item.error));
        auto m = from_json(item.delivery.body);
        if (!m) {
            // Nothing could ever settle it by id: drop it rather than leave it
            // unacknowledged on the channel.
            channel_->reject(item.delivery.tag);
            co_return fail(std::move(m.error()));
        }
        {
            std::lock_guard lock(ids_mutex_);
            delivery_ids_.emplace(item.delivery.tag, m->id);
        }
        co_return std::optional<QueueMessage>(std::move(*m));
    }

    Async<Result<>> ack(std::string message_id) override {
        facade::debug(kTarget, "Acknowledging message: {}", message_id);
        auto tag = find(message_id);
        if (!tag) {
            facade::warn(kTarget, "Message ID not found for acknowledgment: {}", message_id);
            co_return Result<>{};
        }
        auto r = co_await channel_->ack(*tag);
        if (!r) co_return fail(Error::other("Failed to ack message: " + r.error()));
        forget(*tag);
        facade::debug(kTarget, "Message {} acknowledged successfully", message_id);
        co_return Result<>{};
    }

    Async<Result<>> nack(std::string message_id) override {
        facade::debug(kTarget, "Negatively acknowledging message: {}", message_id);
        auto tag = find(message_id);
        if (!tag) {
            facade::warn(kTarget, "Message ID not found for negative acknowledgment: {}", message_id);
            co_return Result<>{};
        }
        auto r = co_await channel_->nack(*tag, true);
        if (!r) co_return fail(Error::other("Failed to nack message: " + r.error()));
        forget(*tag);
        facade::debug(kTarget, "Message {} negatively acknowledged (will be requeued)", message_id);
        co_return Result<>{};
    }

private:
    std::optional<uint64_t> find(const std::string& id) {
        std::lock_guard lock(ids_mutex_);
        for (auto& [tag, mid] : delivery_ids_)
            if (mid == id) return tag;
        return std::nullopt;
    }
    void forget(uint64_t tag) {
        std::lock_guard lock(ids_mutex_);
        delivery_ids_.erase(tag);
    }

    std::shared_ptr<AmqpConnection> channel_;
    std::shared_ptr<AmqpSubscription> consumer_;
    AsyncRwLock<int> receiving_;
    std::mutex ids_mutex_;
    std::unordered_map<uint64_t, std::string> delivery_ids_;
};

}  // namespace

Async<Result<std::shared_ptr<RabbitMQQueue>>> RabbitMQQueue::make(std::string name, std::string connection_string) {
    auto c = co_await AmqpConnection::connect(connection_string);
    if (!c) co_return fail(rabbit_error(c.error()));
    auto q = co_await make_with_connection(std::move(name), std::move(*c));
    if (q) (*q)->set_connection_string(std::move(connection_string));
    co_return q;
}

Async<Result<std::shared_ptr<RabbitMQQueue>>> RabbitMQQueue::make_with_connection(
    std::string name, std::shared_ptr<AmqpConnection> connection) {
    auto ch = co_await connection->open_channel();
    if (!ch) co_return fail(rabbit_error(ch.error()));
    auto d = co_await connection->declare(name);
    if (!d) co_return fail(rabbit_error(d.error()));
    co_return std::make_shared<RabbitMQQueue>(std::move(name), std::move(connection));
}

Async<Result<std::unique_ptr<QueueProducer>>> RabbitMQQueue::create_producer() {
    co_return std::make_unique<RabbitMQProducer>(name_, connection_);
}

Async<Result<std::unique_ptr<QueueConsumer>>> RabbitMQQueue::create_consumer(std::string consumer_id) {
    auto sub = co_await connection_->consume(name_, std::move(consumer_id));
    if (!sub) co_return fail(rabbit_error(sub.error()));
    co_return std::make_unique<RabbitMQConsumer>(connection_, std::move(*sub));
}

Async<Result<QueueStats>> RabbitMQQueue::get_stats() {
    auto r = co_await connection_->declare_passive(name_);
    if (!r) co_return fail(rabbit_error(r.error()));
    QueueStats s;
    s.queue_name = name_;
    s.message_count = r->messages;
    s.consumer_count = r->consumers;
    co_return s;
}

Async<Result<>> RabbitMQQueue::purge() {
    auto r = co_await connection_->purge(name_);
    if (!r) co_return fail(rabbit_error(r.error()));
    co_return Result<>{};
}

Async<Result<>> RabbitMQQueue::del() {
    if (!connection_->usable() && !connection_string_.empty() && !connection_->inherited()) {
        // The queue's channel is gone for good; the broker queue may still be
        // there, so that the caller can retry until it is not. (A forked
        // child's copy is not gone: it is the parent's, and fails below.)
        auto c = co_await AmqpConnection::connect(connection_string_);
        if (!c) co_return fail(rabbit_error(c.error()));
        auto ch = co_await (*c)->open_channel();
        if (!ch) co_return fail(rabbit_error(ch.error()));
        auto r = co_await (*c)->remove(name_);
        if (!r) co_return fail(rabbit_error(r.error()));
        co_return Result<>{};
    }
    auto r = co_await connection_->remove(name_);
    if (!r) co_return fail(rabbit_error(r.error()));
    co_return Result<>{};
}

}  // namespace zorv::queue
