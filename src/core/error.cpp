#include "core/error.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <system_error>
#include <fmt/format.h>

namespace zorv {
namespace {

// Rows are looked up by the ErrorKind's integer value, so they must stay in enumeration order, and
// a two-field row needs a non-null display_middle.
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
// A row left out would leave its variant nameless.
static_assert(std::ranges::none_of(kInfo, [](const ErrorVariantInfo& i) { return i.name == nullptr; }),
              "kInfo needs one row per ErrorKind");

struct Range { char32_t lo, hi; };

// Characters the debug form writes as \u{..}: everything not printable
// (controls, format characters, surrogates, private use, unassigned code
// points, separators other than the plain space) and every grapheme-extending
// (combining) character.
constexpr Range kEscaped[] = {
#include "core/unicode_escaped.inc"
};

// Relies on kEscaped being sorted by lo without overlaps: upper_bound finds the first range
// starting above c, so only the range before it can contain c.
bool escaped(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return false;  // printable ASCII, the common case
    auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), c,
                               [](char32_t v, const Range& r) { return v < r.lo; });
    return it != std::begin(kEscaped) && c <= std::prev(it)->hi;
}

// Decodes one UTF-8 sequence; invalid bytes come back as U+FFFD-like markers
// (their byte value, escaped).
char32_t decode(std::string_view s, size_t& i, bool& valid) {
    auto b = static_cast<unsigned char>(s[i]);
    // Length comes from the lead byte's high bits: 0xC3 is 110xxxxx, giving 2, while a
    // continuation byte or 0xF8 and above gives 0.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    valid = len > 0 && i + len <= s.size();
    // A bad or truncated lead byte advances a single byte and returns its own value, which
    // debug_quote then escapes.
    if (!valid) { ++i; return b; }
    // Keeps only the lead byte's payload bits: for len 2 the mask is 0x7F>>2 = 0x1F, so C3 A9
    // yields (0x03<<6)|0x29 = 0xE9.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        // On a bad continuation byte, decoding restarts at the next byte, so only the lead byte is
        // reported as invalid.
        if ((cb & 0xC0) != 0x80) { valid = false; ++i; return b; }
        c = (c << 6) | (cb & 0x3F);
    }
    i += len;
    return c;
}

}  // namespace

// k must be a declared enumerator, since the index is not range-checked.
const ErrorVariantInfo& error_info(ErrorKind k) { return kInfo[static_cast<int>(k)]; }

Error::Error(ErrorKind k, std::string a, std::string b) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
Error::Error(std::vector<std::string> modules)
    : kind_(ErrorKind::CircularDependency), modules_(std::move(modules)) {}

// For example, MissingDependency("a", "b") gives "Module a depends on missing module: b", and
// CircularDependency {"a","b"} gives "Circular dependency detected: a -> b".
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
        // Invalid bytes come back as values of 0x80 and above, so the named escapes below only
        // ever match genuine ASCII characters.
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
    // One unnamed text gives Io("msg"), with no braces.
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
        // Gives, for example, DeviceAllocationFailed { device_id: "0", reason: "busy" }.
        for (int f = 0; f < info.field_count; ++f) {
            if (f) out += ", ";
            out += info.field_names[f];
            out += ": ";
            out += debug_quote(field(f));
        }
    }
    return out + " }";
}

std::string os_error_text(int err) {
    return os_error_description(err) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_description(int err) {
    // glibc returns null for a number it has no description for, which falls back to "Unknown
    // error N".
    if (const char* d = ::strerrordesc_np(err)) return d;
    return "Unknown error " + std::to_string(err);
}

}  // namespace zorv
