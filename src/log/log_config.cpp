/*
 * Builds a LogConfig from the framework's configuration, starting from the struct's defaults and
 * overwriting a field only when its key is present and usable, so most missing, empty, zero or
 * unrecognised values leave that default in place.
 */
#include "log/log_config.hpp"

#include <algorithm>
#include <cmath>

#include "config/config.hpp"
#include "core/text.hpp"

namespace zorv {
namespace {

std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

LogConfig LogConfig::from_config(const Config& config) {
    LogConfig out = defaults();
    if (auto level = config.get("log.level")) {
        std::string up = ascii_upper(std::move(*level));
        // Level names match in any case: "warning" or "Warn" give Warn, while an unknown word such
        // as "trace" keeps Info.
        if (up == "DEBUG") out.level = LogLevel::Debug;
        else if (up == "INFO") out.level = LogLevel::Info;
        else if (up == "WARN" || up == "WARNING") out.level = LogLevel::Warn;
        else if (up == "ERROR") out.level = LogLevel::Error;
    }
    // NaN is no rate: it would compare false against every draw.
    if (auto rate = config.get_f32("log.sampling_default"); rate && !std::isnan(*rate))
        out.sampling_default = std::clamp(*rate, 0.0f, 1.0f);
    // A name holding a NUL would write to a shortened path: keep the default.
    if (auto name = config.get("log.file_name"); name && !name->empty() && !text::has_nul(*name))
        out.file_name = std::move(*name);
    // Any present value decides the flag: only a four-byte value that uppercases to JSON turns it
    // on, and anything else turns it off.
    if (auto format = config.get("log.file_format"))
        out.json_format = format->size() == 4 && ascii_upper(*format) == "JSON";
    if (auto rotate = config.get("log.rotate_when"); rotate && !rotate->empty()) out.rotate_when = std::move(*rotate);
    // Zero is skipped, keeping 10485760; LogFile treats a zero limit as never rotating.
    if (auto bytes = config.get_u64("log.max_bytes"); bytes && *bytes != 0) out.max_bytes = *bytes;
    if (auto on = config.get_bool("log.console_enabled")) out.console_enabled = *on;
    if (auto on = config.get_bool("log.file_enabled")) out.file_enabled = *on;
    return out;
}

}  // namespace zorv
