#include "queue/config.hpp"

#include <string>

namespace zorv::queue {

BackendType backend_type_from_string(std::string_view s) {
    // Unicode lower-casing; of all non-ASCII characters only the Kelvin sign
    // (U+212A) lower-cases to an ASCII letter, so the rest cannot match.
    std::string low;
    low.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s.substr(i, 3) == "\xE2\x84\xAA") {
            low += 'k';
            i += 2;
            continue;
        }
        char c = s[i];
        low += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (low == "memory") return BackendType::Memory;
    if (low == "rabbitmq") return BackendType::RabbitMQ;
    if (low == "kafka") return BackendType::Kafka;
    if (low == "redis") return BackendType::Redis;
    return BackendType::Memory;
}

}  // namespace zorv::queue
