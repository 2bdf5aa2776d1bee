#include "observability/tracer.hpp"

#include <array>
#include <atomic>
#include <ctime>

#include "core/random.hpp"
#include "core/uuid.hpp"

namespace zorv::observability {
namespace {

uint64_t now_micros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

std::atomic<uint64_t> next_tracer_id{1};

// Each tracer's current context on this thread, by tracer id.
std::unordered_map<uint64_t, TracingContext>& thread_contexts() {
    thread_local std::unordered_map<uint64_t, TracingContext> contexts;
    return contexts;
}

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

SpanStatus SpanStatus::from(std::string_view text) {
    if (text == "Error") return {Code::Error, "Python error"};
    if (text == "Ok") return {Code::Ok, {}};
    return {Code::Unset, {}};
}

Tracer::Tracer(double sampling_rate, TracerLimits limits)
    : id_(next_tracer_id.fetch_add(1, std::memory_order_relaxed)),
      sampling_rate_(sampling_rate < 0.0 ? 0.0 : sampling_rate > 1.0 ? 1.0 : sampling_rate),
      limits_(limits),
      spans_(std::make_shared<RwLock<Traces>>()),
      active_spans_(std::make_shared<RwLock<Active>>()) {
    if (limits_.max_traces == 0) limits_.max_traces = 1;
    if (limits_.max_active_spans == 0) limits_.max_active_spans = 1;
}

// Other threads' entries for this tracer go with those threads.
Tracer::~Tracer() { thread_contexts().erase(id_); }

std::optional<TracingContext> Tracer::current_context() const {
    auto& all = thread_contexts();
    auto it = all.find(id_);
    if (it == all.end()) return std::nullopt;
    return it->second;
}

void Tracer::set_context(TracingContext ctx) const { thread_contexts()[id_] = std::move(ctx); }

Span Tracer::make_span(std::string trace_id, std::optional<std::string> parent, std::string_view name,
                       SpanKind kind) const {
    Span s;
    s.trace_id = std::move(trace_id);
    s.span_id = uuid_v4();
    s.parent_span_id = std::move(parent);
    s.name = std::string(name);
    s.bytes = s.name.size();
    s.kind = kind;
    s.start_time = now_micros();
    return s;
}

void Tracer::insert_active(Active& a, Span span) {
    while (a.map.size() >= limits_.max_active_spans && !a.order.empty()) {
        // Never ended: dropped, so a leak in the caller cannot grow memory.
        auto oldest = a.map.find(a.order.front());
        if (oldest == a.map.end()) { a.order.pop_front(); continue; }
        take_active(a, oldest);
    }
    std::string id = span.span_id;
    if (auto old = a.map.find(id); old != a.map.end()) take_active(a, old);
    ++a.open_per_trace[span.trace_id];
    a.order.push_back(id);
    a.age.emplace(id, std::prev(a.order.end()));
    a.map.emplace(std::move(id), std::move(span));
}

Span Tracer::take_active(Active& a, std::unordered_map<std::string, Span>::iterator it, bool* idle) {
    Span span = std::move(it->second);
    if (auto age = a.age.find(span.span_id); age != a.age.end()) {
        a.order.erase(age->second);
        a.age.erase(age);
    }
    if (auto open = a.open_per_trace.find(span.trace_id); open != a.open_per_trace.end() && --open->second == 0) {
        a.open_per_trace.erase(open);
        if (idle) *idle = true;
    }
    a.map.erase(it);
    return span;
}

void Tracer::erase_trace(Traces& t, std::unordered_map<std::string, Trace>::iterator it) {
    t.order.erase(it->second.age);
    if (it->second.queued) t.done.erase(it->second.done);
    t.map.erase(it);
}

void Tracer::evict_traces(Traces& t) {
    if (t.map.size() < limits_.max_traces || t.order.empty()) return;
    // Oldest finished trace first; with none finished, the oldest of all.
    // A trace whose spans were dropped unended never counts as finished.
    if (!t.done.empty()) {
        if (auto active = active_spans_->read_safe("active spans for trace eviction")) {
            while (!t.done.empty()) {
                auto it = t.map.find(t.done.front());
                if (it == t.map.end()) {  // cannot happen: erase_trace unlinks it
                    t.done.pop_front();
                    continue;
                }
                if (!(*active)->open_per_trace.contains(it->first)) {
                    erase_trace(t, it);
                    return;
                }
                // A span started in it since: queued again when that one ends.
                it->second.queued = false;
                t.done.pop_front();
            }
        }
    }
    erase_trace(t, t.map.find(t.order.front()));
}

std::optional<std::string> Tracer::start_trace(std::string_view name) {
    if (name.size() > limits_.max_bytes_per_span) return std::nullopt;  // cannot be stored
    if (!(sampling_rate_ >= 1.0)) {
        if (!(sampling_rate_ > 0.0)) return std::nullopt;  // also NaN
        const double r = static_cast<double>(thread_rng()() >> 11) * 0x1.0p-53;
        if (!(sampling_rate_ > r)) return std::nullopt;
    }
    std::string trace_id = uuid_v4();
    Span root = make_span(trace_id, std::nullopt, name, SpanKind::Server);
    std::string root_id = root.span_id;
    {
        auto active = active_spans_->write_safe("active spans for new trace");
        if (!active) return std::nullopt;
        insert_active(**active, std::move(root));
    }
    {
        auto traces = spans_->write_safe("spans for new trace");
        if (!traces) return std::nullopt;
        Traces& t = **traces;
        if (auto old = t.map.find(trace_id); old != t.map.end()) erase_trace(t, old);
        evict_traces(t);
        t.order.push_back(trace_id);
        Trace trace;
        trace.age = std::prev(t.order.end());
        t.map.emplace(trace_id, std::move(trace));
    }
    set_context(TracingContext{trace_id, root_id, {}});
    return trace_id;
}

std::optional<std::string> Tracer::start_span_from_context(std::string_view name, std::string_view kind_text) {
    if (name.size() > limits_.max_bytes_per_span) return std::nullopt;  // cannot be stored
    const SpanKind kind = span_kind_from(kind_text);
    auto ctx = current_context();
    if (!ctx || !ctx->trace_id) return std::nullopt;
    std::string trace_id = *ctx->trace_id;
    std::optional<std::string> parent = ctx->span_id;
    auto traces = spans_->read_safe("spans for span check");
    if (!traces || !(*traces)->map.contains(trace_id)) return std::nullopt;
    Span span = make_span(trace_id, std::move(parent), name, kind);
    std::string span_id = span.span_id;
    {
        auto active = active_spans_->write_safe("active spans for new span");
        if (!active) return std::nullopt;
        insert_active(**active, std::move(span));
    }
    ctx->span_id = span_id;  // a child of the current context keeps its baggage
    set_context(std::move(*ctx));
    return span_id;
}

Result<> Tracer::end_span(const std::string& span_id, std::string_view status_text) {
    const SpanStatus status = SpanStatus::from(status_text);
    Span span;
    bool idle = false;
    {
        auto active = active_spans_->write_safe("active spans for end span");
        if (!active) return fail(active.error().to_error());
        auto it = (*active)->map.find(span_id);
        if (it == (*active)->map.end()) return {};
        span = take_active(**active, it, &idle);
    }
    span.end_time = now_micros();
    span.status = status;
    const std::string trace_id = span.trace_id;
    const std::optional<std::string> parent = span.parent_span_id;
    {
        auto traces = spans_->write_safe("spans for end span");
        if (!traces) return fail(traces.error().to_error());
        Traces& t = **traces;
        if (auto it = t.map.find(trace_id); it != t.map.end()) {
            Trace& trace = it->second;
            ++trace.span_count;
            if (trace.finished.size() < limits_.max_spans_per_trace) trace.finished.push_back(std::move(span));
            if (idle && !trace.queued) {
                t.done.push_back(trace_id);
                trace.done = std::prev(t.done.end());
                trace.queued = true;
            }
        }
    }
    if (!parent) {
        set_context(TracingContext{});
        return {};
    }
    auto active = active_spans_->read_safe("active spans for parent check");
    if (!active) return fail(active.error().to_error());
    if ((*active)->map.contains(*parent)) set_context(TracingContext{trace_id, *parent, {}});
    return {};
}

Result<> Tracer::span_set_attribute(const std::string& span_id, std::string key, std::string value) {
    auto active = active_spans_->write_safe("active spans for span_mut");
    if (!active) return fail(active.error().to_error());
    auto it = (*active)->map.find(span_id);
    if (it == (*active)->map.end()) return fail(Error::other("Span not found"));
    Span& s = it->second;
    auto& attrs = s.attributes;
    if (auto a = attrs.find(key); a != attrs.end()) {
        if (s.bytes - a->second.size() + value.size() <= limits_.max_bytes_per_span) {
            s.bytes = s.bytes - a->second.size() + value.size();
            a->second = std::move(value);
        }
    } else if (attrs.size() < limits_.max_attributes_per_span &&
               key.size() + value.size() <= limits_.max_bytes_per_span - s.bytes) {
        s.bytes += key.size() + value.size();
        attrs.emplace(std::move(key), std::move(value));
    }
    return {};
}

Result<> Tracer::span_add_event(const std::string& span_id, std::string name,
                                std::map<std::string, std::string> attributes) {
    auto active = active_spans_->write_safe("active spans for span_mut");
    if (!active) return fail(active.error().to_error());
    auto it = (*active)->map.find(span_id);
    if (it == (*active)->map.end()) return fail(Error::other("Span not found"));
    Span& s = it->second;
    ++s.event_count;
    if (s.events.size() >= limits_.max_events_per_span) return {};
    size_t need = name.size();
    for (const auto& [k, v] : attributes) need += k.size() + v.size();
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
    for (const auto& [id, trace] : (*traces)->map) out.push_back(ExportedTrace{id, trace.finished, trace.span_count});
    return out;
}

}  // namespace zorv::observability
