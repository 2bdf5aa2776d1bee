// ZORVDevice, its kind and status, capabilities, health metrics, the two
// configuration records, NetworkDeviceInfo and ZORVDeviceControlModule.
#include "py/classes.hpp"
#include "py/device/common.hpp"

namespace zorv::py {

using namespace device;

namespace {

// The str slot for enum types looks up the repr text by the enum's numeric value and returns the
// part after the first '.', so a repr "A.B" yields "B". When the text has no '.', find gives npos
// and npos + 1 wraps to 0, so the whole text is returned.
template <class E>
PyObject* bare_str(PyObject* self) {
    // The work runs inside guarded with nullptr as its first argument, the value a CPython slot
    // returns to signal an error; capturing self by reference holds because the lambda runs before
    // bare_str returns.
    return guarded<PyObject*>(nullptr, [&] {
        // Indexes reprs by the enum's numeric value cast to size_t, which therefore must lie
        // inside the table.
        const std::string& r = EnumName<E>::reprs[static_cast<size_t>(value_of<E>(self))];
        // substr makes a copy, so the reprs entry itself is left untouched.
        return Conv<std::string>::to(r.substr(r.find('.') + 1));
    });
}

// This str slot returns the whole reprs entry, dot and all. ZORVDeviceStatus uses it, so str() of
// a status keeps its prefix while str() of a kind, through bare_str, drops it.
template <class E>
PyObject* repr_str(PyObject* self) {
    // PyUnicode_FromString returns null with a Python error set if decoding or allocation fails,
    // and the slot passes that straight back.
    return PyUnicode_FromString(EnumName<E>::reprs[static_cast<size_t>(value_of<E>(self))].c_str());
}

}  // namespace

// Builds the kind enum from eight name/value pairs; the callback given to make_enum then adds the
// plain-name str slot and one static factory per kind, all on the same class before it is made.
ZORV_PY_CLASS(type_ZORVDeviceType, {
    return make_enum<DeviceType>(
        "ZORVDeviceType", "Device type enumeration\n\nCompare kinds through int(): factories and readers return new objects.",
        {{"CPU", DeviceType::CPU}, {"GPU", DeviceType::GPU}, {"Memory", DeviceType::Memory},
         {"Storage", DeviceType::Storage}, {"Network", DeviceType::Network}, {"Sensor", DeviceType::Sensor},
         {"Actuator", DeviceType::Actuator}, {"Custom", DeviceType::Custom}},
        [](Class<DeviceType>& cls) {
            // Replaces str() so that a kind prints only the member name after the dot; a reprs
            // entry "X.GPU" prints as "GPU".
            cls.slot(Py_tp_str, reinterpret_cast<void*>(&bare_str<DeviceType>));
            // Each factory calls fresh, so every call returns a new object; two new_cpu() results
            // are separate objects, which is why the class text says to compare kinds through
            // int().
            cls.def_static<[] { return fresh(DeviceType::CPU); }>("new_cpu", "()", "A new CPU kind object.");
            cls.def_static<[] { return fresh(DeviceType::GPU); }>("new_gpu", "()", "A new GPU kind object.");
            cls.def_static<[] { return fresh(DeviceType::Memory); }>("new_memory", "()", "A new Memory kind object.");
            cls.def_static<[] { return fresh(DeviceType::Storage); }>("new_storage", "()", "A new Storage kind object.");
            // new_network gives a kind object only; it does not build a NetworkDeviceInfo, whose
            // device_type is a plain string.
            cls.def_static<[] { return fresh(DeviceType::Network); }>("new_network", "()", "A new Network kind object.");
            cls.def_static<[] { return fresh(DeviceType::Sensor); }>("new_sensor", "()", "A new Sensor kind object.");
            cls.def_static<[] { return fresh(DeviceType::Actuator); }>("new_actuator", "()",
                                                                        "A new Actuator kind object.");
            // The eight factories match the eight members listed above one to one.
            cls.def_static<[] { return fresh(DeviceType::Custom); }>("new_custom", "()", "A new Custom kind object.");
        });
})

ZORV_PY_CLASS(type_ZORVDeviceStatus, {
    return make_enum<DeviceStatus>(
        "ZORVDeviceStatus", "Device status enumeration\n\nCompare statuses through int().",
        {{"Unknown", DeviceStatus::Unknown}, {"Available", DeviceStatus::Available}, {"Busy", DeviceStatus::Busy},
         {"Error", DeviceStatus::Error}, {"Offline", DeviceStatus::Offline},
         {"Maintenance", DeviceStatus::Maintenance}, {"Degraded", DeviceStatus::Degraded},
         {"Allocated", DeviceStatus::Allocated}},
        [](Class<DeviceStatus>& cls) { cls.slot(Py_tp_str, reinterpret_cast<void*>(&repr_str<DeviceStatus>)); });
})

ZORV_PY_CLASS(type_ZORVDeviceCapabilities, {
    Class<Capabilities> cls("ZORVDeviceCapabilities",
                            "Device capabilities structure\n\nBuilt with the with_* methods, each returning a new "
                            "object; nothing changes an object once built.");
    cls.init<[] { return Capabilities{}; }>("()");
    cls.def_static<[] { return Capabilities{}; }>("default_capabilities", "()", "A record with nothing set.");
    cls.def<[](const Capabilities& c, uint64_t units) { return c.with_compute_units(units); }>(
        "with_compute_units", "($self, units)", "A copy with compute_units set.");
    cls.def<[](const Capabilities& c, double memory) { return c.with_memory_gb(memory); }>(
        "with_memory_gb", "($self, memory)", "A copy with memory_gb set.");
    cls.def<[](const Capabilities& c, double storage) { return c.with_storage_gb(storage); }>(
        "with_storage_gb", "($self, storage)", "A copy with storage_gb set.");
    cls.def<[](const Capabilities& c, double bandwidth) { return c.with_bandwidth_gbps(bandwidth); }>(
        "with_bandwidth_gbps", "($self, bandwidth)", "A copy with bandwidth_gbps set.");
    cls.def<[](const Capabilities& c, std::string key, std::string value) {
        // Key and value are taken by value and moved into the copy that with_custom_capability
        // returns; the receiving record c is const and stays as it was.
        return c.with_custom_capability(std::move(key), std::move(value));
    }>("with_custom_capability", "($self, key, value)", "A copy with one custom capability set.");
    cls.def<[](const Capabilities& c) { return c.compute_units; }>("get_compute_units", "($self)");
    cls.def<[](const Capabilities& c) { return c.memory_gb; }>("get_memory_gb", "($self)");
    cls.def<[](const Capabilities& c) { return c.storage_gb; }>("get_storage_gb", "($self)");
    cls.def<[](const Capabilities& c) { return c.bandwidth_gbps; }>("get_bandwidth_gbps", "($self)");
    cls.def<[](const Capabilities& c) { return dict_of(c.custom); }>("get_custom_capabilities", "($self)",
                                                                      "A new dict of the custom capabilities.");
    cls.def<[](const Capabilities& c, const Capabilities& requirements) { return c.meets_requirements(requirements); }>(
        "meets_requirements", "($self, requirements)",
        "True when every value the requirements set is offered here and not smaller, and every custom "
        "requirement is held with the same text.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVDeviceHealthMetrics, {
    Class<HealthMetrics> cls("ZORVDeviceHealthMetrics",
                             "Device health metrics structure\n\nTen readings, all zero in a new record; handed "
                             "between devices and the controller whole.");
    cls.init<[] { return HealthMetrics{}; }>("()");
    cls.def_static<[] { return HealthMetrics{}; }>("default_metrics", "()", "All ten readings zero.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVDevice, {
    type_ZORVDeviceType();
    type_ZORVDeviceStatus();
    type_ZORVDeviceCapabilities();
    type_ZORVDeviceHealthMetrics();
    Class<Device> cls("ZORVDevice",
                      "Smart device representation\n\nA device record: kind, status, tags, metadata, "
                      "capabilities, health metrics and an optional allocation.");
    cls.init<[](std::string name, DeviceType device_type) { return Device(std::move(name), device_type); }>(
        "(name, device_type)");
    cls.def_static<[](std::string name, DeviceType device_type) { return Device(std::move(name), device_type); }>(
        "default_device", "(name, device_type)", "The same as the constructor.");
    cls.def<[](const Device& d) { return d.id; }>("id", "($self)");
    cls.def<[](const Device& d) { return d.name; }>("name", "($self)");
    cls.def<[](const Device& d) { return fresh(d.device_type); }>("device_type", "($self)");
    cls.def<[](const Device& d) { return fresh(d.status); }>("status", "($self)");
    cls.def<[](Device& d, DeviceStatus status) { d.set_status(status); }>("set_status", "($self, status)");
    cls.def<[](const Device& d) { return d.tags; }>("tags", "($self)");
    cls.def<[](Device& d, std::string tag) { d.add_tag(std::move(tag)); }>("add_tag", "($self, tag)");
    cls.def<[](const Device& d, const std::string& tag) { return d.has_tag(tag); }>("has_tag", "($self, tag)");
    cls.def<[](Device& d, const std::string& tag) { return d.remove_tag(tag); }>("remove_tag", "($self, tag)");
    cls.def<[](const Device& d) { return dict_of(d.metadata); }>("metadata", "($self)");
    cls.def<[](Device& d, std::string key, std::string value) { d.add_metadata(std::move(key), std::move(value)); }>(
        "add_metadata", "($self, key, value)");
    cls.def<[](const Device& d) { return d.group; }>("group", "($self)");
    cls.def<[](Device& d, Nullable<std::string> group) { d.group = std::move(group); }>("set_group",
                                                                                        "($self, group)");
    cls.def<[](Device& d, std::string location) { d.location = std::move(location); }>("set_location",
                                                                                       "($self, location)");
    cls.def<[](Device& d, std::string allocation_id) { return d.allocate(std::move(allocation_id)); }>(
        "allocate", "($self, allocation_id)", "Allocates an Available, unallocated device; False otherwise.");
    cls.def<[](Device& d) { d.release(); }>("release", "($self)");
    cls.def<[](const Device& d) { return d.allocation_id; }>("get_allocation_id", "($self)");
    cls.def<[](const Device& d) { return d.is_allocated(); }>("is_allocated", "($self)");
    cls.def<[](const Device& d) { return d.is_available(); }>("is_available", "($self)");
    cls.def<[](const Device& d) { return d.capabilities; }>("capabilities", "($self)");
    cls.def<[](const Device& d) { return d.health_metrics; }>("health_metrics", "($self)");
    cls.def<[](Device& d, const HealthMetrics& metrics) { d.update_health_metrics(metrics); }>(
        "update_health_metrics", "($self, metrics)");
    cls.def<[](Device& d, uint64_t throughput) { d.update_throughput(throughput); }>("update_throughput",
                                                                                    "($self, throughput)");
    cls.def<[](Device& d) { d.increment_error_count(); }>("increment_error_count", "($self)");
    cls.def<[](Device& d) { d.update_last_seen(); }>("update_last_seen", "($self)");
    cls.def<[](const Device& d) { return d.health_score(); }>("health_score", "($self)",
                                                              "Fixed score of the status, 0 to 100.");
    cls.def<[](const Device& d, const HealthMetrics& health_metrics) {
        // Scores against the metrics the caller passes in; the device's own stored health_metrics
        // is not handed to this call, so a score can be computed for readings the device does not
        // hold.
        return d.dynamic_health_score(health_metrics);
    }>("dynamic_health_score", "($self, health_metrics)", "Score from the status, kind and the given metrics.");
    cls.def<[](const Device& d, const HealthMetrics& health_metrics, int64_t timeout_secs) {
        // Both the caller's metrics and the time-out go to is_healthy; timeout_secs is a signed
        // seconds count here, as in is_responsive.
        return d.is_healthy(health_metrics, timeout_secs);
    }>("is_healthy", "($self, health_metrics, timeout_secs)");
    cls.def<[](const Device& d, int64_t timeout_secs) { return d.is_responsive(timeout_secs); }>(
        "is_responsive", "($self, timeout_secs)", "True when seen less than timeout_secs whole seconds ago.");
    cls.def<[](const Device& d, const Capabilities& capabilities) { return d.with_capabilities(capabilities); }>(
        "with_capabilities", "($self, capabilities)", "A copy (same id) with the given capabilities.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVDeviceControlConfig, {
    Class<ControlConfig> cls("ZORVDeviceControlConfig",
                             "Configuration for device control module\n\nThe discovery settings handed to the "
                             "hardware probe.");
    cls.init<[] { return ControlConfig{}; }>("()");
    cls.def_static<[] { return ControlConfig{}; }>("default_config", "()", "The default settings.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVDeviceConfig, {
    Class<DeviceConfig> cls("ZORVDeviceConfig", "Configuration for device module");
    cls.init<[] { return DeviceConfig{}; }>("()");
    cls.def_static<[] { return DeviceConfig{}; }>("default_config", "()", "The default settings.");
    return cls.make();
})

namespace {
// Shared by the constructor and default_info, so both produce the same record; only id,
// device_type and source are set, and every other field keeps NetworkDeviceInfo's default.
NetworkDeviceInfo network_info(std::string id, std::string device_type, std::string source) {
    NetworkDeviceInfo n;
    // id, device_type and source are the only fields the Python side can set at construction.
    n.id = std::move(id);
    n.device_type = std::move(device_type);
    // All three strings are taken by value and moved, so temporaries passed in are not copied
    // again.
    n.source = std::move(source);
    // Returning the local lets it be moved or elided rather than copied.
    return n;
}
}  // namespace

// Both the constructor and default_info build through network_info; device_type here is plain
// text, not a ZORVDeviceType.
ZORV_PY_CLASS(type_NetworkDeviceInfo, {
    Class<NetworkDeviceInfo> cls("NetworkDeviceInfo", "Network device information for remote device discovery");
    cls.init<&network_info>("(id, device_type, source)");
    cls.def_static<[](std::string id, std::string device_type, std::string source) {
        // Forwards its three strings to network_info, giving the same result as calling the class.
        return network_info(std::move(id), std::move(device_type), std::move(source));
    }>("default_info", "(id, device_type, source)", "The same as the constructor.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVDeviceControlModule, {
    Class<ControlModule> cls("ZORVDeviceControlModule", "Main device control module for ZORV.");
    cls.def<[](const ControlModule& m) { return m.config.debug(); }>("get_config", "($self)",
                                                                     "The debug text of the module's settings.");
    return cls.make();
})

}  // namespace zorv::py
