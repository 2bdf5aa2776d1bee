// The tracer: sampled traces of spans, kept in memory, with a per-thread
// current context for each tracer.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/lock.hpp"

namespace zorv::observability {

enum class SpanKind : uint8_t { Server, Client, Producer, Consumer, Internal };
std::string_view span_kind_name(SpanKind kind);
// Exact names; any other text is Internal.
SpanKind span_kind_from(std::string_view text);

struct SpanStatus {
    enum class Code : uint8_t { Ok, Error, Unset };
    Code code = Code::Unset;
    std::string message;  // for Error

    // "Ok", "Unset", Error("message") with '"' and '\' escaped.
    std::string text() const;
    // "Ok" and "Error" exactly; any other text is Unset.
    static SpanStatus from(std::string_view text);
};

struct SpanEvent {
    std::string name;
    uint64_t timestamp = 0;  // microseconds since the Unix epoch
    std::map<std::string, std::string> attributes;
};

struct Span {
    std::string trace_id;
    std::string span_id;
    std::optional<std::string> parent_span_id;
    std::string name;
    SpanKind kind = SpanKind::Internal;
    uint64_t start_time = 0;
    std::optional<uint64_t> end_time;
    std::unordered_map<std::string, std::string> attributes;
    std::vector<SpanEvent> events;  // those that fit the span's limits
    uint64_t event_count = 0;       // every event added
    SpanStatus status;
    size_t bytes = 0;  // name, attribute and event texts held, against max_bytes_per_span
};

struct TracingContext {
    std::optional<std::string> trace_id;
    std::optional<std::string> span_id;
    std::map<std::string, std::string> baggage;
};

// Memory bounds: a tracer never grows past these, whatever its callers do.
struct TracerLimits {
    size_t max_traces = 10'000;        // oldest finished trace evicted first
    size_t max_active_spans = 100'000;  // oldest open span dropped past this
    size_t max_events_per_span = 128;   // further events are counted, not kept
    size_t max_attributes_per_span = 1'024;  // further new keys are ignored
    size_t max_spans_per_trace = 1'024;  // further finished spans are counted, not kept
    // Name, attribute keys and values, event names and attributes of one span.
    // A name over it refuses the span; an attribute that does not fit is
    // ignored; an event that does not fit is counted, not kept.
    size_t max_bytes_per_span = 64 * 1024;
};

// One trace as exported: the finished spans kept, and how many ended in all.
struct ExportedTrace {
    std::string trace_id;
    std::vector<Span> spans;
    uint64_t span_count = 0;
};

class Tracer {
public:
    explicit Tracer(double sampling_rate, TracerLimits limits = {});
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    double sampling_rate() const { return sampling_rate_; }

    std::optional<std::string> start_trace(std::string_view name);
    std::optional<std::string> start_span_from_context(std::string_view name, std::string_view kind);
    Result<> end_span(const std::string& span_id, std::string_view status);
    Result<> span_set_attribute(const std::string& span_id, std::string key, std::string value);
    Result<> span_add_event(const std::string& span_id, std::string name,
                            std::map<std::string, std::string> attributes);
    size_t active_span_count() const;
    size_t active_trace_count() const;

    // Finished spans per trace, in the order they ended; a copy.
    std::vector<ExportedTrace> export_traces() const;

    // The calling thread's context for this tracer.
    std::optional<TracingContext> current_context() const;

private:
    struct Trace {
        std::vector<Span> finished;  // the first max_spans_per_trace
        uint64_t span_count = 0;     // every span filed
        std::list<std::string>::iterator age;   // position in `order`
        std::list<std::string>::iterator done;  // position in `done`, when queued there
        bool queued = false;
    };
    struct Traces {
        std::unordered_map<std::string, Trace> map;
        std::list<std::string> order;  // oldest first
        // Traces whose last open span ended, in the order they did: eviction
        // takes the front without scanning. An entry reopened since is
        // dropped when met there.
        std::list<std::string> done;
    };
    struct Active {
        std::unordered_map<std::string, Span> map;
        std::list<std::string> order;  // oldest first
        std::unordered_map<std::string, std::list<std::string>::iterator> age;
        std::unordered_map<std::string, size_t> open_per_trace;
    };

    Span make_span(std::string trace_id, std::optional<std::string> parent, std::string_view name,
                   SpanKind kind) const;
    void evict_traces(Traces& t);
    static void erase_trace(Traces& t, std::unordered_map<std::string, Trace>::iterator it);
    void insert_active(Active& a, Span span);
    // `idle` (when given) tells whether the span's trace has no open span left.
    static Span take_active(Active& a, std::unordered_map<std::string, Span>::iterator it, bool* idle = nullptr);
    void set_context(TracingContext ctx) const;

    uint64_t id_;  // keys this tracer's per-thread contexts
    double sampling_rate_;
    TracerLimits limits_;
    std::shared_ptr<RwLock<Traces>> spans_;
    std::shared_ptr<RwLock<Active>> active_spans_;
};

}  // namespace zorv::observability
