// Log settings derived from a configuration map.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "log/log_config.hpp"

namespace {

using zorv::Config;
using zorv::LogConfig;
using zorv::LogLevel;

// Builds a configuration holding only `key` set to `value` and derives log settings from it, so
// each case sees every other setting at its default.
LogConfig from(const std::string& key, const std::string& value) {
    Config c;
    c.set(key, value);
    return LogConfig::from_config(c);
}

// An empty map leaves every field at its default; 10485760 is 10 × 1024 × 1024 bytes.
TEST(LogConfigFromConfig, EmptyMapGivesDefaults) {
    LogConfig d = LogConfig::from_config(Config{});
    EXPECT_EQ(d.level, LogLevel::Info);
    EXPECT_EQ(d.sampling_default, 1.0f);
    EXPECT_EQ(d.file_name, "zov.log");
    EXPECT_FALSE(d.json_format);
    EXPECT_EQ(d.rotate_when, "size");
    EXPECT_EQ(d.max_bytes, 10485760u);
    EXPECT_TRUE(d.console_enabled);
    EXPECT_TRUE(d.file_enabled);
}

TEST(LogConfigFromConfig, Level) {
    struct Case {
        const char* text;
        LogLevel want;
    } cases[] = {
        {"debug", LogLevel::Debug}, {"INFO", LogLevel::Info},     {"Warn", LogLevel::Warn},
        {"wArNiNg", LogLevel::Warn}, {"error", LogLevel::Error},  {"Error", LogLevel::Error},
        {"Info ", LogLevel::Info},  {" debug", LogLevel::Info},   {"trace", LogLevel::Info},
        {"", LogLevel::Info},       {"errors", LogLevel::Info},
    };
    // Matching ignores case but not surrounding spaces: "Info " yields Info only because unknown
    // text falls back to Info, as " debug" shows by also giving Info.
    for (const auto& c : cases) EXPECT_EQ(from("log.level", c.text).level, c.want) << '"' << c.text << '"';
}

TEST(LogConfigFromConfig, SamplingDefault) {
    struct Case {
        const char* text;
        float want;
    } cases[] = {
        {"2.5", 1.0f}, {"-1", 0.0f},  {" 0.25 ", 0.25f}, {"half", 1.0f}, {"0", 0.0f},
        {"1", 1.0f},   {"inf", 1.0f}, {"-inf", 0.0f},    {"1e-50", 0.0f},
        // not a rate: the default stays
        {"NaN", 1.0f}, {"-nan", 1.0f},
    };
    // Rates clamp to the range 0 to 1 ("2.5" gives 1, "-inf" gives 0) and may have spaces around
    // them. "1e-50" is too small for a float and ends as 0. NaN and text that is not a number keep
    // the default of 1.
    for (const auto& c : cases)
        EXPECT_EQ(from("log.sampling_default", c.text).sampling_default, c.want) << '"' << c.text << '"';
}

TEST(LogConfigFromConfig, MaxBytes) {
    struct Case {
        const char* text;
        uint64_t want;
    } cases[] = {
        {"0", 10485760}, {"+1024", 1024}, {"-5", 10485760}, {" 2048 ", 2048},
        {"18446744073709551615", 18446744073709551615u}, {"1e6", 10485760},
    };
    // Zero, negative and exponent forms keep the 10 MiB default. A leading "+", surrounding spaces
    // and the largest 64-bit value are all taken as given.
    for (const auto& c : cases) EXPECT_EQ(from("log.max_bytes", c.text).max_bytes, c.want) << '"' << c.text << '"';
}

// The format ignores case but not spaces. A file name is kept as stored, spaces included; an empty
// one, or one holding a NUL byte, falls back to "zov.log".
TEST(LogConfigFromConfig, TextKeysAreComparedAsStored) {
    EXPECT_TRUE(from("log.file_format", "JSON").json_format);
    EXPECT_TRUE(from("log.file_format", "json").json_format);
    EXPECT_FALSE(from("log.file_format", "jsonl").json_format);
    EXPECT_FALSE(from("log.file_format", "text").json_format);
    EXPECT_FALSE(from("log.file_format", "json ").json_format);

    EXPECT_EQ(from("log.file_name", "").file_name, "zov.log");
    EXPECT_EQ(from("log.file_name", " app.log ").file_name, " app.log ");
    EXPECT_EQ(from("log.file_name", std::string("victim\0.log", 11)).file_name, "zov.log");  // a path cut short
    EXPECT_EQ(from("log.rotate_when", "").rotate_when, "size");
    EXPECT_EQ(from("log.rotate_when", "daily").rotate_when, "daily");
}

// Only recognised "off" words turn a switch off, whatever their case or surrounding spaces; other
// text such as "disabled", "2" or a trailing non-ASCII character leaves it on.
TEST(LogConfigFromConfig, Switches) {
    EXPECT_FALSE(from("log.console_enabled", "off").console_enabled);
    EXPECT_TRUE(from("log.console_enabled", "disabled").console_enabled);
    EXPECT_FALSE(from("log.file_enabled", " No ").file_enabled);
    EXPECT_TRUE(from("log.file_enabled", "2").file_enabled);
    EXPECT_TRUE(from("log.file_enabled", "off  \u00e9").file_enabled);

    // Several keys in one map are each read on their own.
    Config c;
    c.set("log.console_enabled", "0");
    c.set("log.file_enabled", "false");
    c.set("log.level", "ERROR");
    LogConfig l = LogConfig::from_config(c);
    EXPECT_FALSE(l.console_enabled);
    EXPECT_FALSE(l.file_enabled);
    EXPECT_EQ(l.level, LogLevel::Error);
}

}  // namespace
