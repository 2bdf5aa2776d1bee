/*
 * Formats the request records as text, builds allocations whose expiry is checked against the
 * time-stamp range before it is computed, and writes time points as UTC text. The anonymous split
 * helper breaks a time point into date and time-of-day strings, and both rfc3339 and utc_text
 * assemble their output from those same parts.
 */
#include "device/resources.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "core/text.hpp"

namespace zorv::device {

namespace {
using namespace std::chrono;

// Date, time of day and the fraction of the second ("", ".5" is never made:
// ".500", ".000001", ".000000001").
struct Parts {
    std::string date, time;
};

// Floors to the day, so a time before the epoch still leaves a non-negative time of day. The
// fraction takes the fewest of 3, 6 or 9 digits that hold it exactly.
Parts split(TimePoint t) {
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<nanoseconds> hms{t - day};
    Parts p;
    p.date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day()));
    p.time = fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    auto ns = hms.subseconds().count();
    if (ns != 0) {
        // 500,000,000 ns divides by 1,000,000 and gives ".500"; 1,000 ns gives ".000001"; 7 ns
        // gives ".000000007".
        if (ns % 1'000'000 == 0) p.time += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0) p.time += fmt::format(".{:06}", ns / 1'000);
        else p.time += fmt::format(".{:09}", ns);
    }
    return p;
}
}  // namespace

std::string_view sla_name(SlaClass c) {
    static constexpr std::string_view names[] = {"Critical", "High", "Medium", "Low"};
    // An out-of-range value wraps onto the four names, so 5 gives "High".
    return names[static_cast<size_t>(c) % 4];
}

std::string ResourceWeights::str() const {
    return "ZORVResourceWeights(compute: " + text::plain_float(compute_weight) +
           ", memory: " + text::plain_float(memory_weight) + ", storage: " + text::plain_float(storage_weight) +
           ", bandwidth: " + text::plain_float(bandwidth_weight) + ")";
}

std::string AffinityRules::str() const {
    // Only the label counts are printed, not the keys or values.
    return fmt::format("ZORVAffinityRules(required: {}, preferred: {}, forbidden: {})", required_labels.size(),
                       preferred_labels.size(), forbidden_labels.size());
}

std::string ResourceRequest::str() const {
    return fmt::format("ZORVResourceRequest(id: {}, type: {}, priority: {}, timeout: {}s)", request_id,
                       type_name(device_type), priority, timeout_secs);
}

Result<ResourceAllocation> ResourceAllocation::make(std::string allocation_id, std::string device_id,
                                                    std::string device_name, ResourceRequest request,
                                                    TimePoint at) {
    // Time stamps hold nanoseconds in 64 bits (until the year 2262); also
    // keep the expiry inside the years the text forms can write.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    int64_t at_secs = duration_cast<seconds>(at.time_since_epoch()).count();
    // The first test keeps the cast to int64_t from wrapping. The second keeps at_secs plus the
    // timeout below kMax, about 9,223,372,036 s. With at_secs = 1,000,000,000, a timeout above
    // 8,223,372,035 fails.
    if (request.timeout_secs > static_cast<uint64_t>(kMax) ||
        static_cast<int64_t>(request.timeout_secs) > kMax - at_secs - 1)
        return fail(Error::invalid_input("timeout_secs " + std::to_string(request.timeout_secs) +
                                         " puts the expiry beyond the representable time range"));
    ResourceAllocation a;
    a.allocation_id_ = std::move(allocation_id);
    a.device_id_ = std::move(device_id);
    a.device_name_ = std::move(device_name);
    a.allocated_at_ = at;
    a.expires_at_ = at + seconds(static_cast<int64_t>(request.timeout_secs));
    // The request is moved only after its timeout_secs has been read above.
    a.request_ = std::move(request);
    return a;
}

int64_t ResourceAllocation::remaining_time(TimePoint at) const {
    // duration_cast truncates toward zero, so 0.9 s left gives 0, and 1.5 s past the expiry gives
    // -1.
    return duration_cast<seconds>(expires_at_ - at).count();
}

std::string ResourceAllocation::str() const {
    return "ZORVResourceAllocation(id: " + allocation_id_ + ", device: " + device_name_ + " (" + device_id_ +
           "), expires: " + utc_text(expires_at_) + ")";
}

std::string rfc3339(TimePoint t) {
    Parts p = split(t);
    // Uses the same parts as utc_text, with a 'T' separator and a fixed +00:00 offset.
    return p.date + "T" + p.time + "+00:00";
}

std::string utc_text(TimePoint t) {
    Parts p = split(t);
    return p.date + " " + p.time + " UTC";
}

}  // namespace zorv::device
