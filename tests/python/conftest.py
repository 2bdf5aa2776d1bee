import os
import pathlib
import time

import pytest


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A scratch working directory with no ZORV_ variables leaking in."""
    for key in list(os.environ):
        if key.startswith("ZORV_"):
            monkeypatch.delenv(key)
    monkeypatch.chdir(tmp_path)
    return pathlib.Path(tmp_path)


def thread_count():
    return len(os.listdir("/proc/self/task"))


@pytest.fixture
def settled_threads():
    """The thread count once it has come down to the expected one: a joined
    thread can linger in /proc for a moment on a loaded machine."""
    def settle(expected):
        deadline = time.monotonic() + 2
        while thread_count() > expected and time.monotonic() < deadline:
            time.sleep(0.01)
        return thread_count()
    return settle
