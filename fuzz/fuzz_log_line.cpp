// Log lines: a text line breaks only where the target or a context key holds
// a line end; a JSON line parses back to the entry's fields, context pairs
// replacing the entry's own, later pairs replacing earlier ones.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "log/log_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    zorv::LogEntry e;
    e.unix_ns = in.ConsumeIntegral<int64_t>();
    e.level = static_cast<zorv::LogLevel>(in.ConsumeIntegralInRange<int>(0, 3));
    e.target = in.ConsumeRandomLengthString(64);
    e.message = in.ConsumeRandomLengthString(256);
    const int pairs = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < pairs; ++i) {
        std::string k = in.ConsumeRandomLengthString(16);
        // The key is read in its own statement first, because the evaluation order of function
        // arguments is unspecified; this fixes which bytes go to the key and which to the value.
        // Duplicate keys are kept in order.
        e.context.emplace_back(std::move(k), in.ConsumeRandomLengthString(64));
    }

    std::string text;
    zorv::append_text_line(text, e);
    // Only the target and the context keys may put a raw line end into the text line; a newline in
    // the message or a value must not. For example, target "a\nb" skips the check below.
    bool raw_line_end = e.target.find('\n') != std::string::npos;
    for (const auto& [k, v] : e.context) raw_line_end |= k.find('\n') != std::string::npos;
    if (!raw_line_end) FUZZ_CHECK(text.find('\n') == std::string::npos);

    std::string json;
    zorv::append_json_line(json, e);
    FUZZ_CHECK(json.find('\n') == std::string::npos);
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    FUZZ_CHECK(!parsed.is_discarded() && parsed.is_object());

    bool all_utf8 = zorv::text::valid_utf8(e.target) && zorv::text::valid_utf8(e.message);
    for (const auto& [k, v] : e.context) all_utf8 &= zorv::text::valid_utf8(k) && zorv::text::valid_utf8(v);
    // Exact field comparison is made only when every text is UTF-8.
    if (!all_utf8) return 0;
    std::string ts;
    zorv::append_timestamp(ts, e.unix_ns);
    // Both "event" and "target" carry the target.
    std::map<std::string, std::string> want = {
        {"event", e.target}, {"level", std::string(zorv::log_level_name(e.level))}, {"message", e.message},
        {"target", e.target}, {"timestamp", ts}};
    // Assigning in order makes a later pair win. For example, ("level","x") replaces the level
    // name, and ("a","1") followed by ("a","2") leaves "2".
    for (const auto& [k, v] : e.context) want[k] = v;
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : parsed.items()) {
        FUZZ_CHECK(v.is_string());
        got[k] = v.get<std::string>();
    }
    FUZZ_CHECK(got == want);
    return 0;
}
