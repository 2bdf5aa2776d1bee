// ZORVQueueModule and ZORVQueueManager.
#include "py/classes.hpp"
#include "py/result.hpp"
#include "py/toolkit.hpp"
#include "queue/module.hpp"

namespace zorv::py {

namespace {

using queue::QueueManager;
using queue::QueueModule;

// The manager itself; nothing hands one to Python, but the class and its
// methods are there.
struct PyQueueManager {
    std::shared_ptr<QueueManager> manager;
};

// Keeps its manager out of reach: it has no members of its own.
struct PyQueueModule {
    std::shared_ptr<QueueManager> manager;
};

// Builds the queue module from QueueModule::module_config() on a runtime made for this one call,
// then keeps only the module's shared manager. A failed build raises RuntimeError whose text
// starts with "Failed to create queue module: ".
PyQueueModule construct() {
    Result<QueueModule> m;
    {
        // Nothing Python is touched while the runtime runs.
        Unlocked unlocked;
        // The result is checked only after the Unlocked scope closes, because raising an exception
        // needs the interpreter lock back.
        m = run_for_call(QueueModule::make(QueueModule::module_config()));
    }
    if (!m) raise_error(m.error(), "Failed to create queue module: ");
    return PyQueueModule{m->manager()};
}

std::string create_queue(PyQueueManager& self, std::string name) {
    Result<std::string> r;
    {
        Unlocked unlocked;
        // The same pattern as construct: the name is moved into the operation and the lock is
        // released while it runs. A failure becomes RuntimeError prefixed "Failed to create queue:
        // "; success returns the manager's string.
        r = run_for_call(self.manager->create_queue_impl(std::move(name)));
    }
    return unwrap(std::move(r), "Failed to create queue: ");
}

// An empty tuple, for the stubs.
struct EmptyTuple {};

}  // namespace

template <>
struct Annotation<EmptyTuple> {
    // Lets get_queue's return type be written in stubs, as an empty tuple type.
    static std::string text() { return "tuple[()]"; }
};

namespace {

Made<std::optional<EmptyTuple>> get_queue(PyQueueManager& self, std::string name) {
    bool found;
    {
        Unlocked unlocked;
        found = run_for_call(self.manager->get_queue_impl(std::move(name)));
    }
    // A found queue is reported only as an empty tuple and a missing one as None; the queue itself
    // is never returned, so callers can only test for presence.
    if (found) return {PyTuple_New(0)};
    return {Py_NewRef(Py_None)};
}

std::vector<std::string> list_queues(PyQueueManager& self) {
    // Here the unlocked guard covers the whole body. It is destroyed when the function returns,
    // before the returned vector becomes a Python list.
    Unlocked unlocked;
    return run_for_call(self.manager->list_queues_impl());
}

void delete_queue(PyQueueManager& self, std::string name) {
    Result<> r;
    {
        Unlocked unlocked;
        r = run_for_call(self.manager->delete_queue_impl(std::move(name)));
    }
    unwrap(std::move(r), "Failed to delete queue: ");
}

}  // namespace

ZORV_PY_CLASS(type_ZORVQueueModule, {
    Class<PyQueueModule> cls("ZORVQueueModule",
                             "Main queue module implementing the async service module trait.\n\n"
                             "This module provides the main entry point for the queue system, integrating with the\n"
                             "ZORV service module system for lifecycle management.");
    cls.init<&construct>("()");
    return cls.make();
})

ZORV_PY_CLASS(type_ZORVQueueManager, {
    Class<PyQueueManager> cls("ZORVQueueManager",
                              "Central queue management component.\n\n"
                              "This struct is responsible for the lifecycle of queues, including creating, "
                              "retrieving,\n"
                              "listing, and deleting queues. It manages queues across different backend "
                              "implementations.");
    cls.def<&create_queue>("create_queue", "($self, name)");
    cls.def<&get_queue>("get_queue", "($self, name)");
    cls.def<&list_queues>("list_queues", "($self)");
    cls.def<&delete_queue>("delete_queue", "($self, name)");
    return cls.make();
})

}  // namespace zorv::py
