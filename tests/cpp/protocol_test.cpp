/*
 * Tests ProtocolManager's replies, byte accounting and connection state, along with the frame JSON
 * helpers, using a fixed clock so every timestamp is the same known value. Expected replies are
 * built as text by reply. Payload bytes are written by bytes_json as a JSON array of unsigned
 * numbers, matching how frames print their payloads. Byte counts are checked by rebuilding the
 * frame a send should produce and comparing its serialized size with both frame_json_size and the
 * manager's stats.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/protocol.hpp"

namespace zorv::protocol {
namespace {

// This timestamp is returned by fixed_clock; handing that clock to ProtocolManager makes every
// reply and frame carry kT.
constexpr uint64_t kT = 1700000000123;
uint64_t fixed_clock() { return kT; }

// target_json and data_json are inserted verbatim, so callers pass already encoded JSON, including
// the quotes around a string target.
std::string reply(bool ok, uint64_t seq, std::string_view target_json, std::string_view data_json) {
    return std::string("{\"success\":") + (ok ? "true" : "false") + ",\"sequence_number\":" + std::to_string(seq) +
           ",\"target_id\":" + std::string(target_json) + ",\"response_data\":" + std::string(data_json) +
           ",\"timestamp\":" + std::to_string(kT) + "}";
}

std::string bytes_json(std::string_view s) {
    std::string out = "[";
    for (size_t i = 0; i < s.size(); ++i) {
        if (i) out += ',';
        // The cast to unsigned char prints a byte such as 0xff as 255 rather than as a negative
        // number.
        out += std::to_string(static_cast<unsigned char>(s[i]));
    }
    return out + "]";
}

TEST(ProtocolManager, RepliesAreGoldenAndNumberedInCallOrder) {
    ProtocolManager m(&fixed_clock);
    const std::string framed = bytes_json(kFramedText);
    // response_data is always the bytes of kFramedText, whatever the payload, and sequence numbers
    // count 0, 1, 2 per manager in call order.
    EXPECT_EQ(m.send_message("abc", "hi"), reply(true, 0, "\"abc\"", framed));
    EXPECT_EQ(m.send_message("abc", ""), reply(true, 1, "\"abc\"", framed));
    // In the target, the quote and the newline are escaped, while the slash, 0x7f and the UTF-8
    // bytes pass through unchanged.
    EXPECT_EQ(m.send_message("q\"\n/\x7f\xc3\xa9", "x"), reply(true, 2, "\"q\\\"\\n/\x7f\xc3\xa9\"", framed));
    ProtocolManager other(&fixed_clock);
    // A second manager starts its own count at 0.
    EXPECT_EQ(other.send_message("abc", "hi"), reply(true, 0, "\"abc\"", framed));
}

TEST(ProtocolManager, BytesSentIsTheWholeFrameText) {
    struct Case {
        std::string target, data;
    };
    const Case cases[] = {{"abc", "hi"}, {"", ""}, {"t\x01\"\\", std::string("\x00\xff\x0a\x64", 4)},
                          {"\xe2\x82\xac", std::string(1024, '\x7f')}};
    for (const auto& c : cases) {
        ProtocolManager m(&fixed_clock);
        m.send_message(c.target, c.data);
        // This is the frame a send of this case should produce: sequence 0 for a fresh manager,
        // length equal to the payload size, the fixed timestamp and source protocol_manager.
        Frame f{.header = {.frame_type = FrameType::Data, .sequence_number = 0,
                           .length = static_cast<uint32_t>(c.data.size()), .timestamp = kT, .flags = 0},
                .payload = c.data, .source_id = "protocol_manager", .target_id = c.target};
        std::string text;
        append_frame_json(text, f);
        // frame_json_size must predict the serialized length exactly, and bytes_sent must equal
        // that same length.
        EXPECT_EQ(frame_json_size(f), text.size()) << c.target;
        ProtocolStats s = m.stats();
        EXPECT_EQ(s.bytes_sent, text.size()) << c.target;
        EXPECT_EQ(s.messages_sent, 1u);
        EXPECT_EQ(s.messages_failed, 0u);
    }
    // The worked example: a three-letter target and two bytes give 155 plus
    // the timestamp's digits.
    ProtocolManager m(&fixed_clock);
    m.send_message("abc", "hi");
    EXPECT_EQ(m.stats().bytes_sent, 155u + std::to_string(kT).size());
}

TEST(ProtocolManager, FrameTextFollowsTheMemberOrder) {
    Frame f{.header = {.frame_type = FrameType::Data, .sequence_number = 7, .length = 2, .timestamp = 5, .flags = 0},
            .payload = "hi", .source_id = "protocol_manager", .target_id = "x"};
    std::string text;
    append_frame_json(text, f);
    // Keys appear in the order the Frame and header members are declared, and the payload "hi"
    // prints as its bytes 104 and 105.
    EXPECT_EQ(text,
              "{\"header\":{\"frame_type\":\"Data\",\"sequence_number\":7,\"length\":2,\"timestamp\":5,"
              "\"flags\":0},\"payload\":[104,105],\"source_id\":\"protocol_manager\",\"target_id\":\"x\"}");
}

TEST(ProtocolManager, FrameLengthMustFitThirtyTwoBits) {
    EXPECT_EQ(frame_length(0).value(), 0u);
    EXPECT_EQ(frame_length(UINT32_MAX).value(), UINT32_MAX);
    // 2^32 is the first length that no longer fits, and each refusal names the 32-bit length
    // field.
    for (uint64_t n : {uint64_t{1} << 32, (uint64_t{1} << 32) + 2, UINT64_MAX}) {
        auto r = frame_length(n);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().display().find("32-bit length field"), std::string::npos);
    }
}

TEST(ProtocolManager, ConnectionsStayEmptyAndInitializeAdoptsTheProtocol) {
    ProtocolManager m;
    EXPECT_FALSE(m.get_connection_info("a").has_value());
    EXPECT_FALSE(m.close_connection("a"));
    EXPECT_EQ(m.default_protocol(), ProtocolType::Global);
    EXPECT_FALSE(m.initialized());
    // initialize adopts the config's protocol type as the default and marks the manager
    // initialized; before it, the default is Global.
    m.initialize(ProtocolConfig{.protocol_type = ProtocolType::Private});
    EXPECT_EQ(m.default_protocol(), ProtocolType::Private);
    EXPECT_TRUE(m.initialized());
}

}  // namespace
}  // namespace zorv::protocol
