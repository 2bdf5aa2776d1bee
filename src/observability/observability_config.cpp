/*
 * Validates and stores the tracing sampling rate, and renders all of the settings as one debug
 * line, with the strategy text quoted and escaped.
 */
#include "observability/observability_config.hpp"

#include "observability/float_text.hpp"

namespace zorv::observability {

Result<> ObservabilityConfig::set_tracing_sampling_rate(double rate) {
    // NaN fails both comparisons in valid_sampling_rate, so it is refused here too.
    if (!valid_sampling_rate(rate)) return fail(Error::invalid_input(kSamplingRateRangeText));
    tracing_sampling_rate = rate;
    return {};
}

std::string ObservabilityConfig::debug_text() const {
    std::string strategy = "\"";
    for (char c : tracing_sampling_strategy) {
        // Each quote or backslash gets a backslash before it, so the strategy text cannot close
        // its quotes early.
        if (c == '"' || c == '\\') strategy += '\\';
        strategy += c;
    }
    strategy += '"';
    auto flag = [](bool b) { return b ? "true" : "false"; };
    return std::string("ZORVObservabilityConfig { tracing_enabled: ") + flag(tracing_enabled) +
           ", metrics_enabled: " + flag(metrics_enabled) +
           ", tracing_sampling_rate: " + debug_float(tracing_sampling_rate) +
           ", tracing_sampling_strategy: " + strategy +
           ", metrics_window_size_secs: " + std::to_string(metrics_window_size_secs) +
           ", metrics_bucket_size_secs: " + std::to_string(metrics_bucket_size_secs) + " }";
}

}  // namespace zorv::observability
