// Settings records of the message queues. Only backend_type and
// connection_string are acted on (by the queue manager); the rest is carried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::queue {

enum class BackendType : uint8_t { Memory = 0, RabbitMQ = 1, Kafka = 2, Redis = 3 };

// "Memory", "RabbitMQ", "Kafka", "Redis"
constexpr std::string_view backend_type_name(BackendType t) {
    constexpr std::string_view names[] = {"Memory", "RabbitMQ", "Kafka", "Redis"};
    return names[static_cast<int>(t)];
}

// By the lower-cased name; anything else, untrimmed, is Memory.
BackendType backend_type_from_string(std::string_view s);

struct RetryPolicy {
    uint32_t max_retries = 3;
    uint64_t initial_delay_ms = 1000;
    uint64_t max_delay_ms = 60000;
    double backoff_multiplier = 2.0;
};

struct DeadLetterConfig {
    bool enabled = false;
    uint32_t max_retry_count = 3;
    std::string dead_letter_queue_name = "dead_letter";
    uint32_t ttl_hours = 24;
};

inline constexpr std::string_view kDefaultConnectionString = "memory://localhost";

struct QueueConfig {
    bool enabled = true;
    BackendType backend_type = BackendType::Memory;
    std::string connection_string{kDefaultConnectionString};
    uint32_t max_connections = 10;
    uint64_t message_max_size = 1048576;
    uint64_t consumer_timeout_ms = 30000;
    uint64_t producer_timeout_ms = 5000;
    RetryPolicy retry_policy;
    std::optional<DeadLetterConfig> dead_letter_config;

    static QueueConfig with_redis(std::string connection_string) {
        QueueConfig c;
        c.backend_type = BackendType::Redis;
        c.connection_string = std::move(connection_string);
        return c;
    }
};

}  // namespace zorv::queue
