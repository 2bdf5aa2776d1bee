// One queued log entry and the two line forms it is written in.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log_config.hpp"

namespace zorv {

struct LogEntry {
    int64_t unix_ns = 0;  // wall clock at the call
    LogLevel level = LogLevel::Info;
    std::string target;   // also the event name
    std::string message;  // as given
    std::vector<std::pair<std::string, std::string>> context;  // the caller's log context
};

// The calling thread's log context: every pair joins the entries logged on
// this thread ("trace_id", "span_id" and "parent_span_id" get their own place
// in text lines).
std::map<std::string, std::string>& log_context();

// The wall clock: nanoseconds since the Unix epoch (negative before it).
int64_t unix_ns_now();

// "5.042Z": Unix seconds, three-digit milliseconds; "0.000Z" before the epoch.
void append_timestamp(std::string& out, int64_t unix_ns);

// `s` between double quotes with \\, \", \t, \r, \n, \0 and \u{..} escapes,
// so it always stays on one line.
void append_quoted(std::string& out, std::string_view s);

// TS [LEVEL] target event=E[ trace_id=.. span_id=..] - "message" ctx={ k="v", .. }
void append_text_line(std::string& out, const LogEntry& e);
// One compact JSON object, keys in byte order; the message as given.
void append_json_line(std::string& out, const LogEntry& e);

}  // namespace zorv
