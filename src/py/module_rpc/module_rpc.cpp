// The five module-call classes.
#include "module_rpc/module_rpc.hpp"

#include "py/bytes.hpp"
#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using namespace zorv::module_rpc;

// ZORVModuleRPC and ZORVModuleClient register no constructor or methods, and their docstrings are
// empty.
ZORV_PY_CLASS(type_ZORVModuleRPC, {
    Class<ModuleRPC> cls("ZORVModuleRPC", "");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVModuleClient, {
    Class<ModuleClient> cls("ZORVModuleClient", "");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVModuleEndpoint, {
    Class<ModuleEndpoint> cls("ZORVModuleEndpoint", "");
    cls.init<[](std::string module_name) { return ModuleEndpoint(std::move(module_name)); }>("(module_name)");
    cls.def<[](ModuleEndpoint& e) { return e.module_name(); }>("get_module_name", "($self)");
    cls.def<[](ModuleEndpoint& e) {
        // Declared outside the unlocked block so the result survives the block. It is then
        // converted to Python with the lock held again.
        std::vector<std::string> names;
        {
            Unlocked unlocked;  // may wait for the table's lock
            names = e.list_methods();
        }
        return names;
    }>("list_methods", "($self)");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVMethodCall, {
    Class<MethodCall> cls("ZORVMethodCall", "");
    cls.init<[](std::string method_name, ByteString params) {
        // The third field is fixed at 5000 for every call built from Python; the constructor
        // offers no argument for it.
        return MethodCall{std::move(method_name), std::move(params.data), 5000};
    }>("(method_name, params)");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVMethodResponse, {
    Class<MethodResponse> cls("ZORVMethodResponse", "");
    cls.init<[]() { return MethodResponse{}; }>("()");
    return cls.make();
})

}  // namespace zorv::py
