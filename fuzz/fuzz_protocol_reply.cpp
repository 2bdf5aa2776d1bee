// The protocol manager's reply to any target and data (split at the first
// NUL): a JSON object that reports success, the sequence number counting up
// from 0, the clock's time and the target (exactly, for a UTF-8 target), and
// the counted frame size matches the frame text actually written.
// links: zorv_fuzz_services
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "protocol/protocol.hpp"

namespace p = zorv::protocol;

namespace {
constexpr uint64_t kClock = 1'700'000'000'123;
uint64_t fixed_clock() { return kClock; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = as_text(data, size);
    size_t nul = text.find('\0');
    std::string_view target = nul == std::string_view::npos ? text : text.substr(0, nul);
    std::string_view payload = nul == std::string_view::npos ? text : text.substr(nul + 1);

    p::ProtocolManager manager(&fixed_clock);
    for (uint64_t seq = 0; seq < 2; ++seq) {
        auto reply = nlohmann::json::parse(manager.send_message(target, payload), nullptr, false);
        FUZZ_CHECK(reply.is_object() && reply.size() == 5);
        FUZZ_CHECK(reply.at("success") == true);
        FUZZ_CHECK(reply.at("sequence_number") == seq);
        FUZZ_CHECK(reply.at("timestamp") == kClock);
        if (zorv::text::valid_utf8(target)) FUZZ_CHECK(reply.at("target_id").get<std::string>() == target);
        std::string said;
        for (const auto& b : reply.at("response_data")) said += static_cast<char>(b.get<uint8_t>());
        FUZZ_CHECK(said == p::kFramedText);
    }

    // The frame the manager counts, written out.
    p::Frame frame{.header = {.frame_type = p::FrameType::Data, .sequence_number = 1,
                              .length = static_cast<uint32_t>(payload.size()), .timestamp = kClock, .flags = 0},
                   .payload = std::string(payload), .source_id = "protocol_manager",
                   .target_id = std::string(target)};
    std::string written;
    p::append_frame_json(written, frame);
    FUZZ_CHECK(p::frame_json_size(frame) == written.size());
    auto parsed = nlohmann::json::parse(written, nullptr, false);
    FUZZ_CHECK(parsed.is_object() && parsed.at("payload").size() == payload.size());
    p::ProtocolStats stats = manager.stats();
    FUZZ_CHECK(stats.messages_sent == 2 && stats.messages_failed == 0);
    // Sequence numbers 0 and 1 are one digit each: both frames are this size.
    FUZZ_CHECK(stats.bytes_sent == 2 * written.size());
    return 0;
}
