// The observability module record and the exported-data record. Neither
// starts or drives anything.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "observability/metrics.hpp"
#include "observability/observability_config.hpp"
#include "observability/tracer.hpp"

namespace zorv::observability {

struct ObservabilityModule {
    ObservabilityConfig config;
    std::shared_ptr<Tracer> tracer;
    std::shared_ptr<MetricsRegistry> metrics_registry;

    std::string get_metrics() const { return "ObservabilityModule with config: " + config.debug_text(); }
};

struct ObservabilityData {
    std::string metrics;
    uint64_t active_traces = 0;
    uint64_t active_spans = 0;
};

}  // namespace zorv::observability
