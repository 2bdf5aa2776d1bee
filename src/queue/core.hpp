// The queue interfaces shared by every backend, the queue message with its
// JSON form, and the statistics record.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"

namespace zorv::queue {

// A wall-clock instant as whole seconds and nanoseconds since the Unix epoch.
struct Timestamp {
    uint64_t secs = 0;
    uint32_t nanos = 0;  // 0..999'999'999

    static Timestamp now();
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct QueueMessage {
    std::string id;
    std::string payload;  // any bytes
    std::map<std::string, std::string> headers;
    Timestamp timestamp;
    uint32_t retry_count = 0;
    uint32_t max_retries = 3;

    // A fresh random id, no headers, now, no retries yet, three allowed.
    static QueueMessage make(std::string payload);
    friend bool operator==(const QueueMessage&, const QueueMessage&) = default;
};

// A new random (version 4) UUID, hyphenated lower-case.
std::string new_message_id();

// The compact JSON form: {"id":..,"payload":[..],"headers":{..},
// "timestamp":{"secs_since_epoch":..,"nanos_since_epoch":..},
// "retry_count":..,"max_retries":..}. Non-ASCII text is written as is.
void append_json(std::string& out, const QueueMessage& m);
std::string to_json(const QueueMessage& m);
// A JSON array of messages in their JSON form.
std::string to_json_array(const std::vector<QueueMessage>& messages);
// Reads the JSON form (an object with the six keys in any order, or the six
// values as an array). Errors are Serde with the reader's text.
Result<QueueMessage> from_json(std::string_view text);

struct QueueStats {
    std::string queue_name;
    uint64_t message_count = 0;
    uint32_t consumer_count = 0;
    // Carried for readers outside zorv; nothing here reads them.
    uint64_t messages_sent = 0;
    uint64_t messages_received = 0;
    uint64_t messages_acked = 0;
    uint64_t messages_nacked = 0;
    uint64_t messages_failed = 0;
    uint64_t bytes_transferred = 0;
    uint32_t backend_instances = 0;  // the in-process backend sets 1

    friend bool operator==(const QueueStats&, const QueueStats&) = default;
};

class QueueProducer {
public:
    virtual ~QueueProducer() = default;
    virtual Async<Result<>> send(QueueMessage message) = 0;
    virtual Async<Result<>> send_batch(std::vector<QueueMessage> messages) = 0;
    // Sends a copy of each message through send(), in order; the first
    // failure ends it. `messages` must outlive the awaited call.
    Async<Result<>> send_multi(const std::vector<QueueMessage>& messages);
};

class QueueConsumer {
public:
    virtual ~QueueConsumer() = default;
    // None when no message is available within the backend's wait, and at
    // once while paused.
    virtual Async<Result<std::optional<QueueMessage>>> receive() = 0;
    virtual Async<Result<>> ack(std::string message_id) = 0;
    virtual Async<Result<>> nack(std::string message_id) = 0;
    // While paused, receive answers none at once; nothing else changes.
    virtual Async<Result<>> pause();
    virtual Async<Result<>> resume();

    // `count` receives in a row, none entries kept. When one fails, the
    // messages already taken go back to the queue (hand_back) and its error
    // is returned; when giving them back fails too, the error says so.
    Async<Result<std::vector<std::optional<QueueMessage>>>> receive_multi(uint64_t count);
    // Acks in order; the first failure ends it. `ids` must outlive the call.
    Async<Result<>> ack_multi(const std::vector<std::string>& ids);

    // Returns messages this consumer received but its caller will never see,
    // so that they are delivered again, ahead of what is queued. The default
    // nacks each one. A failure must not strand them: nobody will settle
    // them by id.
    virtual Async<Result<>> hand_back(std::vector<QueueMessage> messages);

protected:
    bool paused() const { return paused_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> paused_{false};
};

class Queue {
public:
    virtual ~Queue() = default;
    virtual Async<Result<std::unique_ptr<QueueProducer>>> create_producer() = 0;
    virtual Async<Result<std::unique_ptr<QueueConsumer>>> create_consumer(std::string consumer_id) = 0;
    virtual Async<Result<QueueStats>> get_stats() = 0;
    virtual Async<Result<>> purge() = 0;
    virtual Async<Result<>> del() = 0;  // `delete`: the queue with its messages
};

using QueueHandle = std::shared_ptr<Queue>;

}  // namespace zorv::queue
