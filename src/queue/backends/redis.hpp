// The Redis queue: one Redis list per queue, under the queue's name, each
// element one message in its JSON form. Producers RPUSH at the tail;
// consumers take from the head with BLMOVE into a processing list of their
// own, so that an element is never lost between the server and the caller,
// and keep what they handed out until it is acked (dropped) or nacked (pushed
// back with one more retry).
//
// Each consumer object has its own processing list, named by a random owner
// token, and a lease key that it renews on every call. The owners of a queue
// are listed in one set; any consumer that finds an owner whose lease has
// run out (its process died, or it went quiet for longer than the lease)
// moves that owner's list back to the head of the queue. A consumer that
// holds a message past its lease without calling may therefore see it
// delivered again elsewhere: at least once, never lost.
//
// An element that is not a message goes to the queue's dead-letter list.
// When that list refuses it, the element stays parked in the consumer's
// processing list, out of the queue's way, until a sweep returns it after
// the consumer is gone; the next consumer to take it tries again.
#pragma once

#include <chrono>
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
std::string processing_key(std::string_view queue, std::string_view owner);
std::string lease_key(std::string_view queue, std::string_view owner);
std::string owners_key(std::string_view queue);
std::string dead_letter_key(std::string_view queue);
// The dead-letter list keeps its newest elements only.
inline constexpr size_t kDeadLetterLimit = 10'000;
// How long a consumer's processing list stays its own without a call.
inline constexpr std::chrono::milliseconds kConsumerLease{60'000};

// The reserved-name error for a name the queue may not use as its key.
Result<> check_queue_name(std::string_view name);

struct RedisQueueOptions {
    // How often a consumer's receive looks for lapsed owners (creating a
    // consumer always looks).
    std::chrono::milliseconds sweep_every{5'000};
    // The most element bytes one call carries, or looks through in the
    // consumer's processing list, when elements move out of it (hand_back,
    // nack, the reconciliation), each element counting 256 bytes more; an
    // element above it goes alone. A sixteenth of it is the number of list
    // elements one call may pass looking for elements where they are (at
    // least the whole list once). Each call waits for its own reply, so a
    // batch moves whenever its elements would one by one.
    size_t move_bytes = 4u << 20;
};

// The owner token of a Redis consumer, empty for any other consumer.
std::string redis_consumer_owner(const QueueConsumer& consumer);

class RedisQueue final : public Queue {
public:
    RedisQueue(std::string name, std::shared_ptr<RedisClient> client, RedisQueueOptions options = {})
        : name_(std::move(name)), client_(std::move(client)), options_(options) {}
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
    RedisQueueOptions options_;
};

}  // namespace zorv::queue
