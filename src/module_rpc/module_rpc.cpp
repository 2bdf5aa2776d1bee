/*
 * Builds an endpoint with an empty, shared method table and lists the table's names, which
 * std::map keeps sorted.
 */
#include "module_rpc/module_rpc.hpp"

namespace zorv::module_rpc {

ModuleEndpoint::ModuleEndpoint(std::string module_name)
    : module_name_(std::move(module_name)),
      methods_(std::make_shared<AsyncRwLock<std::map<std::string, MethodRegistration>>>()) {}

std::vector<std::string> ModuleEndpoint::list_methods() const {
    std::vector<std::string> names;
    auto guard = methods_->blocking_read("module endpoint methods for list_methods");
    // When the read lock cannot be had, the list comes back empty.
    if (!guard) return names;
    names.reserve((*guard)->size());
    for (const auto& [name, reg] : **guard) names.push_back(name);
    return names;
}

}  // namespace zorv::module_rpc
