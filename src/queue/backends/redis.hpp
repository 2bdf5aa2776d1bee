// The Redis queue: one Redis list per queue, under the queue's name, each
// element one message in its JSON form. Producers RPUSH at the tail;
// consumers take from the head with BLMOVE into a processing list of their
// own, so that an element is never lost between the server and the caller,
// and keep what they handed out until it is acked (dropped) or nacked (pushed
// back with one more retry).
#pragma once

#include <memory>
#include <string>

#include "queue/backends/redis_connection.hpp"
#include "queue/core.hpp"

namespace zorv::queue {

// The server-side time-out of a blocking receive, as sent.
inline constexpr std::string_view kReceiveTimeout = "5.0";

// Keys this backend keeps besides the queue's own list. Queue names under
// these prefixes, or under the cache's, are refused.
inline constexpr std::string_view kQueueKeyPrefix = "zorv:queue:";
std::string processing_key(std::string_view queue, std::string_view consumer_id);
std::string dead_letter_key(std::string_view queue);

class RedisQueue final : public Queue {
public:
    RedisQueue(std::string name, std::shared_ptr<RedisClient> client)
        : name_(std::move(name)), client_(std::move(client)) {}
    static std::shared_ptr<RedisQueue> new_with_client(std::string name, std::shared_ptr<RedisClient> client) {
        return std::make_shared<RedisQueue>(std::move(name), std::move(client));
    }

    const std::string& name() const { return name_; }

    Async<Result<std::unique_ptr<QueueProducer>>> create_producer() override;
    Async<Result<std::unique_ptr<QueueConsumer>>> create_consumer(std::string consumer_id) override;
    Async<Result<QueueStats>> get_stats() override;
    Async<Result<>> purge() override;
    Async<Result<>> del() override;

private:
    std::string name_;
    std::shared_ptr<RedisClient> client_;
};

}  // namespace zorv::queue
