/*
 * Writes frames and responses as compact JSON, with byte strings as arrays of decimal numbers, and
 * predicts the length of a frame's JSON without writing its payload. ProtocolManager builds no
 * frame and passes nothing on. Instead, send_message numbers the message, measures the frame it
 * would make, counts it in the stats and answers with a response JSON. The stats, connections,
 * sequence counter and initialized flag are each held behind a shared pointer, and each lock is
 * taken on its own.
 */
#include "protocol/protocol.hpp"

#include <array>
#include <charconv>
#include <ctime>

#include "core/json_text.hpp"

namespace zorv::protocol {
namespace {

constexpr std::string_view kSourceId = "protocol_manager";

void append_uint(std::string& out, uint64_t v) {
    // 24 bytes hold the 20 digits of the largest uint64_t.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// "[104,105]": each byte in decimal, comma separated.
void append_byte_array(std::string& out, std::string_view bytes) {
    out += '[';
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        append_uint(out, static_cast<unsigned char>(bytes[i]));
    }
    out += ']';
}

uint64_t byte_array_size(std::string_view bytes) {
    // An empty payload is just the two brackets.
    if (bytes.empty()) return 2;
    uint64_t n = 2 + (bytes.size() - 1);  // brackets and commas
    // For example, "hi" is the bytes 104 and 105, giving 2 + 1 + 3 + 3 = 9, the length of
    // [104,105].
    for (unsigned char c : bytes) n += c >= 100 ? 3 : c >= 10 ? 2 : 1;
    return n;
}

uint64_t string_size(std::string_view s) {
    // Escapes the text into a scratch buffer and counts the result, so the size follows whatever
    // escaping json_text applies.
    std::string scratch;
    json_text::append_string(scratch, s);
    return scratch.size();
}

void append_header(std::string& out, const FrameHeader& h) {
    out += "{\"frame_type\":\"";
    out += frame_type_name(h.frame_type);
    out += "\",\"sequence_number\":";
    append_uint(out, h.sequence_number);
    out += ",\"length\":";
    append_uint(out, h.length);
    out += ",\"timestamp\":";
    append_uint(out, h.timestamp);
    out += ",\"flags\":";
    append_uint(out, h.flags);
    out += '}';
}

// {"header":H,"payload":P,"source_id":S,"target_id":T}
uint64_t frame_size(const FrameHeader& h, std::string_view payload, std::string_view source,
                    std::string_view target) {
    std::string head;
    append_header(head, h);
    // The constants are the fixed key texts of append_frame_json: 10 for {"header":, 11 for
    // ,"payload":, 13 each for ,"source_id": and ,"target_id":, and 1 for the closing brace.
    // Changing a key there means changing its count here.
    return 10 + head.size() + 11 + byte_array_size(payload) + 13 + string_size(source) + 13 +
           string_size(target) + 1;
}

std::string response_json(const ProtocolResponse& r) {
    std::string out;
    // Allows up to four characters per byte: three digits and a comma.
    out.reserve(96 + r.target_id.size() + r.response_data.size() * 4);
    append_response_json(out, r);
    return out;
}

}  // namespace

std::string_view frame_type_name(FrameType t) {
    static constexpr std::array<std::string_view, 5> kNames = {"Data", "Control", "Heartbeat", "Ack", "Error"};
    return kNames[static_cast<size_t>(t)];
}

Result<uint32_t> frame_length(uint64_t payload_size) {
    // For example, a payload of exactly 4294967296 bytes is one past UINT32_MAX and is refused.
    if (payload_size > UINT32_MAX)
        return fail(Error::invalid_input("payload of " + std::to_string(payload_size) +
                                         " bytes does not fit the frame's 32-bit length field"));
    return static_cast<uint32_t>(payload_size);
}

void append_frame_json(std::string& out, const Frame& f) {
    out += "{\"header\":";
    append_header(out, f.header);
    out += ",\"payload\":";
    append_byte_array(out, f.payload);
    out += ",\"source_id\":";
    json_text::append_string(out, f.source_id);
    out += ",\"target_id\":";
    json_text::append_string(out, f.target_id);
    out += '}';
}

uint64_t frame_json_size(const Frame& f) {
    return frame_size(f.header, f.payload, f.source_id, f.target_id);
}

void append_response_json(std::string& out, const ProtocolResponse& r) {
    out += r.success ? "{\"success\":true" : "{\"success\":false";
    out += ",\"sequence_number\":";
    append_uint(out, r.sequence_number);
    out += ",\"target_id\":";
    json_text::append_string(out, r.target_id);
    out += ",\"response_data\":";
    append_byte_array(out, r.response_data);
    out += ",\"timestamp\":";
    append_uint(out, r.timestamp);
    out += '}';
}

uint64_t now_millis() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    // Wall-clock time in milliseconds; a clock before the epoch reads as 0.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

ProtocolManager::ProtocolManager(Clock clock)
    : stats_(std::make_shared<AsyncRwLock<ProtocolStats>>()),
      connections_(std::make_shared<AsyncRwLock<std::map<std::string, ConnectionInfo>>>()),
      sequence_counter_(std::make_shared<std::atomic<uint64_t>>(0)),
      initialized_(std::make_shared<AsyncRwLock<bool>>(false)),
      clock_(clock) {}

std::string ProtocolManager::send_message(std::string_view target, std::string_view data) {
    const uint64_t timestamp = clock_();
    // Taken before any check, so a failed message also uses up a sequence number.
    const uint64_t seq = sequence_counter_->fetch_add(1, std::memory_order_relaxed);

    // Every holder runs to completion without waiting, so the lock is free;
    // the blocking form is only a fallback.
    auto count = [&](auto&& update) {
        auto guard = stats_->try_write("protocol stats for send_message");
        if (!guard) guard = stats_->blocking_write("protocol stats for send_message");
        // When neither guard is obtained, the update is not applied and the send carries on.
        if (guard) update(**guard);
    };

    ProtocolResponse reply{.success = true, .sequence_number = seq, .target_id = std::string(target),
                           .response_data = {}, .timestamp = timestamp};
    auto length = frame_length(data.size());
    // A payload too long for the 32-bit length field is counted as failed and answered with
    // success false and the error text as response data.
    if (!length) {
        count([](ProtocolStats& s) { ++s.messages_failed; });
        reply.success = false;
        reply.response_data = "Serialization error: " + length.error().display();
        return response_json(reply);
    }
    // The frame text is only measured, so its size is computed, not written.
    const FrameHeader header{.frame_type = FrameType::Data, .sequence_number = seq, .length = *length,
                             .timestamp = timestamp, .flags = 0};
    // The size covers the whole frame JSON, including the header and the source and target ids,
    // not only the payload.
    const uint64_t size = frame_size(header, data, kSourceId, target);
    count([&](ProtocolStats& s) {
        ++s.messages_sent;
        s.bytes_sent += size;
    });
    // The reply carries the fixed kFramedText, not the frame.
    reply.response_data = std::string(kFramedText);
    return response_json(reply);
}

void ProtocolManager::initialize(const ProtocolConfig& config) {
    // Stored outside the flag's lock; only the flag itself is written under it.
    default_protocol_ = config.protocol_type;
    auto guard = initialized_->try_write("protocol initialized flag for initialize");
    if (!guard) guard = initialized_->blocking_write("protocol initialized flag for initialize");
    if (guard) **guard = true;
}

bool ProtocolManager::initialized() const {
    auto guard = initialized_->try_read("protocol initialized flag");
    // A lock that cannot be taken at once reads as not initialized.
    return guard && **guard;
}

std::optional<ConnectionInfo> ProtocolManager::get_connection_info(const std::string& connection_id) const {
    auto guard = connections_->try_read("connections for get_connection_info");
    if (!guard) return std::nullopt;
    auto it = (*guard)->find(connection_id);
    // A busy lock and an unknown id both give nothing; a hit returns a copy of the entry.
    if (it == (*guard)->end()) return std::nullopt;
    return it->second;
}

bool ProtocolManager::close_connection(const std::string& connection_id) {
    auto guard = connections_->try_write("connections for close_connection");
    if (!guard) return false;
    // Returns false both for an id that is not present and for a lock that could not be taken at
    // once.
    return (*guard)->erase(connection_id) > 0;
}

ProtocolStats ProtocolManager::stats() const {
    auto guard = stats_->try_read("protocol stats for stats");
    // A busy lock gives default-constructed stats rather than waiting.
    if (!guard) return {};
    return **guard;
}

}  // namespace zorv::protocol
