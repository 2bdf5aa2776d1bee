// ZORVSessionManager.
#include "auth/session.hpp"
#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {

using auth::ZORVSessionManager;

// Only the timeout can be read. Creating or fetching a session always raises, so the per-user
// limit is never reached from Python.
ZORV_PY_CLASS(type_ZORVSessionManager, {
    Class<ZORVSessionManager> cls("ZORVSessionManager",
                                  "Session manager for handling user sessions. Holds the session timeout and "
                                  "a limit of 5 sessions per user.");
    cls.init<[](uint64_t timeout_secs) { return ZORVSessionManager(timeout_secs); }>("(timeout_secs)");
    cls.def<[](const ZORVSessionManager& m) { return m.timeout_secs(); }>(
        "get_timeout", "($self)", "The session timeout in seconds.");
    cls.def<[](ZORVSessionManager&, const std::string&, Nullable<std::string>, Nullable<std::string>) {
        // ip_address and user_agent are Nullable, so None is accepted for both before the call
        // raises.
        raise(PyExc_RuntimeError, "Async session creation not supported from Python yet");
    }>("create_session", "($self, _user_id, _ip_address, _user_agent)");
    cls.def<[](ZORVSessionManager&, const std::string&) {
        // Raises for every session id, even one that exists.
        raise(PyExc_RuntimeError, "Async session retrieval not supported from Python yet");
    }>("get_session", "($self, _session_id)");
    return cls.make();
})

}  // namespace zorv::py
