/*
 * Keeps sampled traces in memory under two locks, one over filed traces and one over open spans,
 * and threads each map with an age order used for eviction. A trace begins with an open root span.
 * Spans started from the calling thread's context become children of its current span. Ending a
 * span files it into its trace and moves the context back to the parent. Each trace shares an
 * atomic count of its open spans with those spans, and eviction reads that count to tell whether a
 * trace is finished. Where both locks are held at once, the traces lock is taken first.
 */
#include "observability/tracer.hpp"

#include <array>
#include <atomic>
#include <ctime>

#include "core/random.hpp"
#include "core/uuid.hpp"

namespace zorv::observability {
namespace {

// Wall-clock time in microseconds, where a clock before the epoch reads as 0; for example, 2 s and
// 500000 ns gives 2500000.
uint64_t now_micros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Bumped atomically, so each tracer gets its own key into the per-thread context maps.
std::atomic<uint64_t> next_tracer_id{1};

// Each tracer's current context on this thread, by tracer id.
template <class Context>
std::unordered_map<uint64_t, Context>& thread_contexts() {
    // There is one map per thread and per Context type; a tracer's entry on a thread lasts until
    // the thread ends or the tracer is destroyed on it.
    thread_local std::unordered_map<uint64_t, Context> contexts;
    return contexts;
}

// Lower-case hex digits only: the form ids are handed out in.
constexpr auto kHexValue = [] {
    // Every other byte maps to -1, which parse uses to spot any character that is not a digit,
    // upper-case hex included.
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
    for (int c = 0; c < 6; ++c) t['a' + c] = static_cast<int8_t>(10 + c);
    return t;
}();

}  // namespace

std::string_view span_kind_name(SpanKind kind) {
    static constexpr std::array<std::string_view, 5> kNames = {"Server", "Client", "Producer", "Consumer",
                                                               "Internal"};
    return kNames[static_cast<size_t>(kind)];
}

SpanKind span_kind_from(std::string_view text) {
    for (auto k : {SpanKind::Server, SpanKind::Client, SpanKind::Producer, SpanKind::Consumer})
        if (text == span_kind_name(k)) return k;
    return SpanKind::Internal;
}

std::string SpanStatus::text() const {
    switch (code) {
        case Code::Ok: return "Ok";
        case Code::Unset: return "Unset";
        case Code::Error: break;
    }
    std::string out = "Error(\"";
    for (char c : message) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

// The id goes through its text form, so value() relies on uuid_v4 writing the lower-case
// hyphenated form that parse accepts.
SpanUuid SpanUuid::random() { return parse(uuid_v4()).value(); }

std::optional<SpanUuid> SpanUuid::parse(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    // These are the positions of the 32 hex digits in the 36-character text, skipping the hyphens
    // at 8, 13, 18 and 23.
    static constexpr uint8_t kDigits[32] = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 14, 15, 16, 17,
                                            19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
    SpanUuid id;
    int bad = 0;
    for (int n = 0; n < 32; ++n) {
        const int v = kHexValue[static_cast<unsigned char>(text[kDigits[n]])];
        // A -1 from any bad character makes bad negative; the loop still runs to the end, and the
        // check comes after it.
        bad |= v;
        // The first 16 digits fill hi and the last 16 fill lo, most significant first.
        uint64_t& half = n < 16 ? id.hi : id.lo;
        half = (half << 4) | static_cast<uint64_t>(v & 0xF);
    }
    if (bad < 0) return std::nullopt;
    return id;
}

std::string SpanUuid::text() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(36, '-');
    size_t pos = 0;
    for (int n = 0; n < 32; ++n) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
        const uint64_t half = n < 16 ? hi : lo;
        // Digit n takes nibble n % 16 counted from the top: n = 0 shifts by 60 and n = 15 by 0.
        out[pos++] = kHex[(half >> (60 - 4 * (n % 16))) & 0xF];
    }
    return out;
}

SpanStatus SpanStatus::from(std::string_view text) {
    // Error always gets the fixed message "Python error"; the caller's text supplies no message.
    if (text == "Error") return {Code::Error, "Python error"};
    if (text == "Ok") return {Code::Ok, {}};
    return {Code::Unset, {}};
}

// The rate is clamped to [0, 1]. NaN fails both comparisons and is kept as it is, and start_trace
// then never samples with it.
Tracer::Tracer(double sampling_rate, TracerLimits limits)
    : id_(next_tracer_id.fetch_add(1, std::memory_order_relaxed)),
      sampling_rate_(sampling_rate < 0.0 ? 0.0 : sampling_rate > 1.0 ? 1.0 : sampling_rate),
      limits_(limits),
      spans_(std::make_shared<RwLock<Traces>>()),
      active_spans_(std::make_shared<RwLock<Active>>()) {
    // A limit of 0 becomes 1, so each limit admits at least one entry.
    if (limits_.max_traces == 0) limits_.max_traces = 1;
    if (limits_.max_active_spans == 0) limits_.max_active_spans = 1;
}

// Other threads' entries for this tracer go with those threads.
Tracer::~Tracer() { thread_contexts<Context>().erase(id_); }

const Tracer::Context* Tracer::context() const {
    auto& all = thread_contexts<Context>();
    auto it = all.find(id_);
    // Null when this thread has never set a context for this tracer.
    return it == all.end() ? nullptr : &it->second;
}

std::optional<TracingContext> Tracer::current_context() const {
    const Context* ctx = context();
    if (!ctx) return std::nullopt;
    TracingContext out;
    if (ctx->trace_id) out.trace_id = ctx->trace_id->text();
    if (ctx->span_id) out.span_id = ctx->span_id->text();
    out.baggage = ctx->baggage;
    return out;
}

void Tracer::set_context(Context ctx) const { thread_contexts<Context>()[id_] = std::move(ctx); }

Span Tracer::make_span(SpanUuid trace_id, std::optional<SpanUuid> parent, std::string_view name,
                       SpanKind kind) const {
    Span s;
    s.trace_id = trace_id;
    s.span_id = SpanUuid::random();
    s.parent_span_id = parent;
    s.name = std::string(name);
    s.bytes = s.name.size();
    s.kind = kind;
    s.start_time = now_micros();
    return s;
}

void Tracer::insert_active(Active& a, Span span, OpenCount trace_open) {
    // Runs until a slot is free; take_active also lowers the dropped span's count in its trace.
    while (a.map.size() >= limits_.max_active_spans && !a.order.empty()) {
        // Never ended: dropped, so a leak in the caller cannot grow memory.
        take_active(a, a.map.find(a.order.head->span.span_id));
    }
    const SpanUuid id = span.span_id;
    // An id that is already open is replaced, so the map and the order never hold the same id
    // twice.
    if (auto old = a.map.find(id); old != a.map.end()) take_active(a, old);
    trace_open->fetch_add(1, std::memory_order_relaxed);
    auto open = std::make_unique<Open>(Open{std::move(span), std::move(trace_open)});
    Open* linked = open.get();
    a.map.emplace(id, std::move(open));
    a.order.push_back(linked);
}

Span Tracer::take_active(Active& a, OpenIt it, bool* idle) {
    Open& open = *it->second;
    a.order.unlink(&open);
    Span span = std::move(open.span);
    // fetch_sub returns the old count, so a result of 1 means this was the trace's last open span.
    if (open.trace_open->fetch_sub(1, std::memory_order_relaxed) == 1 && idle) *idle = true;
    a.map.erase(it);
    return span;
}

void Tracer::erase_trace(Traces& t, Trace& trace) {
    t.order.unlink(&trace);
    if (trace.queued) t.done.unlink(&trace);
    const SpanUuid id = trace.id;  // not a reference into the entry it erases
    t.map.erase(id);
}

void Tracer::evict_traces(Traces& t) {
    // Evicts at most one trace, and only when the map is full, so the trace that start_trace files
    // next brings the map back to max_traces.
    if (t.map.size() < limits_.max_traces || t.order.empty()) return;
    // Oldest finished trace first; with none finished, the oldest of all.
    // A trace whose spans were dropped unended never counts as finished.
    // No span can start meanwhile: that takes `spans`, held here.
    while (Trace* oldest = t.done.head) {
        if (oldest->open->load(std::memory_order_relaxed) == 0) {
            erase_trace(t, *oldest);
            return;
        }
        // A span started in it since: queued again when that one ends.
        t.done.unlink(oldest);
        oldest->queued = false;
    }
    // Reached when done is empty or every queued trace was reopened; the head of order is the
    // oldest trace filed, whether it has open spans or not.
    erase_trace(t, *t.order.head);
}

std::optional<std::string> Tracer::start_trace(std::string_view name) {
    if (name.size() > limits_.max_bytes_per_span) return std::nullopt;  // cannot be stored
    // At 1.0 or more every trace is sampled, and no random number is drawn.
    if (!(sampling_rate_ >= 1.0)) {
        if (!(sampling_rate_ > 0.0)) return std::nullopt;  // also NaN
        // Shifting off 11 bits and scaling by 2^-53 maps a 64-bit draw to a double in [0, 1); with
        // a rate of 0.1, about one draw in ten falls below the rate and is sampled.
        const double r = static_cast<double>(thread_rng()() >> 11) * 0x1.0p-53;
        if (!(sampling_rate_ > r)) return std::nullopt;
    }
    const SpanUuid trace_id = SpanUuid::random();
    Span root = make_span(trace_id, std::nullopt, name, SpanKind::Server);
    const SpanUuid root_id = root.span_id;
    auto open = std::make_shared<std::atomic<size_t>>(0);
    {
        auto active = active_spans_->write_safe("active spans for new trace");
        if (!active) return std::nullopt;
        // The root goes in under the active-spans lock alone, and that lock is released before the
        // traces lock is taken.
        insert_active(**active, std::move(root), open);
    }
    {
        auto traces = spans_->write_safe("spans for new trace");
        if (!traces) return std::nullopt;
        Traces& t = **traces;
        // A trace id that is already filed is dropped, with its finished spans, before the new
        // trace is filed.
        if (auto old = t.map.find(trace_id); old != t.map.end()) erase_trace(t, *old->second);
        evict_traces(t);
        auto trace = std::make_unique<Trace>();
        trace->id = trace_id;
        trace->open = std::move(open);
        Trace* linked = trace.get();
        t.map.emplace(trace_id, std::move(trace));
        t.order.push_back(linked);
    }
    set_context(Context{trace_id, root_id, {}});
    return trace_id.text();
}

std::optional<std::string> Tracer::start_span_from_context(std::string_view name, std::string_view kind_text) {
    if (name.size() > limits_.max_bytes_per_span) return std::nullopt;  // cannot be stored
    const SpanKind kind = span_kind_from(kind_text);
    const Context* current = context();
    if (!current || !current->trace_id) return std::nullopt;
    // Copied, because the context is changed and then stored back in place of the one that current
    // points to.
    Context ctx = *current;
    const SpanUuid trace_id = *ctx.trace_id;
    // The read lock on traces is held through the insert below, so evict_traces, which needs the
    // write lock, can neither drop the trace nor read its open count in between.
    auto traces = spans_->read_safe("spans for span check");
    if (!traces) return std::nullopt;
    auto trace = (*traces)->map.find(trace_id);
    if (trace == (*traces)->map.end()) return std::nullopt;
    Span span = make_span(trace_id, ctx.span_id, name, kind);
    const SpanUuid span_id = span.span_id;
    {
        auto active = active_spans_->write_safe("active spans for new span");
        if (!active) return std::nullopt;
        insert_active(**active, std::move(span), trace->second->open);
    }
    ctx.span_id = span_id;  // a child of the current context keeps its baggage
    set_context(std::move(ctx));
    return span_id.text();
}

Result<> Tracer::end_span(std::string_view span_id, std::string_view status_text) {
    const SpanStatus status = SpanStatus::from(status_text);
    Span span;
    bool idle = false;
    {
        auto active = active_spans_->write_safe("active spans for end span");
        if (!active) return fail(active.error().to_error());
        // An id that does not parse, like an id that is not open, ends nothing and still succeeds.
        const auto id = SpanUuid::parse(span_id);
        auto it = id ? (*active)->map.find(*id) : (*active)->map.end();
        if (it == (*active)->map.end()) return {};
        span = take_active(**active, it, &idle);
    }
    span.end_time = now_micros();
    span.status = status;
    const SpanUuid trace_id = span.trace_id;
    const std::optional<SpanUuid> parent = span.parent_span_id;
    {
        auto traces = spans_->write_safe("spans for end span");
        if (!traces) return fail(traces.error().to_error());
        Traces& t = **traces;
        // If the trace was evicted while the span was open, the span is dropped without being
        // counted.
        if (auto it = t.map.find(trace_id); it != t.map.end()) {
            Trace& trace = *it->second;
            ++trace.span_count;
            if (trace.finished.size() < limits_.max_spans_per_trace) trace.finished.push_back(std::move(span));
            // A trace is queued once only: a trace already in done keeps its place, which is where
            // it first went idle.
            if (idle && !trace.queued) {
                t.done.push_back(&trace);
                trace.queued = true;
            }
        }
    }
    // A root span has no parent, so ending it clears this thread's context for the tracer.
    if (!parent) {
        set_context(Context{});
        return {};
    }
    auto active = active_spans_->read_safe("active spans for parent check");
    if (!active) return fail(active.error().to_error());
    // The context returns to the parent, with empty baggage, only while the parent is still open;
    // otherwise the context is left as it was.
    if ((*active)->map.contains(*parent)) set_context(Context{trace_id, *parent, {}});
    return {};
}

Result<> Tracer::span_set_attribute(std::string_view span_id, std::string key, std::string value) {
    auto active = active_spans_->write_safe("active spans for span_mut");
    if (!active) return fail(active.error().to_error());
    const auto id = SpanUuid::parse(span_id);
    auto it = id ? (*active)->map.find(*id) : (*active)->map.end();
    if (it == (*active)->map.end()) return fail(Error::other("Span not found"));
    Span& s = it->second->span;
    auto& attrs = s.attributes;
    // An existing key's bytes are already counted, so only the change in value size is checked; a
    // value that would not fit leaves the old one in place.
    if (auto a = attrs.find(key); a != attrs.end()) {
        if (s.bytes - a->second.size() + value.size() <= limits_.max_bytes_per_span) {
            s.bytes = s.bytes - a->second.size() + value.size();
            a->second = std::move(value);
        }
    } else if (const size_t need = key.size() + value.size() + TracerLimits::kEntryBytes;
               attrs.size() < limits_.max_attributes_per_span && need <= limits_.max_bytes_per_span - s.bytes) {
        // A new key costs its text plus kEntryBytes, so key "id" with value "42" needs 68 bytes.
        // The check subtracts from the limit, which bytes never exceeds, so it cannot wrap.
        s.bytes += need;
        attrs.emplace(std::move(key), std::move(value));
    }
    // A change that does not fit is dropped and is still reported as success.
    return {};
}

Result<> Tracer::span_add_event(std::string_view span_id, std::string name,
                                std::map<std::string, std::string> attributes) {
    auto active = active_spans_->write_safe("active spans for span_mut");
    if (!active) return fail(active.error().to_error());
    const auto id = SpanUuid::parse(span_id);
    auto it = id ? (*active)->map.find(*id) : (*active)->map.end();
    if (it == (*active)->map.end()) return fail(Error::other("Span not found"));
    Span& s = it->second->span;
    // Counted before any limit check, so event_count includes the events that are not kept.
    ++s.event_count;
    if (s.events.size() >= limits_.max_events_per_span) return {};
    size_t need = name.size() + TracerLimits::kEntryBytes;
    // For example, event "retry" with the attribute n=2 needs 5 + 64 + 1 + 1 + 64 = 135 bytes.
    for (const auto& [k, v] : attributes) need += k.size() + v.size() + TracerLimits::kEntryBytes;
    if (need > limits_.max_bytes_per_span - s.bytes) return {};
    s.bytes += need;
    s.events.push_back(SpanEvent{std::move(name), now_micros(), std::move(attributes)});
    return {};
}

size_t Tracer::active_span_count() const {
    auto active = active_spans_->read_safe("active spans for count");
    return active ? (*active)->map.size() : 0;
}

size_t Tracer::active_trace_count() const {
    auto traces = spans_->read_safe("spans for count");
    return traces ? (*traces)->map.size() : 0;
}

std::vector<ExportedTrace> Tracer::export_traces() const {
    std::vector<ExportedTrace> out;
    auto traces = spans_->read_safe("spans for export");
    if (!traces) return out;
    out.reserve((*traces)->map.size());
    // Iterates the hash map, so traces come out in no fixed order; each trace's finished spans are
    // copied under the read lock.
    for (const auto& [id, trace] : (*traces)->map)
        out.push_back(ExportedTrace{id.text(), trace->finished, trace->span_count});
    return out;
}

}  // namespace zorv::observability
