// What a caller asks of the device registry and what it got: data records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "device/device.hpp"

namespace zorv::device {

enum class SlaClass : uint8_t { Critical, High, Medium, Low };
std::string_view sla_name(SlaClass c);

struct ResourceWeights {
    double compute_weight = 1.0;
    double memory_weight = 1.0;
    double storage_weight = 1.0;
    double bandwidth_weight = 1.0;

    std::string str() const;  // "ZORVResourceWeights(compute: 1, memory: 1, ...)"
};

struct AffinityRules {
    std::map<std::string, std::string> required_labels;
    std::map<std::string, std::string> preferred_labels;
    std::map<std::string, std::string> forbidden_labels;

    std::string str() const;  // "ZORVAffinityRules(required: 0, preferred: 0, forbidden: 0)"
};

struct ResourceRequest {
    std::string request_id;
    DeviceType device_type = DeviceType::CPU;
    Capabilities required_capabilities;
    uint8_t priority = 5;
    uint64_t timeout_secs = 60;
    std::optional<SlaClass> sla_class;
    std::optional<ResourceWeights> resource_weights;
    std::optional<AffinityRules> affinity;
    std::optional<AffinityRules> anti_affinity;

    std::string str() const;  // "ZORVResourceRequest(id: r, type: GPU, priority: 5, timeout: 60s)"
};

class ResourceAllocation {
public:
    // Fails when the expiry lies beyond what a time stamp can hold.
    static Result<ResourceAllocation> make(std::string allocation_id, std::string device_id,
                                           std::string device_name, ResourceRequest request,
                                           TimePoint at = now());

    const std::string& allocation_id() const { return allocation_id_; }
    const std::string& device_id() const { return device_id_; }
    const std::string& device_name() const { return device_name_; }
    const ResourceRequest& request() const { return request_; }
    TimePoint allocated_at() const { return allocated_at_; }
    TimePoint expires_at() const { return expires_at_; }

    bool is_expired(TimePoint at = now()) const { return at > expires_at_; }
    int64_t remaining_time(TimePoint at = now()) const;
    std::string str() const;

private:
    ResourceAllocation() = default;
    std::string allocation_id_, device_id_, device_name_;
    ResourceRequest request_;
    TimePoint allocated_at_{}, expires_at_{};
};

// "2026-12-13T09:44:54.5+00:00" style, with 3, 6 or 9 fraction digits or none.
std::string rfc3339(TimePoint t);
// "2026-12-13 09:44:54.500 UTC"
std::string utc_text(TimePoint t);

}  // namespace zorv::device
