#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <fmt/format.h>

namespace zorv {
namespace {

constexpr std::array<ErrorVariantInfo, kErrorKindCount> kInfo{{
    {"Io", {"_0"}, 1, true, "IO error: ", nullptr},
    {"Serde", {"_0"}, 1, true, "Serialization error: ", nullptr},
    {"Config", {"_0"}, 1, true, "Configuration error: ", nullptr},
    {"Hook", {"_0"}, 1, true, "Hook error: ", nullptr},
    {"Prometheus", {"_0"}, 1, true, "Prometheus error: ", nullptr},
    {"ServiceMesh", {"_0"}, 1, true, "Service mesh error: ", nullptr},
    {"InvalidState", {"_0"}, 1, true, "Invalid state: ", nullptr},
    {"InvalidInput", {"_0"}, 1, true, "Invalid input: ", nullptr},
    {"SecurityViolation", {"_0"}, 1, true, "Security violation: ", nullptr},
    {"DeviceNotFound", {"device_id"}, 1, false, "Device not found: ", nullptr},
    {"DeviceAllocationFailed", {"device_id", "reason"}, 2, false, "Device allocation failed for ", ": "},
    {"AllocationNotFound", {"allocation_id"}, 1, false, "Allocation not found: ", nullptr},
    {"ModuleNotFound", {"module_name"}, 1, false, "Module not found: ", nullptr},
    {"ModuleInitFailed", {"module_name", "reason"}, 2, false, "Module initialization failed for ", ": "},
    {"ModuleStartFailed", {"module_name", "reason"}, 2, false, "Module start failed for ", ": "},
    {"ModuleShutdownFailed", {"module_name", "reason"}, 2, false, "Module shutdown failed for ", ": "},
    {"CircularDependency", {"modules"}, 1, false, "Circular dependency detected: ", nullptr},
    {"MissingDependency", {"module_name", "dependency"}, 2, false, "Module ", " depends on missing module: "},
    {"Other", {"_0"}, 1, true, "", nullptr},
    {"ExternalError", {"_0"}, 1, true, "External error: ", nullptr},
    {"PoolError", {"_0"}, 1, true, "Pool error: ", nullptr},
    {"DeviceError", {"_0"}, 1, true, "Device error: ", nullptr},
    {"RedisError", {"_0"}, 1, true, "Redis error: ", nullptr},
    {"HttpClientError", {"_0"}, 1, true, "HTTP client error: ", nullptr},
    {"TomlError", {"_0"}, 1, true, "TOML error: ", nullptr},
    {"YamlError", {"_0"}, 1, true, "YAML error: ", nullptr},
    {"Queue", {"_0"}, 1, true, "Queue error: ", nullptr},
}};

struct Range { char32_t lo, hi; };

// Characters the debug form writes as \u{..}: controls, separators other than
// the plain space, format characters, private use, and combining (grapheme
// extending) marks of the common blocks.
constexpr Range kEscaped[] = {
    {0x00, 0x1F}, {0x7F, 0x9F}, {0xA0, 0xA0}, {0xAD, 0xAD}, {0x300, 0x36F}, {0x483, 0x489},
    {0x591, 0x5BD}, {0x5BF, 0x5BF}, {0x5C1, 0x5C2}, {0x5C4, 0x5C5}, {0x5C7, 0x5C7},
    {0x600, 0x605}, {0x610, 0x61A}, {0x61C, 0x61C}, {0x64B, 0x65F}, {0x670, 0x670},
    {0x6D6, 0x6DD}, {0x6DF, 0x6E4}, {0x6E7, 0x6E8}, {0x6EA, 0x6ED}, {0x70F, 0x70F},
    {0x93C, 0x93C}, {0x941, 0x948}, {0x94D, 0x94D}, {0x951, 0x957}, {0x1680, 0x1680},
    {0x180E, 0x180E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F}, {0x20D0, 0x20F0}, {0x3000, 0x3000}, {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xD800, 0xF8FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    {0xF0000, 0x10FFFF},
};

bool escaped(char32_t c) {
    for (auto r : kEscaped) {
        if (c < r.lo) return false;
        if (c <= r.hi) return true;
    }
    return false;
}

// Decodes one UTF-8 sequence; invalid bytes come back as U+FFFD-like markers
// (their byte value, escaped).
char32_t decode(std::string_view s, size_t& i, bool& valid) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    valid = len > 0 && i + len <= s.size();
    if (!valid) { ++i; return b; }
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) { valid = false; ++i; return b; }
        c = (c << 6) | (cb & 0x3F);
    }
    i += len;
    return c;
}

}  // namespace

const ErrorVariantInfo& error_info(ErrorKind k) { return kInfo[static_cast<int>(k)]; }

Error::Error(ErrorKind k, std::string a, std::string b) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
Error::Error(std::vector<std::string> modules)
    : kind_(ErrorKind::CircularDependency), modules_(std::move(modules)) {}

std::string Error::display() const {
    const auto& info = error_info(kind_);
    std::string out = info.display_prefix;
    if (kind_ == ErrorKind::CircularDependency) {
        for (size_t i = 0; i < modules_.size(); ++i) {
            if (i) out += " -> ";
            out += modules_[i];
        }
        return out;
    }
    out += a_;
    if (info.field_count == 2) {
        out += info.display_middle;
        out += b_;
    }
    return out;
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        bool valid = true;
        char32_t c = decode(s, i, valid);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (!valid || escaped(c))
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
            out.append(s.substr(start, i - start));
    }
    out += '"';
    return out;
}

std::string Error::debug() const {
    const auto& info = error_info(kind_);
    std::string out = info.name;
    if (info.unnamed) return out + "(" + debug_quote(a_) + ")";
    out += " { ";
    if (kind_ == ErrorKind::CircularDependency) {
        out += "modules: [";
        for (size_t i = 0; i < modules_.size(); ++i) {
            if (i) out += ", ";
            out += debug_quote(modules_[i]);
        }
        out += "]";
    } else {
        for (int f = 0; f < info.field_count; ++f) {
            if (f) out += ", ";
            out += info.field_names[f];
            out += ": ";
            out += debug_quote(field(f));
        }
    }
    return out + " }";
}

}  // namespace zorv
