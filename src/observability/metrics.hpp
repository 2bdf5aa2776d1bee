// The metrics registry: named metrics, each with a sliding window of samples
// and a running total, and the text export of all of them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/lock.hpp"

namespace zorv::observability {

enum class MetricType : uint8_t { Counter, Gauge, Histogram, Summary };

// "Counter", "Gauge", "Histogram", "Summary".
std::string_view metric_type_name(MetricType type);

struct MetricConfig {
    std::string name;
    std::string help;
    MetricType metric_type = MetricType::Counter;
    std::vector<std::string> label_names;
    uint64_t window_size_secs = 300;
    uint64_t bucket_size_secs = 10;
};

struct MetricSample {
    double value = 0;
    std::vector<std::pair<std::string, std::string>> labels;
    uint64_t timestamp_ms = 0;
};

struct SlidingWindow {
    std::deque<std::vector<MetricSample>> buckets;  // oldest first
    std::vector<MetricSample> current_bucket;
    uint64_t window_size_secs = 300;
    uint64_t bucket_size_secs = 10;
};

struct WindowStats {
    uint64_t count = 0;
    double sum = 0, min = 0, max = 0, mean = 0, p50 = 0, p90 = 0, p95 = 0, p99 = 0;
};

// Statistics over the samples of every bucket; all zero for no sample.
WindowStats window_stats(const SlidingWindow& window);

class Metric {
public:
    explicit Metric(MetricConfig config);

    const MetricConfig& config() const { return config_; }

    // Adds a sample to the current bucket and one to the total.
    Result<> record(double value, std::vector<std::pair<std::string, std::string>> labels = {});
    // Closes the current bucket, keeping as many past buckets as the window holds.
    Result<> rotate();

    // Statistics of the window; all zero when its lock is poisoned.
    WindowStats stats();
    // The total; nothing when its lock is poisoned.
    std::optional<uint64_t> total(std::string_view context);

    RwLock<SlidingWindow> window;
    RwLock<uint64_t> total_count;

private:
    MetricConfig config_;
};

class MetricsRegistry {
public:
    // Keyed afresh for every registry: the order in which the metrics are
    // listed is not fixed and differs between registries.
    struct KeyedHash {
        using is_transparent = void;
        size_t seed = 0;
        size_t operator()(std::string_view s) const;
    };
    using Map = std::unordered_map<std::string, std::shared_ptr<Metric>, KeyedHash, std::equal_to<>>;

    MetricsRegistry();  // empty; copies share the map

    // The reading side. A poisoned lock gives the empty answer.
    size_t metric_count() const;
    std::vector<std::string> metric_names() const;
    std::optional<double> metric_value(std::string_view name) const;
    std::string export_prometheus() const;

    // The recording side. The metric stored under the config's name, made
    // when there is none.
    Result<std::shared_ptr<Metric>> add_metric(MetricConfig config);
    // Runs `f` on the map under the write lock; a throw poisons the lock.
    Result<> update(const std::function<void(Map&)>& f);

private:
    std::shared_ptr<RwLock<Map>> map_;
};

}  // namespace zorv::observability
