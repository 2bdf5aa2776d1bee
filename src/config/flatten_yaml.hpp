// YAML streams read with libyaml's event parser. The events of a whole stream
// are kept, aliases pointing at their anchored nodes, so flattening can
// expand an alias by walking its node again. What aliases produce is counted
// while parsing: a stream whose aliases would expand past a fixed number of
// nodes or bytes, or nest too deep, is refused before anything is flattened.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

class Config;

// Nodes that aliases of one stream may produce in all: far above what a
// configuration needs, low enough that a small alias bomb stays cheap (every
// node produced can become a key of the map).
inline constexpr uint64_t kMaxYamlAliasNodes = 100'000;
// Scalar bytes that aliases of one stream may produce in all: one large
// scalar aliased a few times costs as much as many nodes.
inline constexpr uint64_t kMaxYamlAliasBytes = uint64_t{64} << 20;

struct YamlEvent {
    enum Type : uint8_t { Scalar, SeqStart, MapStart, End, Alias };
    Type type;
    bool plain = false;   // a plain (unquoted, non-block) scalar
    uint32_t link = 0;    // start: index of its End; alias: index of its node
    uint32_t depth = 0;   // collections nested in the expanded node
    uint64_t size = 1;    // nodes in the expanded node (saturating)
    uint64_t bytes = 0;   // scalar bytes in the expanded node (saturating)
    std::string tag{};    // resolved tag, "" when none
    std::string value{};  // scalar text
};

// One parsed stream; `documents` holds the index of each document's root.
struct YamlStream {
    std::vector<YamlEvent> events;
    std::vector<uint32_t> documents;
};

// One node of a parsed stream.
struct YamlNode {
    const YamlStream& stream;
    uint32_t index;
};

// The whole stream, or the reader's message with its position. A byte-order
// mark may open the stream.
std::expected<YamlStream, std::string> parse_yaml_stream(std::string_view text);

// Stores every scalar of `value` under `prefix` joined with its path. Plain
// scalars are resolved by the YAML 1.2 core schema; quoted ones are strings.
void flatten_yaml_static(const YamlNode& value, std::string_view prefix, Config& map);

}  // namespace zorv
