/*
 * Keeps named metrics in a hash map under a reader-writer lock and renders them as Prometheus
 * text. Each metric holds a sliding window of sample buckets and a separately locked count. record
 * appends to the open bucket and bumps the count, rotate closes that bucket and trims the closed
 * ones to the window's length, and stats copies the values out under a read lock before sorting
 * them. A lock that cannot be had gives a failed Result, an empty, default or zero answer, or an
 * error line from the export.
 */
#include "observability/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include <boost/container_hash/hash.hpp>

#include "core/random.hpp"
#include "core/text.hpp"
#include "observability/float_text.hpp"

namespace zorv::observability {

std::string_view metric_type_name(MetricType type) {
    switch (type) {
        case MetricType::Counter: return "Counter";
        case MetricType::Gauge: return "Gauge";
        case MetricType::Histogram: return "Histogram";
        case MetricType::Summary: return "Summary";
    }
    // Reached only for a value outside the four enumerators.
    return "Counter";
}

namespace {

// Interpolates linearly at rank (n-1)*q, so `sorted` must not be empty; stats_of checks that
// first. With 5 values and q=0.9, p=3.6 gives 0.6*sorted[4] + 0.4*sorted[3].
double percentile(const std::vector<double>& sorted, double q) {
    double p = static_cast<double>(sorted.size() - 1) * q;
    double lo = std::floor(p), hi = std::ceil(p);
    auto l = static_cast<size_t>(lo), h = static_cast<size_t>(hi);
    if (l == h) return sorted[l];
    double f = p - lo;
    return f * sorted[h] + (1 - f) * sorted[l];
}

}  // namespace

namespace {

// Closed buckets come first, then the open one; the order does not matter because stats_of sorts.
std::vector<double> values_of(const SlidingWindow& window) {
    std::vector<double> values;
    for (const auto& bucket : window.buckets)
        for (const auto& s : bucket) values.push_back(s.value);
    for (const auto& s : window.current_bucket) values.push_back(s.value);
    return values;
}

WindowStats stats_of(std::vector<double> values) {
    WindowStats st;
    if (values.empty()) return st;
    // A total order: NaN never breaks the sort (negative NaN first, positive last).
    std::sort(values.begin(), values.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    st.count = values.size();
    // Starting at -0.0 keeps a sum of only negative zeros negative, since -0.0 + -0.0 is -0.0
    // while 0.0 + -0.0 is +0.0.
    double sum = -0.0;
    for (double v : values) sum += v;
    st.sum = sum;
    // The ends of the strong_order sort give min and max, so a positive NaN becomes max and -0.0
    // sorts before +0.0.
    st.min = values.front();
    st.max = values.back();
    st.mean = sum / static_cast<double>(st.count);
    st.p50 = percentile(values, 0.5);
    st.p90 = percentile(values, 0.9);
    st.p95 = percentile(values, 0.95);
    st.p99 = percentile(values, 0.99);
    return st;
}

}  // namespace

WindowStats window_stats(const SlidingWindow& window) { return stats_of(values_of(window)); }

Metric::Metric(MetricConfig config) : config_(std::move(config)) {
    // If the write lock fails, the window keeps the sizes it was made with.
    if (auto w = window.write_safe("sliding window")) {
        (*w)->window_size_secs = config_.window_size_secs;
        (*w)->bucket_size_secs = config_.bucket_size_secs;
    }
}

Result<> Metric::record(double value, std::vector<std::pair<std::string, std::string>> labels) {
    {
        // The window lock is released at the end of this block before the count lock is taken, so
        // the two are never held together. A failure at the count leaves the sample in the window
        // without counting it.
        auto w = window.write_safe("sliding window record");
        if (!w) return fail(w.error().to_error());
        (*w)->current_bucket.push_back(MetricSample{value, std::move(labels), 0});
    }
    auto t = total_count.write_safe("total count record");
    if (!t) return fail(t.error().to_error());
    ++**t;
    return {};
}

Result<> Metric::rotate() {
    auto w = window.write_safe("sliding window rotate");
    if (!w) return fail(w.error().to_error());
    SlidingWindow& win = **w;
    win.buckets.push_back(std::move(win.current_bucket));
    // A moved-from vector's contents are unspecified, so clearing it guarantees an empty open
    // bucket.
    win.current_bucket.clear();
    // The number of closed buckets kept is at least 1: 60 s over 10 s buckets keeps 6, 5 s over 10
    // s keeps 1, and a bucket size of 0 keeps 1. The open bucket is not counted, so stats can span
    // keep+1 buckets.
    uint64_t keep = win.bucket_size_secs ? std::max<uint64_t>(1, win.window_size_secs / win.bucket_size_secs) : 1;
    while (win.buckets.size() > keep) win.buckets.pop_front();
    return {};
}

WindowStats Metric::stats() {
    std::vector<double> values;
    {
        auto w = window.read_safe("sliding window stats");
        if (!w) return {};
        // Only the values are copied while the lock is held; the sort runs after it is released.
        values = values_of(**w);
    }
    return stats_of(std::move(values));
}

std::optional<uint64_t> Metric::total(std::string_view context) {
    auto t = total_count.read_safe(context);
    if (!t) return std::nullopt;
    return **t;
}

size_t MetricsRegistry::KeyedHash::operator()(std::string_view s) const {
    size_t h = seed;
    boost::hash_range(h, s.begin(), s.end());
    return h;
}

// The seed is drawn per registry, so hashes of the same names differ between registries.
MetricsRegistry::MetricsRegistry()
    : map_(std::make_shared<RwLock<Map>>(Map(0, KeyedHash{static_cast<size_t>(thread_rng()())}))) {}

size_t MetricsRegistry::metric_count() const {
    auto m = map_->read_safe("metrics registry for count");
    return m ? (*m)->size() : 0;
}

// Names come in the hash map's iteration order, which is not sorted.
std::vector<std::string> MetricsRegistry::metric_names() const {
    std::vector<std::string> names;
    auto m = map_->read_safe("metrics registry for names");
    if (!m) return names;
    names.reserve((*m)->size());
    for (const auto& [name, _] : **m) names.push_back(name);
    return names;
}

std::optional<double> MetricsRegistry::metric_value(std::string_view name) const {
    std::shared_ptr<Metric> metric;
    {
        auto m = map_->read_safe("metrics registry");
        if (!m) return std::nullopt;
        auto it = (*m)->find(name);
        if (it == (*m)->end()) return std::nullopt;
        // The metric is held by its shared_ptr, so its count is read after the registry lock is
        // released. The value is the number of records, or 0 when the count lock fails.
        metric = it->second;
    }
    return static_cast<double>(metric->total("total count value").value_or(0));
}

namespace {

// Backslash and line feed escaped (and the quotation mark, inside a quoted
// name), as the text format reads them; anything else as stored.
std::string escaped(std::string_view s, bool quote = false) {
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '"' && quote) out += "\\\"";
        else out += c;
    }
    return out;
}

// Accepts [a-zA-Z_:] followed by those characters or digits; an empty name is rejected.
bool legacy_name(std::string_view s) {
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// A name that the classic grammar cannot carry is written quoted, as the
// text format allows for any UTF-8 name.
std::string name_token(std::string_view name) {
    if (legacy_name(name)) return std::string(name);
    std::string out(1, '"');
    out += escaped(name, true);
    out += '"';
    return out;
}

// A name outside that grammar is written inside braces, quoted: key "req-time" with suffix "_p50"
// gives {"req-time_p50"} followed by the value.
void value_line(std::string& out, std::string_view key, std::string_view suffix, const std::string& value) {
    std::string name = std::string(key) + std::string(suffix);
    if (legacy_name(name)) out += name;
    else {
        out += "{\"";
        out += escaped(name, true);
        out += "\"}";
    }
    out += ' ';
    out += value;
    out += '\n';
}

}  // namespace

std::string MetricsRegistry::export_prometheus() const {
    auto m = map_->read_safe("metrics registry for export");
    if (!m) return "# Error: Failed to acquire metrics registry lock";
    std::string out;
    for (const auto& [key, metric] : **m) {
        const MetricConfig& cfg = metric->config();
        std::string type(metric_type_name(cfg.metric_type));
        // Setting bit 0x20 lowercases the ASCII capitals and leaves lowercase letters as they are:
        // "Histogram" becomes "histogram".
        std::transform(type.begin(), type.end(), type.begin(), [](char c) { return static_cast<char>(c | 0x20); });
        const std::string name = name_token(key);
        out += "# HELP " + name + " " + escaped(cfg.help) + "\n";
        out += "# TYPE " + name + " " + type + "\n";
        // The window is sorted for every type, including Counter, whose line uses only the count.
        // This takes each metric's window lock while the registry read lock is held.
        WindowStats s = metric->stats();
        switch (cfg.metric_type) {
            case MetricType::Counter:
                value_line(out, key, "", std::to_string(metric->total("total count").value_or(0)));
                break;
            case MetricType::Gauge:
            case MetricType::Summary:
                value_line(out, key, "", text::plain_float(s.mean));
                break;
            case MetricType::Histogram: {
                value_line(out, key, "_count", std::to_string(s.count));
                const std::pair<const char*, double> lines[] = {
                    {"_sum", s.sum}, {"_min", s.min}, {"_max", s.max}, {"_avg", s.mean},
                    {"_p50", s.p50}, {"_p90", s.p90}, {"_p95", s.p95}, {"_p99", s.p99},
                };
                for (const auto& [suffix, v] : lines) value_line(out, key, suffix, text::plain_float(v));
                break;
            }
        }
        out += "\n";
    }
    return out;
}

Result<std::shared_ptr<Metric>> MetricsRegistry::add_metric(MetricConfig config) {
    auto m = map_->write_safe("metrics registry add");
    if (!m) return fail(m.error().to_error());
    // A name already present returns the existing metric, and the new config is dropped.
    auto it = (*m)->find(config.name);
    if (it != (*m)->end()) return it->second;
    // The name is copied before config is moved into the Metric.
    std::string name = config.name;
    auto metric = std::make_shared<Metric>(std::move(config));
    (*m)->emplace(std::move(name), metric);
    return metric;
}

Result<> MetricsRegistry::update(const std::function<void(Map&)>& f) {
    auto m = map_->write_safe("metrics registry update");
    if (!m) return fail(m.error().to_error());
    // `f` receives the map itself and runs while the write lock is held.
    f(**m);
    return {};
}

}  // namespace zorv::observability
