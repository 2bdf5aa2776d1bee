// ZORVQueueConfig, ZORVQueueBackendType, ZORVRetryPolicy and ZORVDeadLetterConfig.
#include "py/classes.hpp"
#include "py/toolkit.hpp"
#include "queue/config.hpp"

namespace zorv::py {

using queue::BackendType;
using queue::DeadLetterConfig;
using queue::QueueConfig;
using queue::RetryPolicy;

// Built through make_enum with four named variants. type_ZORVQueueConfig runs this registration
// first, so reading backend_type can already hand out these variant objects. from_string is its
// only extra member, a static method taking one string.
ZORV_PY_CLASS(type_ZORVQueueBackendType, {
    return make_enum<BackendType>(
        "ZORVQueueBackendType",
        "Enum representing supported queue backend types.\n\n"
        "This enum defines the different queue backends that can be used with the ZORV queue system.",
        {{"Memory", BackendType::Memory},
         {"RabbitMQ", BackendType::RabbitMQ},
         {"Kafka", BackendType::Kafka},
         {"Redis", BackendType::Redis}},
        [](Class<BackendType>& cls) {
            // A new object, as every factory gives.
            cls.def_static<[](std::string s) -> Made<BackendType> {
                // Parsing, and what happens with an unknown name, rest with
                // queue::backend_type_from_string. wrap then turns the parsed variant into its
                // Python object; for an enumeration that is a new reference to the variant's
                // registered object, so two results for the same variant are identical.
                return {wrap<BackendType>(queue::backend_type_from_string(s))};
            }>(
                "from_string", "(s)");
        });
})

ZORV_PY_CLASS(type_ZORVQueueConfig, {
    type_ZORVQueueBackendType();  // backend_type hands out its instances
    Class<QueueConfig> cls("ZORVQueueConfig",
                           "Main queue configuration structure.\n\n"
                           "This structure contains all the configuration options for the queue system, including\n"
                           "backend selection, connection settings, timeouts, retry policies, and dead letter queue\n"
                           "configuration.");
    cls.init<[] { return QueueConfig{}; }>("()");
    cls.def_static<[] { return QueueConfig{}; }>("py_new_with_memory_backend", "()");
    cls.def_static<[](std::string connection_string) { return QueueConfig::with_redis(std::move(connection_string)); }>(
        "py_new_with_redis_backend", "(connection_string)");
    cls.field<&QueueConfig::enabled>("enabled", "Whether the queue system is enabled");
    // A new object on each read, holding the stored variant.
    cls.prop<[](const QueueConfig& c) -> Made<BackendType> { return {wrap<BackendType>(c.backend_type)}; },
             [](QueueConfig& c, BackendType t) { c.backend_type = t; }>("backend_type",
                                                                         "The type of queue backend to use");
    cls.field<&QueueConfig::connection_string>("connection_string", "Connection string for the queue backend");
    cls.field<&QueueConfig::max_connections>("max_connections", "Maximum number of connections to the queue backend");
    cls.field<&QueueConfig::message_max_size>("message_max_size", "Maximum size of messages in bytes");
    cls.field<&QueueConfig::consumer_timeout_ms>("consumer_timeout_ms", "Timeout for consumer operations in milliseconds");
    cls.field<&QueueConfig::producer_timeout_ms>("producer_timeout_ms", "Timeout for producer operations in milliseconds");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVRetryPolicy, {
    Class<RetryPolicy> cls("ZORVRetryPolicy",
                           "Configuration for message retry behavior.\n\n"
                           "This structure defines the retry policy for failed messages, including maximum retry\n"
                           "attempts, initial delay, maximum delay, and backoff multiplier.");
    cls.init<[] { return RetryPolicy{}; }>("()");
    cls.def_static<[](uint32_t max_retries, uint64_t initial_delay_ms, uint64_t max_delay_ms, double backoff_multiplier) {
        // Aggregate initialization fills the fields in declaration order, so the argument order
        // must match RetryPolicy's members: max_retries, initial_delay_ms, max_delay_ms,
        // backoff_multiplier. Values are stored as given with no cross-check. For example (5, 100,
        // 10000, 2.0) gives five retries, a 100 ms first delay, a 10000 ms cap and a factor of
        // 2.0, and (5, 500, 100, 2.0) is accepted just the same.
        return RetryPolicy{max_retries, initial_delay_ms, max_delay_ms, backoff_multiplier};
    }>("py_new_with_values", "(max_retries, initial_delay_ms, max_delay_ms, backoff_multiplier)");
    cls.field<&RetryPolicy::max_retries>("max_retries", "Maximum number of retry attempts for a failed message");
    cls.field<&RetryPolicy::initial_delay_ms>("initial_delay_ms", "Initial delay in milliseconds before the first retry");
    cls.field<&RetryPolicy::max_delay_ms>("max_delay_ms", "Maximum delay in milliseconds between retries");
    cls.field<&RetryPolicy::backoff_multiplier>(
        "backoff_multiplier", "Multiplier for exponential backoff (e.g., 2.0 for doubling delay each retry)");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVDeadLetterConfig, {
    Class<DeadLetterConfig> cls("ZORVDeadLetterConfig",
                                "Configuration for dead letter queue functionality.\n\n"
                                "This structure defines the configuration for dead letter queues, which are used to store\n"
                                "messages that have failed to process after maximum retry attempts.");
    cls.init<[] { return DeadLetterConfig{}; }>("()");
    cls.def_static<[](std::string dead_letter_queue_name, uint32_t ttl_hours) {
        // Sets enabled to true and fixes max_retry_count at 3; a caller needing another count
        // assigns the max_retry_count field afterwards. For example py_new_enabled("dlq", 24)
        // gives enabled True, max_retry_count 3, dead_letter_queue_name "dlq" and ttl_hours 24. As
        // with the other aggregate factories, the positional order must follow DeadLetterConfig's
        // member order.
        return DeadLetterConfig{true, 3, std::move(dead_letter_queue_name), ttl_hours};
    }>("py_new_enabled", "(dead_letter_queue_name, ttl_hours)");
    cls.field<&DeadLetterConfig::enabled>("enabled", "Whether dead letter queue functionality is enabled");
    cls.field<&DeadLetterConfig::max_retry_count>(
        "max_retry_count", "Maximum number of retry attempts before a message is sent to the dead letter queue");
    cls.field<&DeadLetterConfig::dead_letter_queue_name>("dead_letter_queue_name", "Name of the dead letter queue");
    cls.field<&DeadLetterConfig::ttl_hours>("ttl_hours", "Time-to-live for messages in the dead letter queue in hours");
    return cls.make();
})

}  // namespace zorv::py
