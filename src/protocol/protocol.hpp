// The protocol manager: frames a message for a named target, counts the
// frame and answers with a JSON reply. Nothing is transmitted.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "core/async_rwlock.hpp"
#include "core/error.hpp"

namespace zorv::protocol {

enum class FrameType : uint8_t { Data, Control, Heartbeat, Ack, Error };
enum class ProtocolType : uint8_t { Global, Private };
enum class SecurityLevel : uint8_t { None, Standard, High, Military };
enum class ProtocolHealth : uint8_t { Healthy, Degraded, Unhealthy, Unknown };
enum class ProtocolStatus : uint8_t { Inactive, Initializing, Ready, Error };
enum class ConnectionState : uint8_t { Disconnected, Connecting, Connected, Disconnecting };

std::string_view frame_type_name(FrameType t);

struct FrameHeader {
    FrameType frame_type = FrameType::Data;
    uint64_t sequence_number = 0;
    uint32_t length = 0;
    uint64_t timestamp = 0;  // milliseconds since the Unix epoch
    uint16_t flags = 0;
};

struct Frame {
    FrameHeader header;
    std::string payload;  // bytes
    std::string source_id;
    std::string target_id;
};

struct ProtocolResponse {
    bool success = false;
    uint64_t sequence_number = 0;
    std::string target_id;
    std::string response_data;  // bytes
    uint64_t timestamp = 0;
};

struct ProtocolStats {
    uint64_t messages_sent = 0;
    uint64_t messages_received = 0;  // nothing receives
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    uint64_t messages_failed = 0;
    uint64_t reconnections = 0;
};

struct ConnectionInfo {
    std::string connection_id;
    std::string remote_address;
    std::string protocol_name;
    uint64_t connected_at = 0;
    uint64_t last_activity = 0;
    ConnectionState state = ConnectionState::Disconnected;
};

struct ConnectionStats {
    uint64_t frames_sent = 0;
    uint64_t frames_received = 0;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
};

struct MessageFlags {
    bool requires_ack = false;
    bool compressed = false;
    bool encrypted = false;
};

struct ProtocolConfig {
    ProtocolType protocol_type = ProtocolType::Global;
    SecurityLevel security_level = SecurityLevel::Standard;
    uint64_t timeout_ms = 30000;
};

// What the reply says on success: the frame was built and counted, and
// nothing was transmitted.
inline constexpr std::string_view kFramedText = "Message framed and counted; not transmitted";

// The header's length field: the payload's length, refused when it does not
// fit in 32 bits instead of being cut to its low bits.
Result<uint32_t> frame_length(uint64_t payload_size);

// Compact JSON texts, members in declaration order.
void append_frame_json(std::string& out, const Frame& frame);
void append_response_json(std::string& out, const ProtocolResponse& response);
// Length of append_frame_json's text, without building it.
uint64_t frame_json_size(const Frame& frame);

// Milliseconds since the Unix epoch; 0 before it.
uint64_t now_millis();

class ProtocolManager {
public:
    using Clock = uint64_t (*)();
    explicit ProtocolManager(Clock clock = &now_millis);

    // Frames, counts and answers; never fails (a refused frame is reported in
    // the reply with success false).
    std::string send_message(std::string_view target, std::string_view data);

    void initialize(const ProtocolConfig& config);
    std::optional<ConnectionInfo> get_connection_info(const std::string& connection_id) const;
    bool close_connection(const std::string& connection_id);
    ProtocolStats stats() const;
    ProtocolType default_protocol() const { return default_protocol_; }
    bool initialized() const;

private:
    std::shared_ptr<AsyncRwLock<ProtocolStats>> stats_;
    std::shared_ptr<AsyncRwLock<std::map<std::string, ConnectionInfo>>> connections_;
    std::shared_ptr<std::atomic<uint64_t>> sequence_counter_;
    std::shared_ptr<AsyncRwLock<bool>> initialized_;
    ProtocolType default_protocol_ = ProtocolType::Global;
    Clock clock_;
};

}  // namespace zorv::protocol
