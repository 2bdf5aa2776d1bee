// ZORVDeviceController and ZORVDiscoveryResult.
#include <memory>

#include "device/controller.hpp"
#include "device/probe.hpp"
#include "py/classes.hpp"
#include "py/device/common.hpp"
#include "py/result.hpp"

namespace zorv::py {

using namespace device;

namespace {

// Simulated devices join a live registry only when the environment asks.
// The environment is read with the interpreter lock held: Python changes it
// under that lock.
Controller make_controller() {
    // Options start at their defaults, and only simulate_devices is set here.
    ControllerOptions o;
    constexpr std::string_view kSimulation = "ZORV_DEVICE__SIMULATION";
    Environment env = Environment::capture(std::string(kSimulation) + "=");
    // A missing variable reads as empty text, which matches none of the accepted words, so
    // simulation stays off.
    std::string_view v = env.get(kSimulation).value_or("");
    // The match is exact and case-sensitive. "1", "true", "yes" and "on" enable simulation, while
    // "TRUE", " 1" and "2" leave it off.
    o.simulate_devices = v == "1" || v == "true" || v == "yes" || v == "on";
    return Controller(std::move(o));
}

// The environment of a call that may run the GPU tool, as it is when the call
// starts: discovery runs without the interpreter lock, so the tool search
// and the tool get this copy.
Controller::ToolEnv tool_environment() { return std::make_shared<const Environment>(Environment::capture()); }

// Runs one operation on a runtime of its own; other Python threads run
// while this one waits.
template <class T>
T wait_for(Async<Result<T>> op, std::string_view prefix) {
    // The immediately invoked lambda ends Unlocked's scope together with the run, so unwrap runs
    // outside it.
    Result<T> r = [&] {
        Unlocked unlocked;
        // The operation is moved into run_for_call, so each Async is run once.
        return run_for_call(std::move(op));
    }();
    // The prefix is the caller's lead-in for a failure, such as "Device allocation failed: ".
    return unwrap(std::move(r), prefix);
}

using Scores = std::vector<std::pair<std::string, uint8_t>>;

// Maps each device id to a wrapped HealthMetrics in a new dict, returned inside Made as dict_of
// does. PyDict_SetItem replaces an existing key, so a repeated id keeps its last metrics.
Made<std::map<std::string, HealthMetrics>> health_dict(
    const std::vector<std::pair<std::string, HealthMetrics>>& items) {
    // nb::steal owns the new dict, so a raise further down drops it instead of leaking it.
    nb::object d = nb::steal(PyDict_New());
    if (!d) raise_already_set();
    for (const auto& [id, m] : items) {
        nb::object key = nb::steal(Conv<std::string>::to(id));
        nb::object val = nb::steal(wrap<HealthMetrics>(m));
        // PyDict_SetItem takes references of its own to key and value, and the nb::objects release
        // theirs at the end of each iteration.
        if (PyDict_SetItem(d.ptr(), key.ptr(), val.ptr()) < 0) raise_already_set();
    }
    // release() hands the sole reference to the dict to the caller.
    return {d.release().ptr()};
}

// Builds a list of (id, score) tuples in input order. Scores are uint8_t, so each one is an int
// from 0 to 255.
Made<Scores> score_list(const Scores& items) {
    // PyList_New leaves every slot NULL until it is set. If a raise happens midway, the partly
    // filled list is dropped, and list deallocation skips the NULL slots.
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) raise_already_set();
    for (size_t i = 0; i < items.size(); ++i) {
        nb::object id = nb::steal(Conv<std::string>::to(items[i].first));
        nb::object score = nb::steal(Conv<uint8_t>::to(items[i].second));
        // PyTuple_Pack takes its own references to both items, so id and score can release theirs.
        PyObject* t = PyTuple_Pack(2, id.ptr(), score.ptr());
        if (!t) raise_already_set();
        // PyList_SET_ITEM steals t, so the list now owns the tuple.
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), t);
    }
    return {list.release().ptr()};
}

// A METH_NOARGS function: it ignores both arguments, ends the tools and returns None.
PyObject* end_tools(PyObject*, PyObject*) {
    end_tools_at_exit();
    Py_RETURN_NONE;
}

// The name, C function, calling convention and docstring of the callable that call_at_exit
// registers below.
PyMethodDef end_tools_def = {"_zorv_end_gpu_tools", &end_tools, METH_NOARGS,
                             "Kills what the GPU tools still running have started, and the tools."};


}  // namespace

// Each *_impl reader returns its field by value, and Conv<std::vector> turns it into a new list on
// every call. The Device type is made first so that those lists can be converted.
ZORV_PY_CLASS(type_ZORVDiscoveryResult, {
    type_ZORVDevice();
    Class<DiscoveryResult> cls("ZORVDiscoveryResult",
                               "Result structure for device discovery operations.\n\nThis struct contains "
                               "information about the results of a device discovery scan, including\ndiscovered, "
                               "updated, and removed devices.");
    cls.init<[] { return DiscoveryResult{}; }>("()");
    cls.def_static<[] { return DiscoveryResult{}; }>("default_result", "()");
    cls.def<[](const DiscoveryResult& r) { return r.discovered_devices; }>("discovered_devices_impl", "($self)");
    cls.def<[](const DiscoveryResult& r) { return r.updated_devices; }>("updated_devices_impl", "($self)");
    cls.def<[](const DiscoveryResult& r) { return r.removed_devices; }>("removed_devices_impl", "($self)");
    cls.def<[](const DiscoveryResult& r) { return r.total_devices; }>("total_devices_impl", "($self)");
    cls.str<[](const DiscoveryResult& r) { return r.str(); }>();
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVDeviceController, {
    type_ZORVDevice();
    type_ZORVDeviceControlConfig();
    type_ZORVDiscoveryResult();
    Class<Controller> cls("ZORVDeviceController", "Device controller - manages device lifecycle and state");
    cls.init<&make_controller>("()");
    cls.def_static<[] { return make_controller(); }>("default_controller", "()", "A new empty controller.");
    cls.def<[](const Controller& c) { return c.device_count(); }>("device_count", "($self)");
    cls.def<[](const Controller& c) { return c.get_all_devices(); }>("get_all_devices", "($self)");
    cls.def<[](const Controller& c, DeviceType device_type) { return c.get_devices_by_type(device_type); }>(
        "get_devices_by_type", "($self, device_type)");
    cls.def<[](Controller& c) { c.release_all_devices(); }>("release_all_devices", "($self)");
    cls.def<[](const Controller&, uint64_t interval_secs) { return Controller::start_health_checks_reply(interval_secs); }>(
        "start_health_checks", "($self, interval_secs)");
    cls.def<[](Controller& c, std::string device_id, std::string allocation_id) {
        // The operation yields no value, so only its failure reaches Python.
        wait_for(c.allocate_device(std::move(device_id), std::move(allocation_id)), "Device allocation failed: ");
    }>("allocate_device", "($self, device_id, allocation_id)");
    cls.def<[](Controller& c, std::string allocation_id) {
        // As with allocation, only a failure is reported, under the lead-in "Device release
        // failed: ".
        wait_for(c.release_device_by_allocation(std::move(allocation_id)), "Device release failed: ");
    }>("release_device_by_allocation", "($self, allocation_id)");
    cls.def<[](Controller& c, DeviceType device_type, const Capabilities& requirements) {
        // device_type must be a member of the registered DeviceType enumeration and requirements
        // an instance of the Capabilities class. Otherwise wrong_type raises TypeError naming the
        // argument, before any work starts.
        return wait_for(c.find_suitable_device(device_type, requirements), "Failed to find suitable device: ");
    }>("find_suitable_device", "($self, device_type, requirements)");
    cls.def<[](Controller& c, std::string device_id) {
        return wait_for(c.get_device_health(std::move(device_id)), "Failed to get device health: ");
    }>("get_device_health", "($self, device_id)");
    cls.def<[](Controller& c) {
        // The health pairs are gathered without the lock, and health_dict converts them
        // afterwards, when wait_for has returned.
        return health_dict(wait_for(c.get_all_device_health(), "Failed to get all device health: "));
    }>("get_all_device_health", "($self)");
    cls.def<[](Controller& c) { return score_list(wait_for(c.perform_health_checks(), "Health checks failed: ")); }>(
        "perform_health_checks", "($self)");
    cls.def<[](Controller& c) {
        // tool_environment copies the environment here, at the start of the call, before wait_for
        // lets other threads run and change it.
        return wait_for(c.discover_devices(tool_environment()), "Device discovery failed: ");
    }>("discover_devices", "($self)");
    cls.def<[](Controller& c, const ControlConfig& config) {
        // config is read through value_of from the ZORVDeviceControlConfig object for the duration
        // of the call. The tool environment is copied here, just as in discover_devices.
        wait_for(c.discover_system_devices(config, tool_environment()), "System device discovery failed: ");
    }>("discover_system_devices", "($self, config)");
    PyTypeObject* tp = cls.make();
    // A daemon thread inside a discovery at exit never comes back to end its
    // tool; the kernel kills the tool with that thread, but not what the tool
    // started.
    call_at_exit(end_tools_def);
    return tp;
})

}  // namespace zorv::py
