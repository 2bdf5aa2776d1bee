// The queue over an AMQP 0-9-1 broker: one durable broker queue per queue
// name, reached over a connection and channel of the queue's own. Messages
// travel as their JSON form, published persistent to the default exchange
// and confirmed by the broker; consumers subscribe with manual acks.
#pragma once

#include <memory>
#include <string>

#include "queue/backends/amqp_connection.hpp"
#include "queue/core.hpp"

namespace zorv::queue {

class RabbitMQQueue final : public Queue {
public:
    // Connects, opens the channel and declares the queue. Failures are Other
    // "RabbitMQ error: " and the client's text.
    static Async<Result<std::shared_ptr<RabbitMQQueue>>> make(std::string name, std::string connection_string);
    // The same over a connection already open, which the queue takes over.
    static Async<Result<std::shared_ptr<RabbitMQQueue>>> make_with_connection(
        std::string name, std::shared_ptr<AmqpConnection> connection);

    RabbitMQQueue(std::string name, std::shared_ptr<AmqpConnection> connection)
        : name_(std::move(name)), connection_(std::move(connection)) {}

    const std::string& name() const { return name_; }
    // Where `make` connected; lets a delete go through after the queue's own
    // channel or connection was closed.
    void set_connection_string(std::string uri) { connection_string_ = std::move(uri); }
    const std::shared_ptr<AmqpConnection>& connection() const { return connection_; }

    Async<Result<std::unique_ptr<QueueProducer>>> create_producer() override;
    Async<Result<std::unique_ptr<QueueConsumer>>> create_consumer(std::string consumer_id) override;
    Async<Result<QueueStats>> get_stats() override;
    Async<Result<>> purge() override;
    Async<Result<>> del() override;

private:
    std::string name_;
    std::shared_ptr<AmqpConnection> connection_;  // and its one channel
    std::string connection_string_;
};

}  // namespace zorv::queue
