// The protocol manager and its thirteen companion classes.
#include "protocol/protocol.hpp"

#include "py/bytes.hpp"
#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

using namespace zorv::protocol;

// A class with no constructor and no attributes.
template <class T>
PyTypeObject* opaque(const char* name, const char* doc) {
    // Builds a type with only a name and docstring; no init, methods or properties are registered
    // on it. ProtocolConfig, ProtocolStats, ConnectionStats, Frame, FrameHeader, ConnectionInfo
    // and MessageFlags are all published this way.
    Class<T> cls(name, doc);
    return cls.make();
}

}  // namespace

// The manager is constructed empty, and initialize takes a ZORVProtocolConfig. The stats property
// returns the manager's stats as a ZORVProtocolStats instance, and get_connection_info returns a
// ZORVConnectionInfo instance; both classes are opaque here.
ZORV_PY_CLASS(type_ZORVProtocolManager, {
    Class<ProtocolManager> cls("ZORVProtocolManager", "Protocol manager");
    cls.init<[]() { return ProtocolManager(); }>("()");
    cls.def<[](ProtocolManager& m, const ProtocolConfig& config) { m.initialize(config); }>(
        "initialize", "($self, config)", "Initialize manager");
    cls.def<[](ProtocolManager& m, const std::string& target, const Bytes& data) {
        // The payload is taken from the Bytes argument's data, and the reply from send_message is
        // wrapped in a new Bytes for Python.
        return Bytes{m.send_message(target, data.data)};
    }>("send_message", "($self, target, data)", "Send message (sync version for Python)");
    cls.def<[](ProtocolManager& m, const std::string& target, const Bytes& data, const MessageFlags&) {
        return Bytes{m.send_message(target, data.data)};
    }>("send_message_with_flags", "($self, target, data, _flags)",
       "Send message with flags (sync version for Python)");
    cls.def<[](const ProtocolManager& m, const std::string& id) { return m.get_connection_info(id); }>(
        "get_connection_info", "($self, connection_id)", "Get connection info (sync version for Python)");
    cls.def<[](ProtocolManager& m, const std::string& id) { return m.close_connection(id); }>(
        "close_connection", "($self, connection_id)", "Close connection (sync version for Python)");
    cls.prop<[](const ProtocolManager& m) { return m.stats(); }>("stats");
    cls.prop<[](const ProtocolManager& m) -> Made<ProtocolType> {
        // A new object on each read, not the class attribute.
        ProtocolType t = m.default_protocol();
        // wrap builds the instance from the value t; Made marks the pointer as an owned result
        // handed back to Python.
        return {wrap<ProtocolType>(t)};
    }>("default_protocol");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVProtocolType, {
    return make_enum<ProtocolType>("ZORVProtocolType", "Protocol type enumeration",
                                   {{"Global", ProtocolType::Global}, {"Private", ProtocolType::Private}});
})

ZORV_PY_CLASS(type_ZORVProtocolConfig, { return opaque<ProtocolConfig>("ZORVProtocolConfig", "Protocol configuration"); })

ZORV_PY_CLASS(type_ZORVProtocolStatus, {
    return make_enum<ProtocolStatus>("ZORVProtocolStatus", "Protocol status",
                                     {{"Inactive", ProtocolStatus::Inactive},
                                      {"Initializing", ProtocolStatus::Initializing},
                                      {"Ready", ProtocolStatus::Ready},
                                      {"Error", ProtocolStatus::Error}});
})

ZORV_PY_CLASS(type_ZORVProtocolStats, { return opaque<ProtocolStats>("ZORVProtocolStats", "Protocol statistics"); })

ZORV_PY_CLASS(type_ZORVConnectionState, {
    return make_enum<ConnectionState>("ZORVConnectionState", "Connection state",
                                      {{"Disconnected", ConnectionState::Disconnected},
                                       {"Connecting", ConnectionState::Connecting},
                                       {"Connected", ConnectionState::Connected},
                                       {"Disconnecting", ConnectionState::Disconnecting}});
})

ZORV_PY_CLASS(type_ZORVConnectionStats, { return opaque<ConnectionStats>("ZORVConnectionStats", "Connection statistics"); })

ZORV_PY_CLASS(type_ZORVProtocolHealth, {
    return make_enum<ProtocolHealth>("ZORVProtocolHealth", "Protocol health status",
                                     {{"Healthy", ProtocolHealth::Healthy},
                                      {"Degraded", ProtocolHealth::Degraded},
                                      {"Unhealthy", ProtocolHealth::Unhealthy},
                                      {"Unknown", ProtocolHealth::Unknown}});
})

ZORV_PY_CLASS(type_ZORVFrame, { return opaque<Frame>("ZORVFrame", "Protocol frame"); })

ZORV_PY_CLASS(type_ZORVFrameHeader, { return opaque<FrameHeader>("ZORVFrameHeader", "Frame header"); })

ZORV_PY_CLASS(type_ZORVFrameType, {
    return make_enum<FrameType>("ZORVFrameType", "Frame type enumeration",
                                {{"Data", FrameType::Data},
                                 {"Control", FrameType::Control},
                                 {"Heartbeat", FrameType::Heartbeat},
                                 {"Ack", FrameType::Ack},
                                 {"Error", FrameType::Error}});
})

ZORV_PY_CLASS(type_ZORVConnectionInfo, { return opaque<ConnectionInfo>("ZORVConnectionInfo", "Connection information"); })

ZORV_PY_CLASS(type_ZORVMessageFlags, {
    return opaque<MessageFlags>("ZORVMessageFlags", "Message flags for protocol messages");
})

ZORV_PY_CLASS(type_ZORVSecurityLevel, {
    return make_enum<SecurityLevel>("ZORVSecurityLevel", "Security level",
                                    {{"None", SecurityLevel::None},
                                     {"Standard", SecurityLevel::Standard},
                                     {"High", SecurityLevel::High},
                                     {"Military", SecurityLevel::Military}});
})

}  // namespace zorv::py
