// Device record scores, health predicates and the small records around it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "device/controller.hpp"
#include "device/device.hpp"
#include "device/resources.hpp"

namespace zorv::device {
namespace {

using namespace std::chrono_literals;

// Builds a device with the given type and overrides only its status, so each case differs from the
// others in just those two fields and the metrics passed in.
Device make(DeviceType t, DeviceStatus s) {
    Device d("d", t);
    d.status = s;
    return d;
}

// Starts from default metrics but clears the battery penalty and sets disk IOPS, so a case built
// on it scores 100 until one field is changed; the edges, NaN, error and negative cases all start
// here.
HealthMetrics quiet() {
    HealthMetrics m;
    m.battery_level_percent = 100;  // no battery penalty
    m.disk_iops = 100;
    return m;
}

// Each case pairs a type and status with a metric set and the exact truncated score. Zero metrics
// give 60 for a CPU but 30 for Storage, and Busy costs 20 against Available, which shows that type
// and status terms add to the metric terms.
TEST(DeviceRecord, DynamicScoreTable) {
    HealthMetrics zero;
    HealthMetrics worked;  // the worked example: 100-10-6-10-5-25-20-10 = 14
    worked.cpu_usage_percent = 50;
    worked.memory_usage_percent = 40;
    worked.temperature_celsius = 85;
    worked.error_count = 1;
    worked.network_latency_ms = 150;
    worked.battery_level_percent = 10;
    worked.response_time_ms = 60;
    // A 1% CPU load alone costs 0.2, so 50% costs the 10 seen in the worked example; the score is
    // then truncated, not rounded.
    HealthMetrics cpu1 = zero;
    cpu1.cpu_usage_percent = 1;
    HealthMetrics edges = quiet();  // strict comparisons: exactly 80 / 20 / 50 cost nothing
    edges.temperature_celsius = 80;
    edges.battery_level_percent = 20;
    edges.response_time_ms = 50;
    HealthMetrics nan = quiet();
    nan.cpu_usage_percent = std::nan("");
    HealthMetrics many_errors = quiet();
    many_errors.error_count = std::numeric_limits<uint32_t>::max();
    HealthMetrics negative = quiet();
    negative.cpu_usage_percent = -1000;  // never above 100

    struct Case {
        DeviceType type;
        DeviceStatus status;
        HealthMetrics m;
        uint8_t score;
    };
    const Case cases[] = {
        {DeviceType::Network, DeviceStatus::Available, worked, 14},
        {DeviceType::CPU, DeviceStatus::Available, worked, 39},  // no latency term for a CPU
        {DeviceType::CPU, DeviceStatus::Available, zero, 60},
        {DeviceType::Storage, DeviceStatus::Available, zero, 30},
        {DeviceType::Network, DeviceStatus::Available, zero, 60},
        {DeviceType::CPU, DeviceStatus::Busy, zero, 40},
        {DeviceType::CPU, DeviceStatus::Allocated, zero, 40},
        {DeviceType::Storage, DeviceStatus::Busy, zero, 10},
        {DeviceType::CPU, DeviceStatus::Maintenance, zero, 20},
        {DeviceType::CPU, DeviceStatus::Unknown, zero, 0},
        {DeviceType::CPU, DeviceStatus::Error, zero, 0},
        {DeviceType::CPU, DeviceStatus::Offline, zero, 0},
        {DeviceType::CPU, DeviceStatus::Degraded, zero, 0},
        {DeviceType::CPU, DeviceStatus::Available, cpu1, 59},  // 59.8 truncated
        {DeviceType::CPU, DeviceStatus::Available, edges, 100},
        {DeviceType::CPU, DeviceStatus::Available, nan, 0},
        {DeviceType::CPU, DeviceStatus::Available, many_errors, 0},
        {DeviceType::CPU, DeviceStatus::Available, negative, 100},
    };
    // The trace names the type and status, so a failing row can be found without an index.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(type_name(c.type)) + "/" + std::string(status_name(c.status)));
        EXPECT_EQ(make(c.type, c.status).dynamic_health_score(c.m), c.score);
    }
}

// The static table is indexed by the enum's integer value, so it depends on DeviceStatus's
// declaration order and on kDeviceStatusCount being 8.
TEST(DeviceRecord, StaticScoresAndHealthCheckThresholds) {
    const uint8_t statics[] = {0, 100, 80, 10, 20, 60, 40, 80};
    for (int s = 0; s < kDeviceStatusCount; ++s)
        EXPECT_EQ(static_health_score(static_cast<DeviceStatus>(s)), statics[s]);
    struct Case {
        uint8_t score;
        std::optional<DeviceStatus> status;
    };
    // The bands are half-open: below 20 maps to Error, 20 to 49 to Maintenance, 50 to 69 to
    // Degraded, and 70 or more to no status change.
    const Case cases[] = {{0, DeviceStatus::Error},        {19, DeviceStatus::Error},
                          {20, DeviceStatus::Maintenance}, {49, DeviceStatus::Maintenance},
                          {50, DeviceStatus::Degraded},    {69, DeviceStatus::Degraded},
                          {70, std::nullopt},              {100, std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(status_for_score(c.score), c.status) << int(c.score);
}

TEST(DeviceRecord, ResponsivenessAndHealth) {
    Device d = make(DeviceType::CPU, DeviceStatus::Available);
    TimePoint t = d.last_seen;
    // is_responsive takes the elapsed time since last_seen in whole seconds, truncated toward
    // zero, and is true only when that is strictly below the timeout. So 999ms against a 1s
    // timeout gives 0 < 1, true, while exactly 1s gives 1 < 1, false.
    struct Case {
        std::chrono::nanoseconds later;
        int64_t timeout;
        bool responsive;
    };
    const Case cases[] = {
        {0s, 0, false},    {0s, 1, true},      {999ms, 1, true},  {1s, 1, false},
        {0s, -1, false},   {-2s, -1, true},    // last_seen in the future: elapsed -2 < -1
        {-500ms, 0, false},                    // truncated toward zero: elapsed 0
        {100s, INT64_MAX, true},               {0s, INT64_MIN, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(d.is_responsive(c.timeout, t + c.later), c.responsive)
            << c.later.count() << "ns timeout " << c.timeout;

    // is_healthy needs both responsiveness within the timeout and a high enough dynamic score.
    HealthMetrics zero;
    EXPECT_TRUE(d.is_healthy(zero, 60, t));  // score 60
    EXPECT_FALSE(d.is_healthy(zero, 0, t));  // not responsive
    HealthMetrics cpu10 = zero;
    // From this case and the one above, a score of 60 passes and 50 fails, so the cutoff lies
    // between them.
    cpu10.cpu_usage_percent = 50;  // 60 - 10 = 50 < 51
    EXPECT_FALSE(d.is_healthy(cpu10, 60, t));
    for (DeviceStatus s : {DeviceStatus::Busy, DeviceStatus::Error, DeviceStatus::Offline}) {
        Device o = make(DeviceType::CPU, s);
        EXPECT_FALSE(o.is_healthy(zero, 60, o.last_seen)) << status_name(s);  // Busy scores 40
    }
}

// A device id is a 36-character UUID text with the version digit '4' at index 14. It is new for
// each construction, so two devices with the same name still differ.
TEST(DeviceRecord, AllocationTagsAndCounters) {
    Device d("gpu", DeviceType::GPU);
    EXPECT_EQ(d.id.size(), 36u);
    EXPECT_EQ(d.id[14], '4');
    EXPECT_NE(d.id, Device("gpu", DeviceType::GPU).id);
    // allocate succeeds only from Available, then moves the device to Busy and keeps the first
    // allocation id. Later calls fail and leave that id in place.
    EXPECT_FALSE(d.allocate("a"));  // Unknown
    d.set_status(DeviceStatus::Available);
    EXPECT_TRUE(d.allocate("a"));
    EXPECT_EQ(d.status, DeviceStatus::Busy);
    EXPECT_FALSE(d.allocate("b"));
    EXPECT_EQ(d.allocation_id, "a");
    // release clears the allocation but leaves a status other than Busy as it is, here Error and
    // below Allocated.
    d.set_status(DeviceStatus::Error);
    d.release();
    EXPECT_EQ(d.status, DeviceStatus::Error);
    EXPECT_FALSE(d.is_allocated());
    d.set_status(DeviceStatus::Allocated);
    EXPECT_FALSE(d.allocate("c"));
    d.release();
    EXPECT_EQ(d.status, DeviceStatus::Allocated);

    // Tags keep insertion order and ignore duplicates; remove_tag reports whether anything was
    // removed.
    d.add_tag("x");
    d.add_tag("y");
    d.add_tag("x");
    EXPECT_EQ(d.tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(d.remove_tag("x"));
    EXPECT_FALSE(d.remove_tag("x"));

    // The error counter wraps to zero at the uint32_t maximum instead of saturating.
    d.health_metrics.error_count = std::numeric_limits<uint32_t>::max();
    d.increment_error_count();
    EXPECT_EQ(d.health_metrics.error_count, 0u);
}

TEST(DeviceRecord, RequirementsAndSuitability) {
    Capabilities none;
    Capabilities four = none.with_compute_units(4);
    double nan = std::nan("");
    struct Case {
        Capabilities have, want;
        bool met;
    };
    // Each requirement needs a field that is set and at least as large. An unset field fails any
    // set requirement, even a NaN one. A NaN requirement or a NaN capability against a set value
    // passes, since no comparison rejects it. Custom capabilities must match as a subset, with
    // case-sensitive values.
    const Case cases[] = {
        {none, none, true},
        {four, four, true},
        {none.with_compute_units(5), four, true},
        {none.with_compute_units(3), four, false},
        {none, four, false},
        {none.with_memory_gb(16), none.with_memory_gb(16), true},
        {none.with_memory_gb(15.9), none.with_memory_gb(16), false},
        {none.with_memory_gb(1), none.with_memory_gb(nan), true},
        {none, none.with_memory_gb(nan), false},
        {none.with_storage_gb(nan), none.with_storage_gb(1), true},
        {none.with_bandwidth_gbps(1), none.with_bandwidth_gbps(2), false},
        {none.with_custom_capability("k", "v").with_custom_capability("x", "y"), none.with_custom_capability("k", "v"), true},
        {none.with_custom_capability("k", "V"), none.with_custom_capability("k", "v"), false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].have.meets_requirements(cases[i].want), cases[i].met) << "case " << i;

    struct Score {
        Capabilities c;
        uint32_t score;
    };
    // The base is 10000, plus 1 per compute unit, 10 per GB of memory, 5 per GB of storage and 20
    // per Gbps, truncated. So 0.55 GB adds 5, and 2 GB memory, 2 GB storage and 1 Gbps add 20 + 10
    // + 20. Negative or NaN values add nothing.
    const Score scores[] = {
        {none, 10000},
        {none.with_compute_units(8), 10008},
        {none.with_memory_gb(0.55), 10005},
        {none.with_storage_gb(-3), 10000},
        {none.with_bandwidth_gbps(nan), 10000},
        {none.with_memory_gb(2).with_storage_gb(2).with_bandwidth_gbps(1), 10000 + 20 + 10 + 20},
        // Sums saturate instead of wrapping.
        {none.with_compute_units(UINT64_MAX), UINT32_MAX},
        {none.with_compute_units(4294967296ull), UINT32_MAX},
        {none.with_compute_units(UINT32_MAX - 10000).with_memory_gb(1), UINT32_MAX},
        {none.with_memory_gb(1e300).with_storage_gb(1e300), UINT32_MAX},
    };
    for (size_t i = 0; i < std::size(scores); ++i)
        EXPECT_EQ(suitability_score(scores[i].c), scores[i].score) << "score " << i;
}

// The debug text lists every default, so a change to any default or to the field order breaks this
// exact string.
TEST(DeviceRecord, ControlConfigDebugText) {
    EXPECT_EQ(ControlConfig{}.debug(),
              "ZORVDeviceControlConfig { enable_cpu_discovery: true, enable_gpu_discovery: true, "
              "enable_memory_discovery: true, enable_storage_discovery: true, enable_network_discovery: true, "
              "discovery_timeout_secs: 30, max_devices_per_type: 100 }");
}

TEST(ResourceRecords, TimesAndTexts) {
    using namespace std::chrono;
    // The fixed base instant is built from a calendar date plus a time of day, which keeps the
    // expected strings independent of the local time zone.
    TimePoint base = TimePoint(sys_days(2026y / 12 / 13).time_since_epoch()) + 9h + 44min + 54s;
    struct Case {
        nanoseconds frac;
        const char* rfc;
        const char* utc;
    };
    // The fraction is left out when it is zero and otherwise printed with 3, 6 or 9 digits, the
    // shortest that shows it exactly.
    const Case cases[] = {
        {0ns, "2026-12-13T09:44:54+00:00", "2026-12-13 09:44:54 UTC"},
        {500ms, "2026-12-13T09:44:54.500+00:00", "2026-12-13 09:44:54.500 UTC"},
        {123456us, "2026-12-13T09:44:54.123456+00:00", "2026-12-13 09:44:54.123456 UTC"},
        {1ns, "2026-12-13T09:44:54.000000001+00:00", "2026-12-13 09:44:54.000000001 UTC"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rfc3339(base + c.frac), c.rfc);
        EXPECT_EQ(utc_text(base + c.frac), c.utc);
    }
    EXPECT_EQ(rfc3339(TimePoint{}), "1970-01-01T00:00:00+00:00");

    ResourceRequest req;
    req.request_id = "r1";
    req.device_type = DeviceType::GPU;
    req.timeout_secs = 0;
    // With a zero timeout the allocation expires at its creation instant. is_expired is a strict
    // comparison, so the very instant is not expired but 1ns later is.
    auto a = ResourceAllocation::make("a", "d", "GPU-1", req, base);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->is_expired(base));
    EXPECT_TRUE(a->is_expired(base + 1ns));
    // remaining_time truncates toward zero: 0.999s left reports 0, and 1.5s past expiry reports
    // -1, not -2.
    EXPECT_EQ(a->remaining_time(base - 999ms), 0);
    EXPECT_EQ(a->remaining_time(base + 1500ms), -1);
    EXPECT_EQ(a->str(), "ZORVResourceAllocation(id: a, device: GPU-1 (d), expires: 2026-12-13 09:44:54 UTC)");
    // A timeout too large to add to the start time makes make return no value instead of an
    // overflowed expiry.
    req.timeout_secs = UINT64_MAX;
    EXPECT_FALSE(ResourceAllocation::make("a", "d", "n", req, base).has_value());
    req.timeout_secs = 60;
    EXPECT_EQ(ResourceAllocation::make("a", "d", "n", req, base)->expires_at() - base, 60s);
    EXPECT_EQ(req.str(), "ZORVResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)");
    // Compute keeps its default weight of 1. Non-finite weights print as "NaN" and "-inf" in the
    // text form.
    ResourceWeights w;
    w.memory_weight = 0.5;
    w.storage_weight = std::nan("");
    w.bandwidth_weight = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(w.str(), "ZORVResourceWeights(compute: 1, memory: 0.5, storage: NaN, bandwidth: -inf)");
    // Default affinity rules hold no entries in any of the three lists.
    EXPECT_EQ(AffinityRules{}.str(), "ZORVAffinityRules(required: 0, preferred: 0, forbidden: 0)");
}

}  // namespace
}  // namespace zorv::device
