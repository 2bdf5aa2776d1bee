"""Ctrl-C during a call that waits on a child or a peer: the call raises
KeyboardInterrupt at once and leaves no process, connection or thread."""
import os
import pathlib
import signal
import socket
import threading
import time

import pytest

import zorv
from conftest import thread_count

FAKE_TOOLS = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "device" / "bin"

# Far below the waits the calls would otherwise sit out (30 s for the GPU
# tool, over a minute of Redis handshakes), far above any scheduling delay.
PROMPTLY = 10.0


def open_fds():
    def still_open(fd):  # the listing's own descriptor is closed by now
        try:
            os.fstat(fd)
            return True
        except OSError:
            return False
    return {fd for fd in map(int, os.listdir("/proc/self/fd")) if still_open(fd)}


def interrupt_main_when(ready):
    """A thread that sends SIGINT to the main thread once `ready()` returns;
    what `ready` returned and when the signal went are kept in the dict."""
    main = threading.main_thread().ident
    seen = {}

    def run():
        seen["ready"] = ready()
        seen["sent"] = time.monotonic()
        signal.pthread_kill(main, signal.SIGINT)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, seen


def settle(expected):
    # A joined thread can linger in /proc for a moment on a loaded machine.
    deadline = time.monotonic() + 10
    while thread_count() > expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return thread_count()


@pytest.fixture
def hung_gpu_tool(tmp_path, monkeypatch):
    """A GPU tool that names itself through a FIFO, then hangs for 300 s."""
    fifo = tmp_path / "pids"
    os.mkfifo(fifo)
    monkeypatch.delenv("ZORV_DEVICE__SIMULATION", raising=False)
    monkeypatch.setenv("PATH", f"{FAKE_TOOLS}:{os.environ['PATH']}")
    monkeypatch.setenv("ZORV_FAKE_SMI", "hang")
    monkeypatch.setenv("ZORV_FAKE_SMI_PIDFILE", str(fifo))

    def started():
        with open(fifo) as f:  # opens once the tool writes
            return int(f.read())
    return started


@pytest.mark.parametrize("call", [
    lambda c: c.discover_devices(),
    lambda c: c.discover_system_devices(zorv.ZORVDeviceControlConfig()),
], ids=["discover_devices", "discover_system_devices"])
def test_ctrl_c_stops_discovery_and_ends_the_gpu_tool(hung_gpu_tool, call):
    controller = zorv.ZORVDeviceController()
    threads = thread_count()
    t, seen = interrupt_main_when(hung_gpu_tool)
    with pytest.raises(KeyboardInterrupt):
        call(controller)
    raised = time.monotonic()
    t.join()
    assert raised - seen["sent"] < PROMPTLY
    tool = seen["ready"]
    with pytest.raises(ProcessLookupError):  # killed and reaped, not a zombie
        os.kill(tool, 0)
    # Nothing of the interrupted probe was registered, and no retry runs.
    assert controller.device_count() == 0
    assert settle(threads) == threads


@pytest.fixture
def silent_server():
    """A listener that accepts connections and never answers; the event is
    the first command arriving on the first connection."""
    listener = socket.create_server(("127.0.0.1", 0))
    accepted = []

    def first_command():
        conn, _ = listener.accept()
        accepted.append(conn)
        conn.recv(1, socket.MSG_PEEK)  # the handshake's first bytes are in
        return conn
    yield listener, first_command
    for conn in accepted:
        conn.close()
    listener.close()


@pytest.mark.parametrize("backend,url", [
    ("Redis", "redis://127.0.0.1:{port}/1"),         # waits for SELECT's reply
    ("Hybrid", "redis://:secret@127.0.0.1:{port}"),  # waits for AUTH's reply
])
def test_ctrl_c_stops_building_the_cache_against_a_silent_server(silent_server, backend, url):
    listener, first_command = silent_server
    config = zorv.ZORVCacheConfig()
    config.backend_type = getattr(zorv.ZORVCacheBackendType, backend)
    config.redis_url = url.format(port=listener.getsockname()[1])
    threads = thread_count()
    fds = open_fds()
    t, seen = interrupt_main_when(first_command)
    with pytest.raises(KeyboardInterrupt):
        zorv.ZORVCacheModule(config)
    raised = time.monotonic()
    t.join()
    assert raised - seen["sent"] < PROMPTLY
    conn = seen["ready"]
    # The client closed its connection: after its handshake command, the end.
    conn.settimeout(PROMPTLY)
    received = b""
    while chunk := conn.recv(4096):
        received += chunk
    assert received.startswith(b"*2\r\n$")
    # No second attempt is on its way, and nothing of the call stays open.
    listener.setblocking(False)
    with pytest.raises(BlockingIOError):
        listener.accept()
    assert open_fds() - {conn.fileno()} <= fds
    assert settle(threads) == threads


def test_ctrl_c_stops_a_file_read_waiting_on_a_fifo(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    fs = zorv.ZORVFileSystem(str(tmp_path))

    def reader_waits():
        # Opening the write end succeeds only once the read end is open; the
        # reader then waits in read() for data that never comes.
        while True:
            try:
                return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.01)
    t, seen = interrupt_main_when(reader_waits)
    try:
        with pytest.raises(KeyboardInterrupt):
            fs.read_text(str(fifo))
        raised = time.monotonic()
        t.join()
        assert raised - seen["sent"] < PROMPTLY
    finally:
        t.join()
        os.close(seen["ready"])
