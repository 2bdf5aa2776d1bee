/*
 * Stores routes behind read-write locks whose poisoning is returned as an error, and clears the
 * route cache on every change. A shared default handler answers every request with a fixed 200
 * response.
 */
#include "gateway/routing.hpp"

namespace zorv::gateway {
namespace {

// Throws while the write guard is held, so the guard is dropped during unwinding as a failing
// writer's would be. The throw is caught right here.
template <class T>
void poison(RwLock<T>& lock) {
    try {
        auto guard = lock.write_safe("poisoning for test");
        throw 0;
    } catch (int) {
    }
}

}  // namespace

// Built on the first call and shared by every Route that keeps the default handler.
std::shared_ptr<const RouteHandler> default_handler() {
    static const auto handler = std::make_shared<const RouteHandler>([](GatewayRequest) {
        std::promise<GatewayResponse> p;
        p.set_value(GatewayResponse{200, {}, "Hello from ZORV Python!", {}});
        return p.get_future();
    });
    return handler;
}

Result<> Router::add_route(Route route) {
    auto routes = routes_.write_safe("routes for add_route");
    if (!routes) return fail(routes.error().to_error());
    (*routes)->push_back(std::move(route));
    auto cache = route_cache_.write_safe("cache for add_route");
    if (!cache) return fail(cache.error().to_error());  // the route stays added
    (*cache)->clear();
    return {};
}

Result<> Router::clear_all_routes() {
    auto routes = routes_.write_safe("routes for clear");
    if (!routes) return fail(routes.error().to_error());
    // Both guards are taken before anything is cleared, so a poisoned cache leaves the routes
    // untouched, unlike add_route.
    auto cache = route_cache_.write_safe("cache for clear");
    if (!cache) return fail(cache.error().to_error());
    (*routes)->clear();
    (*cache)->clear();
    return {};
}

Result<size_t> Router::route_count() const {
    auto routes = routes_.read_safe("routes for count");
    if (!routes) return fail(routes.error().to_error());
    return (*routes)->size();
}

void Router::poison_routes_for_test() { poison(routes_); }
void Router::poison_cache_for_test() { poison(route_cache_); }

}  // namespace zorv::gateway
