// ZORVPermissionManager, ZORVPermission and ZORVRole.
#include "auth/permissions.hpp"
#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using auth::ZORVPermission;
using auth::ZORVPermissionManager;
using auth::ZORVRole;

// Until this type is made, annotations naming it give an empty text. The manager's class makes it
// first for that reason.
ZORV_PY_CLASS(type_ZORVPermission, {
    Class<ZORVPermission> cls("ZORVPermission", "Permission definition for fine-grained access control.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVRole, {
    Class<ZORVRole> cls("ZORVRole", "Role definition for grouping permissions.");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVPermissionManager, {
    type_ZORVPermission();  // argument types of the methods
    type_ZORVRole();
    Class<ZORVPermissionManager> cls("ZORVPermissionManager",
                                     "Permission manager for handling permissions, roles, and user assignments. "
                                     "Starts with the system roles \"admin\" and \"user\".");
    cls.init<[] { return ZORVPermissionManager(); }>("()");
    cls.def<[](ZORVPermissionManager&, const ZORVPermission&) {
        // Every method here raises before touching the manager, so a manager used from Python
        // keeps only its starting system roles. The arguments are converted before the body runs,
        // so a wrong argument type fails with a type error instead.
        raise(PyExc_RuntimeError, "Async permission creation not supported from Python yet");
    }>("create_permission", "($self, _permission)");
    cls.def<[](ZORVPermissionManager&, const ZORVRole&) {
        // Roles cannot be added from Python, so only the starting roles ever exist.
        raise(PyExc_RuntimeError, "Async role creation not supported from Python yet");
    }>("create_role", "($self, _role)");
    cls.def<[](ZORVPermissionManager&, const std::string&, const std::string&) {
        // No user can be given a role from Python.
        raise(PyExc_RuntimeError, "Async role assignment not supported from Python yet");
    }>("assign_role_to_user", "($self, _user_id, _role_id)");
    cls.def<[](ZORVPermissionManager&, const std::string&, const std::string&) {
        // This never returns a bool, so callers cannot use it to check access.
        raise(PyExc_RuntimeError, "Async permission checking not supported from Python yet");
    }>("has_permission", "($self, _user_id, _permission_id)");
    return cls.make();
})

}  // namespace zorv::py
