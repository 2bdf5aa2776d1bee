// ZORVQueueMessage and ZORVQueueStats.
#include "py/bytes.hpp"
#include "py/classes.hpp"
#include "py/toolkit.hpp"
#include "queue/core.hpp"

namespace zorv::py {

using queue::QueueMessage;
using queue::QueueStats;

namespace {

// bytes and bytearray as they are; any other sequence of ints 0..255; a str
// is refused even though it is a sequence.
std::string payload_bytes(nb::handle v) {
    PyObject* o = v.ptr();
    const What what("ZORVQueueMessage", "payload");
    // Bytes and bytearray contents are copied with their explicit length, so embedded zero bytes
    // are kept.
    if (PyBytes_Check(o)) return std::string(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    if (PyByteArray_Check(o))
        return std::string(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)));
    // A str passes PySequence_Check and would otherwise be read item by item, so it is rejected up
    // front, together with non-sequences.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) wrong_type(what, "bytes or a sequence of int", o);
    nb::object seq = sequence_items(o);
    std::string out;
    out.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())));
    // Each item goes through convert_named as a uint8_t, with errors named for ZORVQueueMessage's
    // payload; for example [0, 255] gives a two-byte payload.
    for_each_item(seq.ptr(), [&](PyObject* i) { out += static_cast<char>(convert_named<uint8_t>(i, what)); });
    return out;
}

Made<std::string> payload_text(const QueueMessage& m) {
    // The "replace" handler turns invalid UTF-8 into U+FFFD instead of raising, so binary payloads
    // still read back as text.
    PyObject* r = PyUnicode_DecodeUTF8(m.payload.data(), static_cast<Py_ssize_t>(m.payload.size()), "replace");
    if (!r) raise_already_set();
    return {r};
}

}  // namespace

// The constructor takes bytes-like input through payload_bytes, while py_new_with_string takes a
// str as it is; both build the message through QueueMessage::make.
ZORV_PY_CLASS(type_ZORVQueueMessage, {
    Class<QueueMessage> cls("ZORVQueueMessage",
                            "Message structure for queue operations.\n\n"
                            "This struct represents a message that can be sent to and received from queues. "
                            "It includes\n"
                            "a unique ID, payload, headers, timestamp, and retry information.");
    cls.init<[](HandleOf<ByteString> payload) { return QueueMessage::make(payload_bytes(payload)); }>("(payload)");
    cls.def_static<[](std::string payload) { return QueueMessage::make(std::move(payload)); }>(
        "py_new_with_string", "(payload)");
    cls.def<[](const QueueMessage& m) { return m.id; }>("get_id", "($self)");
    cls.def<[](const QueueMessage& m) { return payload_text(m); }>("get_payload_string", "($self)");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVQueueStats, {
    Class<QueueStats> cls("ZORVQueueStats",
                          "Statistics for queue monitoring.\n\n"
                          "This struct contains comprehensive statistics about a queue's performance and usage.");
    cls.init<[](std::string queue_name) {
        // Only queue_name is set; every other statistic keeps the QueueStats default.
        QueueStats s;
        s.queue_name = std::move(queue_name);
        return s;
    }>("(queue_name)");
    return cls.make();
})

}  // namespace zorv::py
