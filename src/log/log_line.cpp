/*
 * Renders one LogEntry as a text line or a compact JSON object. Both forms take a fast path when
 * the entry has no context. Otherwise they build a key-sorted field list with fields_of, in which
 * a context pair may replace a built-in field such as "event" or "timestamp". Timestamps come from
 * append_timestamp as Unix seconds plus milliseconds.
 */
#include "log/log_line.hpp"

#include <time.h>

#include <algorithm>

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace zorv {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;  // sorted by key

// Binary search keeps `f` sorted; a key already present has its value replaced, so the last put of
// a key wins.
void put(Fields& f, std::string_view key, std::string_view value) {
    auto it = std::lower_bound(f.begin(), f.end(), key, [](const auto& p, std::string_view k) { return p.first < k; });
    if (it != f.end() && it->first == key) it->second = value;
    else f.insert(it, {std::string(key), std::string(value)});
}

// Returns a pointer into `f`, or null when the key is absent; it stays valid only until `f`
// changes.
const std::string* find(const Fields& f, std::string_view key) {
    auto it = std::lower_bound(f.begin(), f.end(), key, [](const auto& p, std::string_view k) { return p.first < k; });
    return it != f.end() && it->first == key ? &it->second : nullptr;
}

// The structured fields of an entry with a context: the entry's own, then
// every context pair (a pair may replace one of them).
Fields fields_of(const LogEntry& e) {
    Fields f;
    std::string ts;
    append_timestamp(ts, e.unix_ns);
    put(f, "timestamp", ts);
    put(f, "level", log_level_name(e.level));
    put(f, "target", e.target);
    put(f, "event", e.target);
    put(f, "message", e.message);
    for (const auto& [k, v] : e.context) put(f, k, v);
    return f;
}

// True when `s` can sit between quotes unchanged: printable ASCII with no quote or backslash. An
// empty string passes.
bool plain_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
}

}  // namespace

std::map<std::string, std::string>& log_context() {
    thread_local std::map<std::string, std::string> context;
    return context;
}

int64_t unix_ns_now() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void append_timestamp(std::string& out, int64_t unix_ns) {
    if (unix_ns < 0) {
        out += "0.000Z";
        return;
    }
    char buf[32];
    // Example: 5'042'000'000 ns gives ms 42, written backwards as "042", then seconds 5, so
    // "5.042Z". 32 bytes hold the 19 digits of the largest int64 seconds plus ".000Z".
    auto ms = static_cast<unsigned>((unix_ns % 1'000'000'000) / 1'000'000);
    char* p = buf + sizeof buf;
    *--p = 'Z';
    for (int i = 0; i < 3; ++i, ms /= 10) *--p = static_cast<char>('0' + ms % 10);
    *--p = '.';
    int64_t s = unix_ns / 1'000'000'000;
    // do/while so zero seconds still writes one "0".
    do *--p = static_cast<char>('0' + s % 10);
    while ((s /= 10) > 0);
    out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

void append_quoted(std::string& out, std::string_view s) {
    // Anything that could break the line or the quoting goes through debug_quote's escapes
    // instead.
    if (!plain_ascii(s)) {
        out += debug_quote(s);
        return;
    }
    out += '"';
    out += s;
    out += '"';
}

void append_text_line(std::string& out, const LogEntry& e) {
    append_timestamp(out, e.unix_ns);
    out += " [";
    out += log_level_name(e.level);
    out += "] ";
    out += e.target;
    // No context, so the fields are fixed: "event" is the target and is the only ctx entry.
    if (e.context.empty()) {
        out += " event=";
        out += e.target;
        out += " - ";
        append_quoted(out, e.message);
        out += " ctx={ event=";
        json_text::append_string(out, e.target);
        out += " }";
        return;
    }
    Fields f = fields_of(e);
    out += " event=";
    // Never null: fields_of always puts "event", though a context pair may have replaced it.
    out += *find(f, "event");
    const std::string* trace = find(f, "trace_id");
    const std::string* span = find(f, "span_id");
    if (trace) {
        out += " trace_id=";
        json_text::append_string(out, *trace);
    }
    if (span) {
        out += " span_id=";
        json_text::append_string(out, *span);
    }
    out += " - ";
    append_quoted(out, e.message);
    bool first = true;
    // The rest in key order, "event" and other context pairs included. Trace and span were written
    // above, and the skipped keys have their own places.
    for (const auto& [k, v] : f) {
        if (k == "target" || k == "message" || k == "span_id" || k == "trace_id" || k == "timestamp" ||
            k == "level")
            continue;
        out += first ? " ctx={ " : ", ";
        first = false;
        out += k;
        out += '=';
        json_text::append_string(out, v);
    }
    if (!first) out += " }";
}

void append_json_line(std::string& out, const LogEntry& e) {
    if (e.context.empty()) {
        // Keys written by hand in the same byte order that fields_of sorting gives: event, level,
        // message, target, timestamp.
        out += "{\"event\":";
        json_text::append_string(out, e.target);
        out += ",\"level\":\"";
        out += log_level_name(e.level);
        out += "\",\"message\":";
        json_text::append_string(out, e.message);
        out += ",\"target\":";
        json_text::append_string(out, e.target);
        out += ",\"timestamp\":\"";
        append_timestamp(out, e.unix_ns);
        out += "\"}";
        return;
    }
    out += '{';
    bool first = true;
    // The temporary from fields_of lives for the whole loop, and every value, timestamp included,
    // is a JSON string.
    for (const auto& [k, v] : fields_of(e)) {
        if (!first) out += ',';
        first = false;
        json_text::append_string(out, k);
        out += ':';
        json_text::append_string(out, v);
    }
    out += '}';
}

}  // namespace zorv
