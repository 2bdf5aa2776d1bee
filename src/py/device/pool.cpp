// The resource pool records.
#include "device/pool.hpp"
#include "py/classes.hpp"
#include "py/device/common.hpp"

namespace zorv::py {

using namespace device;
using namespace device::pool;

// The status distribution: a dict keyed by ZORVDeviceStatus objects.
template <>
struct Conv<StatusDistribution> {
    // Reads a Python dict into a StatusDistribution, converting each key with the DeviceStatus
    // converter and each value with the uint64_t one; the label in `what` gains a " key" or "
    // value" suffix so an error names which side failed. Entries are stored by operator[]
    // assignment, so if two keys convert to the same status, the one later in dict order
    // overwrites the earlier count.
    static StatusDistribution from(PyObject* o, const std::string& what) {
        // PyDict_Check also accepts dict subclasses; any other object goes to wrong_type before
        // iteration starts.
        if (!PyDict_Check(o)) wrong_type(what, "dict", o);
        // An empty dict yields an empty distribution.
        StatusDistribution out;
        // PyDict_Next's cursor must start at zero; the call advances it, and it is not an index
        // into the entries.
        Py_ssize_t pos = 0;
        // PyDict_Next hands back borrowed references, so k and v are not released here.
        PyObject *k, *v;
        while (PyDict_Next(o, &pos, &k, &v))
            out[Conv<DeviceStatus>::from(k, what + " key")] = Conv<uint64_t>::from(v, what + " value");
        return out;
    }
    // Builds a new dict with one entry per status in the distribution: each key is a newly made
    // status object and each value is a Python int from the count.
    static PyObject* to(const StatusDistribution& m) {
        // Stealing the new reference lets nb::object release the dict if a later step raises.
        nb::object d = nb::steal(PyDict_New());
        // PyDict_New returns null with a Python error set when allocation fails.
        if (!d) raise_already_set();
        // Iteration follows the StatusDistribution's own order, which sets the key order of the
        // resulting dict.
        for (const auto& [s, n] : m) {
            // fresh returns an owned reference in .ref; steal takes it over so the key is dropped
            // at the end of each pass.
            nb::object key = nb::steal(fresh(s).ref);
            // The count's new reference is stolen the same way, so both key and value are released
            // even when PyDict_SetItem fails.
            nb::object val = nb::steal(Conv<uint64_t>::to(n));
            // PyDict_SetItem does not steal; the dict takes its own references to key and value,
            // and the local handles release theirs when the loop body ends.
            if (PyDict_SetItem(d.ptr(), key.ptr(), val.ptr()) < 0) raise_already_set();
        }
        // release gives up ownership without a decrement, so the caller receives the dict's single
        // new reference.
        return d.release().ptr();
    }
};

// The kind class is built first, since the device_type property below converts to and from its
// objects.
ZORV_PY_CLASS(type_ZORVResourcePoolConfig, {
    type_ZORVDeviceType();
    Class<ResourcePoolConfig> cls("ZORVResourcePoolConfig", "Configuration for a resource pool");
    cls.init<[] { return ResourcePoolConfig{}; }>("()");
    cls.def_static<[](std::string name, DeviceType device_type) {
        // Starts from a default-built config, so max_concurrent_allocations,
        // allocation_timeout_secs and health_check_interval_secs keep whatever ResourcePoolConfig
        // defaults to; only name and device_type come from the arguments.
        ResourcePoolConfig c;
        c.name = std::move(name);
        c.device_type = device_type;
        return c;
    }>("py_new_with_name", "(name, device_type)", "New settings with the given name and device type.");
    cls.field<&ResourcePoolConfig::name>("name", "Name of the resource pool");
    cls.prop<[](const ResourcePoolConfig& c) { return fresh(c.device_type); },
             [](ResourcePoolConfig& c, DeviceType t) { c.device_type = t; }>(
        "device_type", "Type of devices that will be in the pool");
    cls.field<&ResourcePoolConfig::max_concurrent_allocations>("max_concurrent_allocations",
                                                               "Maximum number of concurrent allocations allowed");
    cls.field<&ResourcePoolConfig::allocation_timeout_secs>("allocation_timeout_secs",
                                                            "Timeout for device allocation in seconds");
    cls.field<&ResourcePoolConfig::health_check_interval_secs>("health_check_interval_secs",
                                                               "Interval for health checks in seconds");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVConnectionPoolStatistics, {
    using S = ConnectionPoolStatistics;
    Class<S> cls("ZORVConnectionPoolStatistics", "Connection pool statistics");
    cls.field<&S::total_connections>("total_connections", "Total number of connections");
    cls.field<&S::active_connections>("active_connections", "Number of active connections");
    cls.field<&S::idle_connections>("idle_connections", "Number of idle connections");
    cls.field<&S::unhealthy_connections>("unhealthy_connections", "Number of unhealthy connections");
    cls.field<&S::available_slots>("available_slots", "Number of available connection slots");
    cls.field<&S::total_successful_operations>("total_successful_operations",
                                               "Total successful operations across all connections");
    cls.field<&S::total_failed_operations>("total_failed_operations",
                                           "Total failed operations across all connections");
    cls.field<&S::average_response_time_ms>("average_response_time_ms", "Average response time across all connections");
    cls.field<&S::health_check_interval_secs>("health_check_interval_secs", "Health check interval in seconds");
    cls.field<&S::last_health_check_secs>("last_health_check_secs",
                                          "Last health check timestamp (seconds since Unix epoch)");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVResourcePoolStatistics, {
    type_ZORVDeviceType();
    type_ZORVDeviceStatus();
    type_ZORVConnectionPoolStatistics();
    using S = ResourcePoolStatistics;
    Class<S> cls("ZORVResourcePoolStatistics", "Resource pool statistics structure");
    cls.init<[] { return S{}; }>("()");
    cls.field<&S::total_devices>("total_devices", "Total number of devices in the pool");
    cls.field<&S::available_devices>("available_devices", "Number of available devices in the pool");
    cls.field<&S::allocated_devices>("allocated_devices", "Number of allocated devices in the pool");
    cls.field<&S::utilization_rate>("utilization_rate", "Utilization rate of the pool (0.0 - 1.0)");
    cls.field<&S::total_compute_units>("total_compute_units", "Total compute units across all devices");
    cls.field<&S::total_memory_gb>("total_memory_gb", "Total memory in gigabytes across all devices");
    cls.field<&S::total_storage_gb>("total_storage_gb", "Total storage in gigabytes across all devices");
    cls.field<&S::total_bandwidth_gbps>("total_bandwidth_gbps",
                                        "Total bandwidth in gigabits per second across all devices");
    cls.field<&S::average_health_score>("average_health_score", "Average health score across all devices");
    cls.prop<[](const S& s) { return fresh(s.device_type); }, [](S& s, DeviceType t) { s.device_type = t; }>(
        "device_type", "Type of devices in the pool");
    cls.field<&S::connection_pool_stats>("connection_pool_stats", "Connection pool statistics");
    cls.field<&S::status_distribution>("status_distribution", "Device status distribution");
    cls.field<&S::average_response_time_ms>("average_response_time_ms", "Average response time in milliseconds");
    cls.field<&S::average_network_latency_ms>("average_network_latency_ms",
                                              "Average network latency in milliseconds (for network devices)");
    cls.field<&S::average_disk_iops>("average_disk_iops", "Average disk IOPS (for storage devices)");
    cls.field<&S::average_battery_level_percent>("average_battery_level_percent",
                                                 "Average battery level percentage (for battery-powered devices)");
    cls.field<&S::average_cpu_usage_percent>("average_cpu_usage_percent", "Average CPU usage percentage");
    cls.field<&S::average_memory_usage_percent>("average_memory_usage_percent", "Average memory usage percentage");
    cls.field<&S::average_temperature_celsius>("average_temperature_celsius", "Average temperature in Celsius");
    cls.field<&S::total_error_count>("total_error_count", "Total error count across all devices");
    cls.field<&S::average_throughput>("average_throughput", "Average throughput across all devices");
    cls.field<&S::average_uptime_seconds>("average_uptime_seconds", "Average uptime in seconds");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVResourcePoolManager, {
    Class<ResourcePoolManager> cls("ZORVResourcePoolManager",
                                   "Resource pool manager for managing multiple resource pools");
    cls.init<[] { return ResourcePoolManager{}; }>("()");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVResourcePool, {
    Class<ResourcePool> cls("ZORVResourcePool", "Resource pool for managing multiple similar devices");
    return cls.make();
})

}  // namespace zorv::py
