// ZORVJWTManager and JWTRevocationList.
#include "auth/jwt.hpp"
#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using auth::JWTRevocationList;
using auth::ZORVJWTManager;

// Only the constructor is bound; no other method of the manager is exposed here.
ZORV_PY_CLASS(type_ZORVJWTManager, {
    Class<ZORVJWTManager> cls("ZORVJWTManager",
                              "Core JWT management structure. Issues and verifies HS256 tokens under one "
                              "shared secret; an empty secret is refused with ValueError.");
    cls.init<[](const std::string& secret, uint64_t expiry_secs) {
        // create checks the secret; on failure, its error's display text becomes the ValueError
        // message.
        auto m = ZORVJWTManager::create(secret, expiry_secs);
        if (!m) raise(PyExc_ValueError, m.error().display());
        // Moves the manager out of the result into the new Python object.
        return std::move(*m);
    }>("(secret, expiry_secs)");
    return cls.make();
})

ZORV_PY_CLASS(type_JWTRevocationList, {
    Class<std::shared_ptr<JWTRevocationList>> cls(
        "JWTRevocationList", "JWT token revocation list for managing invalidated tokens.");
    return cls.make();
})

}  // namespace zorv::py
