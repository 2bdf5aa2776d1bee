// Settings of the observability component. Nothing reads them yet.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace zorv::observability {

struct ObservabilityConfig {
    bool tracing_enabled = true;
    bool metrics_enabled = true;
    double tracing_sampling_rate = 0.1;
    std::string tracing_sampling_strategy = "rate";
    uint64_t metrics_window_size_secs = 300;
    uint64_t metrics_bucket_size_secs = 10;

    // A rate is a probability: 0.0 to 1.0, never NaN.
    static bool valid_sampling_rate(double rate) { return rate >= 0.0 && rate <= 1.0; }
    // InvalidInput for a rate out of range or NaN; the stored rate is kept.
    Result<> set_tracing_sampling_rate(double rate);

    // ZORVObservabilityConfig { tracing_enabled: true, ... }
    std::string debug_text() const;
};

inline constexpr const char* kSamplingRateRangeText = "Tracing sampling rate must be between 0.0 and 1.0";

}  // namespace zorv::observability
