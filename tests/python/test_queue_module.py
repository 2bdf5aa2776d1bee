import inspect
import threading

import pytest

import zorv
from conftest import join_all

MODULE_DOC = (
    "Main queue module implementing the async service module trait.\n\n"
    "This module provides the main entry point for the queue system, integrating with the\n"
    "ZORV service module system for lifecycle management."
)
MANAGER_DOC = (
    "Central queue management component.\n\n"
    "This struct is responsible for the lifecycle of queues, including creating, retrieving,\n"
    "listing, and deleting queues. It manages queues across different backend implementations."
)


def test_registered_at_their_positions():
    top = [n for n in zorv.__all__ if not n.islower()]
    assert top.index("ZORVQueueModule") + 1 == top.index("ZORVQueueConfig")
    assert top.index("ZORVQueueConfig") + 1 == top.index("ZORVQueueManager")
    assert top.index("ZORVQueueManager") + 1 == top.index("ZORVQueueMessage")
    assert zorv.queue.__all__[:3] == ["ZORVQueueModule", "ZORVQueueConfig", "ZORVQueueManager"]
    assert zorv.queue.ZORVQueueModule is zorv.ZORVQueueModule
    assert zorv.queue.ZORVQueueManager is zorv.ZORVQueueManager


def test_module_is_made_without_arguments_and_shows_nothing_of_its_own():
    m = zorv.ZORVQueueModule()
    assert type(m) is zorv.ZORVQueueModule
    own = set(dir(m)) - set(dir(object())) - {"__module__"}
    assert own == set()
    assert not hasattr(m, "manager")
    assert zorv.ZORVQueueModule.__doc__ == MODULE_DOC
    assert zorv.ZORVQueueModule.__text_signature__ == "()"
    # Independent objects, each with a manager of its own.
    assert zorv.ZORVQueueModule() is not m


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"config": None}), (("memory",), {})])
def test_module_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        zorv.ZORVQueueModule(*args, **kwargs)


def test_module_made_on_plain_threads(settled_threads):
    import os
    before = len(os.listdir("/proc/self/task"))
    made, errors = [], []

    def work():
        try:
            for _ in range(20):
                made.append(zorv.ZORVQueueModule())
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    join_all(threads)
    assert errors == []
    assert len(made) == 80
    del made
    # The runtime of each call is gone with it.
    assert settled_threads(before) == before


def test_manager_has_no_constructor():
    with pytest.raises(TypeError, match="cannot create 'zorv.ZORVQueueManager' instances"):
        zorv.ZORVQueueManager()
    assert zorv.ZORVQueueManager.__doc__ == MANAGER_DOC


@pytest.mark.parametrize("method, signature", [
    ("create_queue", "($self, name)"),
    ("get_queue", "($self, name)"),
    ("list_queues", "($self)"),
    ("delete_queue", "($self, name)"),
])
def test_manager_methods(method, signature):
    fn = getattr(zorv.ZORVQueueManager, method)
    assert fn.__text_signature__ == signature
    params = list(inspect.signature(fn).parameters)
    assert params == ["self"] + (["name"] if "name" in signature else [])
    # Only a manager object can be the method's self.
    with pytest.raises(TypeError):
        fn(zorv.ZORVQueueModule(), "q") if "name" in signature else fn(zorv.ZORVQueueModule())
