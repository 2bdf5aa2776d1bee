import contextlib
import fcntl
import os
import pathlib
import signal
import subprocess
import sys
import termios
import time

import pytest

# How long a test may wait for its own threads to finish their work.
JOIN_WITHIN = 120.0


@pytest.fixture
def ctrl_c():
    """Ctrl-C raises KeyboardInterrupt for this test, whatever the run began
    with: a background job of a non-interactive shell starts with SIGINT
    ignored, and Python then installs no handler. The handler that was
    there comes back afterwards."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        if previous is not None:  # None: not installed from Python
            signal.signal(signal.SIGINT, previous)


def join_all(threads, within=JOIN_WITHIN):
    """Joins `threads`, waiting `within` seconds in all; fails naming those
    still running."""
    deadline = time.monotonic() + within
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    running = [t.name for t in threads if t.is_alive()]
    assert not running, f"still running after {within} s: {running}"


def fifo_writer(path, what, within=10.0):
    """The write end of the FIFO `path` once a reader has opened it (or is
    opening it), within `within` seconds; else fails saying that `what`
    did not happen."""
    deadline = time.monotonic() + within
    while True:
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # ENXIO: no reader yet
            assert time.monotonic() < deadline, f"{what} did not happen within {within} s"
            time.sleep(0.01)


def paused_fifo(path):
    """A FIFO whose reader keeps it open and full and never reads: the
    reader's descriptor, to be closed by the caller."""
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    filler = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(filler, b"x" * 4096)
    except BlockingIOError:
        pass
    os.close(filler)
    return reader


def unread(fd):
    """Bytes written to a pipe and not yet read."""
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4), "little")


# For the scripts of fork tests: a thread body that forks over and over, each
# child leaving at once.
FORKER_SCRIPT = """
def forker():
    while True:
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
"""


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


@contextlib.contextmanager
def python_child(tmp_path, code, *args, **popen):
    """`code` run with `args` by this interpreter in a fresh process with
    `tmp_path` as its directory; yields the process and a function that
    reads what it wrote to standard error so far. Killed at the end if it
    is still running."""
    err = tmp_path / "child-stderr"
    with open(err, "wb") as sink:
        child = subprocess.Popen([sys.executable, "-c", code, *args], cwd=tmp_path, stderr=sink, **popen)
    try:
        yield child, err.read_text
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def ended(child, said, what, within=10.0):
    """Waits `within` seconds for `child` (of python_child) to end; else
    fails saying that `what` did not happen, with what the child said."""
    try:
        child.wait(within)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{what} did not happen within {within} s; the child said: {said()!r}") from None
