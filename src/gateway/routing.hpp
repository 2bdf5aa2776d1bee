// The gateway's router: routes are stored, counted and cleared. Nothing
// matches a request against them yet.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/lock.hpp"

namespace zorv::gateway {

struct GatewayRequest {
    std::string method, path, remote_addr;
    std::map<std::string, std::string> headers, query;
    std::optional<std::string> client_id;
    std::string body;  // bytes
    uint64_t received_at_ms = 0;
};

struct GatewayResponse {
    uint16_t status_code = 200;
    std::map<std::string, std::string> headers;
    std::string body;  // bytes
    std::string route_name;  // empty in every response made here
};

// The default handler's answer needs no work, so a handler yields a ready
// future.
using RouteHandler = std::function<std::future<GatewayResponse>(GatewayRequest)>;
std::shared_ptr<const RouteHandler> default_handler();

class Middleware {
public:
    virtual ~Middleware() = default;
};

struct Route {
    Route(std::string m, std::string p) : method(std::move(m)), path(std::move(p)) {}

    std::string method;
    std::string path;
    std::shared_ptr<const RouteHandler> handler = default_handler();
    std::vector<std::shared_ptr<Middleware>> middlewares;
};

class Router {
public:
    Router() = default;

    // A poisoned lock is reported, never taken for success.
    Result<> add_route(Route route);
    Result<> clear_all_routes();
    Result<size_t> route_count() const;

    // For tests: poisons a lock as a failing writer would.
    void poison_routes_for_test();
    void poison_cache_for_test();

private:
    mutable RwLock<std::vector<Route>> routes_;
    RwLock<std::unordered_map<std::string, Route>> route_cache_;
};

}  // namespace zorv::gateway
