// The resource request and allocation records.
#include "device/resources.hpp"
#include "py/classes.hpp"
#include "py/device/common.hpp"

namespace zorv::py {

using namespace device;

namespace {

// A weight: any value that Python converts to a float (a float, an int, an
// object with __float__ or __index__). None and text are the wrong kind.
struct Weight {
    // Holds the converted float; an int argument such as 2 arrives as 2.0.
    double value;
};

}  // namespace

// Type-hint text reported for a Weight parameter.
template <>
struct Annotation<Weight> {
    static std::string text() { return "SupportsFloat | SupportsIndex"; }
};

// Conversion from Python goes through real_as_double, which receives the label in `what` for its
// error; Weight has no `to`, since the getters return the plain double.
template <>
struct Conv<Weight> {
    static Weight from(PyObject* o, const What& what) { return {real_as_double(o, what)}; }
};

namespace {

// An omitted weight becomes 1.0 and a given one keeps its value, so ZORVResourceWeights(2) yields
// compute 2.0 and memory, storage and bandwidth 1.0 each. A weight passed as 0 stays 0.0, since
// the test is on presence, not on value.
double weight_or_one(const Defaulted<Weight>& w) { return w ? w->value : 1.0; }

// This str slot for SLA classes returns sla_name of the stored value instead of the repr text,
// wrapped in guarded with nullptr as the fallback.
PyObject* sla_str(PyObject* self) {
    // value_of reads the SlaClass held by self; the text comes from sla_name, not from a reprs
    // table.
    return guarded<PyObject*>(nullptr, [&] { return Conv<std::string>::to(sla_name(value_of<SlaClass>(self))); });
}

// Backs the constructor: priority falls back to 5 and timeout_secs to 60 when omitted, matching
// the signature text; sla_class, resource_weights, affinity and anti_affinity stay as a default
// ResourceRequest has them.
ResourceRequest make_request(std::string request_id, DeviceType device_type, const Capabilities& required_capabilities,
                             Defaulted<uint8_t> priority, Defaulted<uint64_t> timeout_secs) {
    ResourceRequest r;
    r.request_id = std::move(request_id);
    r.device_type = device_type;
    r.required_capabilities = required_capabilities;
    // An explicit priority of 0 is kept; 5 applies only when the argument was left out.
    r.priority = priority.value_or(5);
    // timeout_secs likewise defaults to 60 only when omitted; an explicit 0 is stored as 0.
    r.timeout_secs = timeout_secs.value_or(60);
    return r;
}

// Backs the ZORVResourceAllocation constructor: ResourceAllocation::make returns either a record
// or an error, and an error is raised as OverflowError with the error's display text.
ResourceAllocation make_allocation(std::string allocation_id, std::string device_id, std::string device_name,
                                   const ResourceRequest& request) {
    // The ids and device_name are moved into make; request is passed by const reference.
    auto a = ResourceAllocation::make(std::move(allocation_id), std::move(device_id), std::move(device_name), request);
    // Checked before the dereference below, which is only valid when make succeeded.
    if (!a) raise(PyExc_OverflowError, a.error().display());
    // The record is moved out of the result rather than copied.
    return std::move(*a);
}

}  // namespace

// Four SLA levels; str() uses sla_str, so it prints sla_name's text rather than the repr.
ZORV_PY_CLASS(type_ZORVRequestSlaClass, {
    return make_enum<SlaClass>("ZORVRequestSlaClass", "SLA class for a resource request.\n\nCompare through int().",
                               {{"Critical", SlaClass::Critical},
                                {"High", SlaClass::High},
                                {"Medium", SlaClass::Medium},
                                {"Low", SlaClass::Low}},
                               [](Class<SlaClass>& cls) { cls.slot(Py_tp_str, reinterpret_cast<void*>(&sla_str)); });
})

ZORV_PY_CLASS(type_ZORVResourceWeights, {
    Class<ResourceWeights> cls("ZORVResourceWeights", "Multi-dimensional resource weights for scheduling.");
    cls.init<[](Defaulted<Weight> compute_weight, Defaulted<Weight> memory_weight,
                Defaulted<Weight> storage_weight, Defaulted<Weight> bandwidth_weight) {
        // Each of the four weights falls back to 1.0 on its own, in compute, memory, storage,
        // bandwidth order, which must match ResourceWeights' field order for this brace
        // initialisation.
        return ResourceWeights{weight_or_one(compute_weight), weight_or_one(memory_weight),
                               weight_or_one(storage_weight), weight_or_one(bandwidth_weight)};
    }>("(compute_weight=1.0, memory_weight=1.0, storage_weight=1.0, bandwidth_weight=1.0)");
    cls.def_static<[] { return ResourceWeights{}; }>("default_weights", "()", "All four weights 1.0.");
    cls.def<[](const ResourceWeights& w) { return w.compute_weight; }>("compute_weight", "($self)");
    cls.def<[](const ResourceWeights& w) { return w.memory_weight; }>("memory_weight", "($self)");
    cls.def<[](const ResourceWeights& w) { return w.storage_weight; }>("storage_weight", "($self)");
    cls.def<[](const ResourceWeights& w) { return w.bandwidth_weight; }>("bandwidth_weight", "($self)");
    cls.def<[](ResourceWeights& w, Weight weight) { w.compute_weight = weight.value; }>("set_compute_weight",
                                                                                 "($self, weight)");
    cls.def<[](ResourceWeights& w, Weight weight) { w.memory_weight = weight.value; }>("set_memory_weight",
                                                                                "($self, weight)");
    cls.def<[](ResourceWeights& w, Weight weight) { w.storage_weight = weight.value; }>("set_storage_weight",
                                                                                 "($self, weight)");
    cls.def<[](ResourceWeights& w, Weight weight) { w.bandwidth_weight = weight.value; }>("set_bandwidth_weight",
                                                                                   "($self, weight)");
    cls.str<[](const ResourceWeights& w) { return w.str(); }>();
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVAffinityRules, {
    Class<AffinityRules> cls("ZORVAffinityRules", "Affinity and anti-affinity rules for device selection.");
    cls.init<[] { return AffinityRules{}; }>("()");
    cls.def_static<[] { return AffinityRules{}; }>("default_rules", "()", "Rules with three empty label maps.");
    cls.def<[](const AffinityRules& r) { return dict_of(r.required_labels); }>("required_labels", "($self)");
    cls.def<[](const AffinityRules& r) { return dict_of(r.preferred_labels); }>("preferred_labels", "($self)");
    cls.def<[](const AffinityRules& r) { return dict_of(r.forbidden_labels); }>("forbidden_labels", "($self)");
    cls.str<[](const AffinityRules& r) { return r.str(); }>();
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVResourceRequest, {
    type_ZORVDeviceType();
    type_ZORVDeviceCapabilities();
    type_ZORVRequestSlaClass();
    type_ZORVResourceWeights();
    type_ZORVAffinityRules();
    Class<ResourceRequest> cls("ZORVResourceRequest",
                               "Request structure for resource allocation.\n\nA device type, required "
                               "capabilities, a priority, a time-out and optional scheduling preferences.");
    cls.init<&make_request>("(request_id, device_type, required_capabilities, priority=5, timeout_secs=60)");
    cls.def<[](const ResourceRequest& r) { return r.request_id; }>("request_id", "($self)");
    cls.def<[](const ResourceRequest& r) { return fresh(r.device_type); }>("device_type", "($self)");
    cls.def<[](const ResourceRequest& r) { return r.required_capabilities; }>("required_capabilities", "($self)");
    cls.def<[](const ResourceRequest& r) { return r.priority; }>("priority", "($self)");
    cls.def<[](ResourceRequest& r, uint8_t priority) { r.priority = priority; }>("set_priority", "($self, priority)");
    cls.def<[](const ResourceRequest& r) { return r.timeout_secs; }>("timeout_secs", "($self)");
    cls.def<[](ResourceRequest& r, uint64_t timeout_secs) { r.timeout_secs = timeout_secs; }>(
        "set_timeout_secs", "($self, timeout_secs)");
    cls.def<[](const ResourceRequest& r) -> Made<std::optional<SlaClass>> {
        // Returns a new status object when an SLA class is set and a new reference to None
        // otherwise; both are owned references handed to Made, and Py_NewRef needs Python 3.10 or
        // later.
        return {r.sla_class ? fresh(*r.sla_class).ref : Py_NewRef(Py_None)};
    }>("sla_class", "($self)");
    cls.def<[](ResourceRequest& r, Nullable<SlaClass> sla_class) { r.sla_class = sla_class; }>(
        "set_sla_class", "($self, sla_class)");
    cls.def<[](const ResourceRequest& r) { return r.resource_weights; }>("resource_weights", "($self)");
    cls.def<[](ResourceRequest& r, Nullable<ResourceWeights> resource_weights) {
        // Passing None leaves the request with no weights; the optional is moved in.
        r.resource_weights = std::move(resource_weights);
    }>("set_resource_weights", "($self, resource_weights)");
    cls.def<[](const ResourceRequest& r) { return r.affinity; }>("affinity", "($self)");
    cls.def<[](ResourceRequest& r, Nullable<AffinityRules> affinity) { r.affinity = std::move(affinity); }>(
        "set_affinity", "($self, affinity)");
    cls.def<[](const ResourceRequest& r) { return r.anti_affinity; }>("anti_affinity", "($self)");
    cls.def<[](ResourceRequest& r, Nullable<AffinityRules> anti_affinity) {
        // This follows the affinity setter: None clears anti_affinity, and the two rule sets are
        // stored independently.
        r.anti_affinity = std::move(anti_affinity);
    }>("set_anti_affinity", "($self, anti_affinity)");
    cls.str<[](const ResourceRequest& r) { return r.str(); }>();
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVResourceAllocation, {
    type_ZORVResourceRequest();
    Class<ResourceAllocation> cls("ZORVResourceAllocation",
                                  "Result structure for resource allocation.\n\nOne device given to one request, "
                                  "with its allocation and expiry times (UTC, RFC 3339).");
    cls.init<&make_allocation>("(allocation_id, device_id, device_name, request)");
    cls.def<[](const ResourceAllocation& a) { return a.allocation_id(); }>("allocation_id", "($self)");
    cls.def<[](const ResourceAllocation& a) { return a.device_id(); }>("device_id", "($self)");
    cls.def<[](const ResourceAllocation& a) { return a.device_name(); }>("device_name", "($self)");
    cls.def<[](const ResourceAllocation& a) { return a.request(); }>("request", "($self)");
    cls.def<[](const ResourceAllocation& a) { return rfc3339(a.allocated_at()); }>("allocated_at", "($self)");
    cls.def<[](const ResourceAllocation& a) { return rfc3339(a.expires_at()); }>("expires_at", "($self)");
    cls.def<[](const ResourceAllocation& a) { return a.is_expired(); }>("is_expired", "($self)");
    cls.def<[](const ResourceAllocation& a) { return a.remaining_time(); }>("remaining_time", "($self)");
    cls.str<[](const ResourceAllocation& a) { return a.str(); }>();
    return cls.make();
})

}  // namespace zorv::py
