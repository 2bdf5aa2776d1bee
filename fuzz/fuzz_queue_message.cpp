// The queue message JSON reader: any text gives a message or an error; what
// it accepts is JSON with the same values; a message read back from its own
// JSON form is the same message, written the same way. The input also seeds
// a message of its own (id, payload, a header), which reads back equal when
// its texts are UTF-8.
// links: zorv_fuzz_services
#include <optional>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "queue/core.hpp"

namespace queue = zorv::queue;

namespace {

void check_round_trip(const queue::QueueMessage& m) {
    std::string text = queue::to_json(m);
    auto back = queue::from_json(text);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == m);
    FUZZ_CHECK(queue::to_json(*back) == text);
    // The array form carries it too.
    auto array = queue::to_json_array({m});
    FUZZ_CHECK(array == "[" + text + "]");
}

// nlohmann's reading of the text, or nothing when all it refuses is a number
// past a double's range: the grammar allows one, and a field the reader skips
// may hold it.
std::optional<nlohmann::json> general_parse(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range&) {
        return std::nullopt;
    } catch (const nlohmann::json::parse_error&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = as_text(data, size);

    auto m = queue::from_json(text);
    if (m) {
        FUZZ_CHECK(m->timestamp.nanos < 1'000'000'000u);
        FUZZ_CHECK(zorv::text::valid_utf8(m->id));
        for (const auto& [k, v] : m->headers) FUZZ_CHECK(zorv::text::valid_utf8(k) && zorv::text::valid_utf8(v));
        check_round_trip(*m);
        // The strict reader accepts nothing a general JSON parser refuses,
        // and reads the same values.
        if (auto j = general_parse(text)) {
            FUZZ_CHECK(j->is_object() || j->is_array());
            const auto& id = j->is_object() ? j->at("id") : j->at(0);
            const auto& payload = j->is_object() ? j->at("payload") : j->at(1);
            FUZZ_CHECK(id.get<std::string>() == m->id);
            FUZZ_CHECK(payload.size() == m->payload.size());
            for (size_t i = 0; i < payload.size(); ++i)
                FUZZ_CHECK(payload[i].get<uint8_t>() == static_cast<uint8_t>(m->payload[i]));
        }
    } else {
        FUZZ_CHECK(!m.error().display().empty());
    }

    // A message made from the input: the first byte picks the numbers, the
    // rest is split in two for the id and a header value.
    queue::QueueMessage made;
    made.payload = std::string(text);
    if (size > 0) {
        std::string_view rest = text.substr(1);
        size_t half = rest.size() / 2;
        made.id = std::string(rest.substr(0, half));
        made.headers[made.id] = std::string(rest.substr(half));
        made.headers["k"] = "";
        made.retry_count = data[0] & 1 ? UINT32_MAX : data[0];
        made.max_retries = data[0] & 2 ? 0 : UINT32_MAX - data[0];
        made.timestamp = {data[0] & 4 ? UINT64_MAX : uint64_t{data[0]} << 40, data[0] * 3'921'568u};
    }
    bool utf8 = zorv::text::valid_utf8(made.id);
    for (const auto& [k, v] : made.headers) utf8 = utf8 && zorv::text::valid_utf8(v);
    if (utf8) {
        check_round_trip(made);
    } else {
        // Stray bytes are written as U+FFFD: the text still reads.
        FUZZ_CHECK(queue::from_json(queue::to_json(made)).has_value());
    }
    return 0;
}
