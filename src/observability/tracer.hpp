// The tracer: sampled traces of spans, kept in memory, with a per-thread
// current context for each tracer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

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

// A trace or span id: a random UUID, held as its 128 bits so that the
// tracer's maps keep no text of their own.
struct SpanUuid {
    uint64_t hi = 0, lo = 0;

    static SpanUuid random();
    // Only the hyphenated lower-case form `text()` writes; anything else is
    // no id at all.
    static std::optional<SpanUuid> parse(std::string_view text);
    std::string text() const;
    bool operator==(const SpanUuid&) const = default;
};

struct SpanUuidHash {
    size_t operator()(const SpanUuid& id) const noexcept { return (id.hi * 0x9E3779B97F4A7C15ULL) ^ id.lo; }
};

struct SpanEvent {
    std::string name;
    uint64_t timestamp = 0;  // microseconds since the Unix epoch
    std::map<std::string, std::string> attributes;
};

struct Span {
    SpanUuid trace_id;
    SpanUuid span_id;
    std::optional<SpanUuid> parent_span_id;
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
    // Name, attribute keys and values, event names and attributes of one span,
    // each attribute and event also counted as kEntryBytes, so that many tiny
    // entries cannot hold far more memory than their texts. A name over it
    // refuses the span; an attribute that does not fit is ignored; an event
    // that does not fit is counted, not kept.
    size_t max_bytes_per_span = 64 * 1024;
    static constexpr size_t kEntryBytes = 64;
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
    Result<> end_span(std::string_view span_id, std::string_view status);
    Result<> span_set_attribute(std::string_view span_id, std::string key, std::string value);
    Result<> span_add_event(std::string_view span_id, std::string name,
                            std::map<std::string, std::string> attributes);
    size_t active_span_count() const;
    size_t active_trace_count() const;

    // Finished spans per trace, in the order they ended; a copy.
    std::vector<ExportedTrace> export_traces() const;

    // The calling thread's context for this tracer.
    std::optional<TracingContext> current_context() const;

private:
    // A doubly linked list threaded through the entries of a map, so the
    // order needs no nodes of its own and an entry leaves it in constant time.
    template <class T, T* T::*Prev, T* T::*Next>
    struct Chain {
        T* head = nullptr;  // oldest
        T* tail = nullptr;
        bool empty() const { return head == nullptr; }
        void push_back(T* x) {
            x->*Prev = tail;
            x->*Next = nullptr;
            (tail ? tail->*Next : head) = x;
            tail = x;
        }
        void unlink(T* x) {
            (x->*Prev ? x->*Prev->*Next : head) = x->*Next;
            (x->*Next ? x->*Next->*Prev : tail) = x->*Prev;
            x->*Prev = x->*Next = nullptr;
        }
    };
    // Open addressing: a lookup in a large map touches one or two cache lines,
    // and entries live behind pointers so that the orders can link them.
    template <class V>
    using IdMap = boost::unordered_flat_map<SpanUuid, std::unique_ptr<V>, SpanUuidHash>;
    struct Context {
        std::optional<SpanUuid> trace_id;
        std::optional<SpanUuid> span_id;
        std::map<std::string, std::string> baggage;
    };
    // Open spans of one trace, shared by the trace and its open spans: eviction
    // reads it without the other lock and without a lookup.
    using OpenCount = std::shared_ptr<std::atomic<size_t>>;
    struct Trace {
        SpanUuid id;
        OpenCount open;
        std::vector<Span> finished;  // the first max_spans_per_trace
        uint64_t span_count = 0;     // every span filed
        Trace *older = nullptr, *newer = nullptr;  // in `order`
        // In `done` while queued there.
        bool queued = false;
        Trace *done_prev = nullptr, *done_next = nullptr;
    };
    struct Traces {
        IdMap<Trace> map;
        Chain<Trace, &Trace::older, &Trace::newer> order;
        // Traces whose last open span ended, in the order they did: eviction
        // takes the front without scanning. One reopened since is dropped
        // from it when met there.
        Chain<Trace, &Trace::done_prev, &Trace::done_next> done;
    };
    struct Open {
        Span span;
        OpenCount trace_open;
        Open *older = nullptr, *newer = nullptr;
    };
    struct Active {
        IdMap<Open> map;
        Chain<Open, &Open::older, &Open::newer> order;
    };
    using OpenIt = IdMap<Open>::iterator;

    Span make_span(SpanUuid trace_id, std::optional<SpanUuid> parent, std::string_view name, SpanKind kind) const;
    void evict_traces(Traces& t);
    static void erase_trace(Traces& t, Trace& trace);
    void insert_active(Active& a, Span span, OpenCount trace_open);
    // `idle` (when given) tells whether the span's trace has no open span left.
    static Span take_active(Active& a, OpenIt it, bool* idle = nullptr);
    void set_context(Context ctx) const;
    const Context* context() const;

    uint64_t id_;  // keys this tracer's per-thread contexts
    double sampling_rate_;
    TracerLimits limits_;
    std::shared_ptr<RwLock<Traces>> spans_;
    std::shared_ptr<RwLock<Active>> active_spans_;
};

}  // namespace zorv::observability
