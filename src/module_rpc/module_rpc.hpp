// Records for calls between modules. Nothing dispatches a call yet: calls,
// responses and endpoints are built, and an endpoint lists its methods.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/async_rwlock.hpp"

namespace zorv::module_rpc {

struct MethodCall {
    std::string method_name;
    std::string params;  // bytes
    uint64_t timeout_ms = 5000;
};

struct MethodResponse {
    std::string result;  // bytes
    std::string error;
    uint8_t success = 0;
    uint8_t status = 0;
};

using MethodHandler = std::function<MethodResponse(const MethodCall&)>;

struct MethodRegistration {
    std::string description;
    std::shared_ptr<MethodHandler> handler;
};

class ModuleEndpoint {
public:
    explicit ModuleEndpoint(std::string module_name);

    const std::string& module_name() const { return module_name_; }
    // Names in the table's order; waits for the read lock on the calling thread.
    std::vector<std::string> list_methods() const;

private:
    std::string module_name_;
    std::shared_ptr<AsyncRwLock<std::map<std::string, MethodRegistration>>> methods_;
};

struct ModuleRPC {
    std::shared_ptr<AsyncRwLock<std::map<std::string, std::shared_ptr<ModuleEndpoint>>>> endpoints =
        std::make_shared<AsyncRwLock<std::map<std::string, std::shared_ptr<ModuleEndpoint>>>>();
    uint64_t default_timeout_ms = 5000;
};

struct ModuleClient {
    std::shared_ptr<ModuleRPC> rpc;
};

}  // namespace zorv::module_rpc
