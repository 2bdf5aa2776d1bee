// Service mesh, health checker, discovery and traffic-management classes.
#include "service_mesh/mesh.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "py/classes.hpp"
#include "py/result.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using namespace zorv::service_mesh;

namespace {

// Python objects hold the mesh through a shared pointer, so copies of the handle share one
// ServiceMesh.
struct MeshHandle {
    std::shared_ptr<ServiceMesh> mesh;
};

struct CheckerHandle {
    std::shared_ptr<HealthChecker> checker;
};

// Runs `op` on a runtime built for this call and returns as soon as `op`
// is done; tasks it started end with the runtime.
template <class T>
T run_call(Async<T> op) {
    // The try covers both building the context and rethrowing op's own failure. Any
    // boost::system::system_error from either place leaves as RuntimeError with the "Failed to
    // create runtime: " prefix; other exceptions pass through unchanged.
    try {
        // The hint 1 tells the context it is run by a single thread, this one.
        asio::io_context ctx(1);
        std::optional<T> out;
        std::exception_ptr error;
        // The completion handler receives either an exception or the value; it records whichever
        // came and stops the context.
        asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T v) {
            if (e) error = e;
            else out.emplace(std::move(v));
            // Without this stop, run() would keep going until every piece of work op spawned had
            // finished.
            ctx.stop();
        });
        ctx.run();
        // The exception is rethrown only after run() returns, outside the handler, so it unwinds
        // through this frame rather than through the context.
        if (error) std::rethrow_exception(error);
        return std::move(*out);
    } catch (const boost::system::system_error& e) {
        raise(PyExc_RuntimeError, std::string("Failed to create runtime: ") + e.what());
    }
}

// Indexed by the numeric value of RouteAction::Kind: slot 0 holds the Route subclass, 1 Redirect
// and 2 DirectResponse, all filled in by type_ZORVRouteAction. This requires those kinds to number
// 0, 1 and 2 in that order.
PyTypeObject* route_variants[3] = {};

// Installed as Bound<RouteAction>::pick, so wrap gives each RouteAction the subclass of its kind;
// before registration the entry is null and wrap raises RuntimeError.
PyTypeObject* pick_route_action(const RouteAction& a) { return route_variants[static_cast<int>(a.kind)]; }

// DirectResponse carries a status and a text, the other two kinds one value each; this is the
// length the variants report to len().
size_t field_count(const RouteAction& a) { return a.kind == RouteAction::Kind::DirectResponse ? 2 : 1; }

PyObject* field(const RouteAction& a, size_t i) {
    switch (a.kind) {
        case RouteAction::Kind::Route: return Conv<std::vector<WeightedDestination>>::to(a.destinations);
        case RouteAction::Kind::Redirect: return Conv<std::string>::to(a.text);
        case RouteAction::Kind::DirectResponse:
            // For DirectResponse, index 0 is the status and any other index the text; for the
            // other kinds the index is not consulted.
            return i == 0 ? Conv<uint16_t>::to(a.status) : Conv<std::string>::to(a.text);
    }
    return nullptr;
}

Py_ssize_t action_len(PyObject* self) { return static_cast<Py_ssize_t>(field_count(value_of<RouteAction>(self))); }

// Runs the lookup through guarded with nullptr as its fallback, the C API's failure result for a
// subscript slot. field_index turns the key into a position, given the field count as its bound.
PyObject* action_item(PyObject* self, PyObject* key) {
    return guarded<PyObject*>(nullptr, [&] {
        const RouteAction& a = value_of<RouteAction>(self);
        return field(a, field_index(key, field_count(a)));
    });
}

// Gives a variant len() and indexing through the mapping slots; for example
// ZORVRouteAction_DirectResponse(404, "gone")[1] is "gone" and its len() is 2.
template <class C>
void sequence_slots(C& cls) {
    cls.slot(Py_mp_length, reinterpret_cast<void*>(&action_len));
    cls.slot(Py_mp_subscript, reinterpret_cast<void*>(&action_item));
}

}  // namespace

// Registers ZORVServiceEndpoint first because discover_service's results are wrapped as that
// class.
ZORV_PY_CLASS(type_ZORVServiceMesh, {
    type_ZORVServiceEndpoint();  // registered nowhere, but handed out by discover_service
    Class<MeshHandle> cls("ZORVServiceMesh",
                          "A service mesh: endpoints registered per service, marked healthy or unhealthy, and "
                          "discovered through a 30-second cache.");
    cls.init<[](const ServiceMeshConfig& config) { return MeshHandle{std::make_shared<ServiceMesh>(config)}; }>(
        "(config)");
    cls.def<[](MeshHandle& m) { return m.mesh->config(); }>("get_config", "($self)",
                                                            "Get the service mesh configuration");
    cls.def<[](MeshHandle& m, std::string service_name) {
        // unwrap raises RuntimeError prefixed "Failed to discover service: " on error; otherwise
        // the value it returns is dereferenced before being handed to Python.
        return *unwrap(run_call(m.mesh->discover_service(std::move(service_name))), "Failed to discover service: ");
    }>("discover_service", "($self, service_name)", "Discover services from Python");
    cls.def<[](MeshHandle& m, std::string service_name, std::string endpoint, uint32_t weight) {
        // No prefix is passed, so a failure's RuntimeError carries only the error's display text;
        // update_service_health below behaves the same way.
        unwrap(run_call(m.mesh->register_service(std::move(service_name), std::move(endpoint), weight)));
    }>("register_service", "($self, service_name, endpoint, weight)", "Register a service from Python");
    cls.def<[](MeshHandle& m, std::string service_name, std::string endpoint, bool is_healthy) {
        unwrap(run_call(m.mesh->update_service_health(std::move(service_name), std::move(endpoint), is_healthy)));
    }>("update_service_health", "($self, service_name, endpoint, is_healthy)", "Update service health from Python");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVServiceMeshConfig, {
    Class<ServiceMeshConfig> cls("ZORVServiceMeshConfig",
                                 "Service mesh settings: health-check interval, switches, circuit breaker and "
                                 "load-balancing strategy.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVServiceEndpoint, {
    Class<ServiceEndpoint> cls("ZORVServiceEndpoint",
                               "A registered endpoint: its service name, address, weight, metadata, health status "
                               "and last health check time.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVServiceDiscovery, {
    Class<std::shared_ptr<ServiceDiscovery>> cls("ZORVServiceDiscovery", "");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVServiceInstance, {
    Class<ServiceInstance> cls("ZORVServiceInstance", "");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVServiceStatus, {
    return make_enum<ServiceStatus>("ZORVServiceStatus", "",
                                    {{"Starting", ServiceStatus::Starting},
                                     {"Running", ServiceStatus::Running},
                                     {"Stopping", ServiceStatus::Stopping},
                                     {"Stopped", ServiceStatus::Stopped},
                                     {"Unhealthy", ServiceStatus::Unhealthy}});
})

ZORV_PY_CLASS(type_ZORVHealthChecker, {
    Class<CheckerHandle> cls("ZORVHealthChecker",
                             "Periodic health checks of endpoints, with the last 100 results kept per service.");
    cls.init<[](uint64_t check_interval) {
        // check_interval is a count of seconds, turned into an interval by interval_from_secs.
        return CheckerHandle{std::make_shared<HealthChecker>(interval_from_secs(check_interval))};
    }>("(check_interval)");
    cls.def<[](CheckerHandle&, const std::string&) {
        // Every call raises RuntimeError; the service name is never read.
        raise(PyExc_RuntimeError, "Async health check not supported from Python yet");
    }>("get_service_health_summary", "($self, _service_name)", "Get service health summary from Python");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVTrafficManager, {
    Class<std::shared_ptr<TrafficManager>> cls("ZORVTrafficManager", "");
    cls.init<[](bool enabled) { return std::make_shared<TrafficManager>(enabled); }>("(enabled)");
    cls.def<[](std::shared_ptr<TrafficManager>&, const TrafficRoute&) { raise(PyExc_RuntimeError, kTrafficRefusal); }>(
        "add_traffic_route", "($self, _route)", "Add traffic route from Python");
    cls.def<[](std::shared_ptr<TrafficManager>&, const std::string&) { raise(PyExc_RuntimeError, kTrafficRefusal); }>(
        "get_traffic_routes", "($self, _service_name)", "Get traffic routes from Python");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVTrafficRoute, {
    Class<TrafficRoute> cls("ZORVTrafficRoute", "");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVMatchCriteria, {
    Class<MatchCriteria> cls("ZORVMatchCriteria", "");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVWeightedDestination, {
    Class<WeightedDestination> cls("ZORVWeightedDestination", "");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVRouteAction, {
    Class<RouteAction> cls("ZORVRouteAction", "");
    cls.subclassable();
    PyTypeObject* base = cls.make();
    Bound<RouteAction>::pick = &pick_route_action;

    Class<RouteAction> route("ZORVRouteAction_Route", "");
    route.base(base);
    route.init<[](std::vector<WeightedDestination> _0) {
        // The aggregate order is kind, destinations, text, status; fields a kind does not use stay
        // empty or zero.
        return RouteAction{RouteAction::Kind::Route, std::move(_0), {}, 0};
    }>("(_0)");
    route.prop<[](const RouteAction& a) { return a.destinations; }>("_0");
    route.attr("__match_args__", match_args({"_0"}));
    sequence_slots(route);
    route_variants[0] = route.make();

    Class<RouteAction> redirect("ZORVRouteAction_Redirect", "");
    redirect.base(base);
    redirect.init<[](std::string _0) { return RouteAction{RouteAction::Kind::Redirect, {}, std::move(_0), 0}; }>(
        "(_0)");
    redirect.prop<[](const RouteAction& a) { return a.text; }>("_0");
    redirect.attr("__match_args__", match_args({"_0"}));
    sequence_slots(redirect);
    route_variants[1] = redirect.make();

    Class<RouteAction> direct("ZORVRouteAction_DirectResponse", "");
    direct.base(base);
    direct.init<[](uint16_t _0, std::string _1) {
        // Python's first argument is the status and the second the text, but the aggregate puts
        // text before status: DirectResponse(503, "busy") stores status 503 and text "busy".
        return RouteAction{RouteAction::Kind::DirectResponse, {}, std::move(_1), _0};
    }>("(_0, _1)");
    direct.prop<[](const RouteAction& a) { return a.status; }>("_0");
    direct.prop<[](const RouteAction& a) { return a.text; }>("_1");
    direct.attr("__match_args__", match_args({"_0", "_1"}));
    sequence_slots(direct);
    route_variants[2] = direct.make();

    attach_variants(base, {{"Route", route_variants[0]},
                           {"Redirect", route_variants[1]},
                           {"DirectResponse", route_variants[2]}});
    return base;
})

}  // namespace zorv::py
