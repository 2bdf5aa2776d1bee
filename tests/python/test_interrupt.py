"""Ctrl-C during a call that waits on a child or a peer: the call raises
KeyboardInterrupt at once and leaves no process, connection or thread."""
import contextlib
import fcntl
import os
import pathlib
import select
import signal
import socket
import subprocess
import threading
import time

import pytest

import zorv
from conftest import ended, fifo_writer, python_child, thread_count, unread

# Every test here sends SIGINT: Python's own handler is in place for it.
pytestmark = pytest.mark.usefixtures("ctrl_c")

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


@contextlib.contextmanager
def interrupt_main_when(ready):
    """A thread that sends SIGINT to the main thread once `ready()` returns;
    the dict keeps what `ready` returned and when the signal went. Should
    `ready` fail, the signal goes all the same (it ends the call under test)
    and the test fails with what did not happen."""
    main = threading.main_thread().ident
    seen = {}

    def run():
        try:
            seen["ready"] = ready()
        except BaseException as e:  # noqa: BLE001 - reported by the test
            seen["error"] = e
        finally:
            seen["sent"] = time.monotonic()
            signal.pthread_kill(main, signal.SIGINT)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    try:
        yield seen
    finally:
        deadline = time.monotonic() + PROMPTLY
        while t.is_alive() and time.monotonic() < deadline:
            try:
                t.join(deadline - time.monotonic())
            except KeyboardInterrupt:
                pass  # the signal came after the call had ended
    assert not t.is_alive(), "the thread that sends SIGINT did not end"
    if "error" in seen:
        raise AssertionError(f"before SIGINT: {seen['error']}") from seen["error"]


def read_fifo(path, what):
    """Everything a writer puts in the FIFO `path` up to its closing it,
    within PROMPTLY; else fails saying that `what` did not happen."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # needs no writer yet
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        deadline = time.monotonic() + PROMPTLY
        data, ended = b"", False
        while not ended:
            left = deadline - time.monotonic()
            assert left > 0, f"{what} did not happen within {PROMPTLY} s"
            # Before any writer came, poll waits; once it has gone, poll
            # reports the hang-up and the read its end.
            for _, events in poller.poll(left * 1000):
                chunk = os.read(fd, 4096)
                data += chunk
                ended = not chunk and bool(events & select.POLLHUP)
        return data
    finally:
        os.close(fd)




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
        return int(read_fifo(fifo, "the GPU tool starting"))
    return started


@pytest.mark.parametrize("call", [
    lambda c: c.discover_devices(),
    lambda c: c.discover_system_devices(zorv.ZORVDeviceControlConfig()),
], ids=["discover_devices", "discover_system_devices"])
def test_ctrl_c_stops_discovery_and_ends_the_gpu_tool(hung_gpu_tool, call):
    controller = zorv.ZORVDeviceController()
    threads = thread_count()
    with interrupt_main_when(hung_gpu_tool) as seen:
        with pytest.raises(KeyboardInterrupt):
            call(controller)
        raised = time.monotonic()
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
    listener.settimeout(PROMPTLY)
    accepted = []

    def first_command():
        try:
            conn, _ = listener.accept()
        except TimeoutError:
            raise AssertionError("no connection came") from None
        accepted.append(conn)
        conn.settimeout(PROMPTLY)
        try:
            conn.recv(1, socket.MSG_PEEK)  # the handshake's first bytes are in
        except TimeoutError:
            raise AssertionError("no command came on the connection") from None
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
    with interrupt_main_when(first_command) as seen:
        with pytest.raises(KeyboardInterrupt):
            zorv.ZORVCacheModule(config)
        raised = time.monotonic()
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


@pytest.mark.parametrize("period", [None, 0.01], ids=["silent writer", "a byte every 10 ms"])
@pytest.mark.parametrize("target", ["main thread", "writer thread"])
def test_ctrl_c_stops_a_file_read_waiting_on_a_fifo(tmp_path, period, target):
    """The read hears Ctrl-C however busy its FIFO is: a signal that lands on
    another thread (as one sent to the process may) interrupts no system
    call of the reader, which must ask for it by the clock."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    fs = zorv.ZORVFileSystem(str(tmp_path))
    stop = threading.Event()
    seen = {}

    def write():
        fd = None
        try:
            fd = fifo_writer(fifo, "the reader opening the FIFO", PROMPTLY)
            if period:  # the read has begun once it took the first byte
                os.write(fd, b"x")
                deadline = time.monotonic() + PROMPTLY
                while unread(fd):
                    assert time.monotonic() < deadline, "the reader taking a byte did not happen"
                    time.sleep(0.001)
            seen["sent"] = time.monotonic()
            who = threading.get_ident() if target == "writer thread" else threading.main_thread().ident
            signal.pthread_kill(who, signal.SIGINT)
            # Data keeps coming until the reader is gone (60 s at most).
            end = time.monotonic() + 60
            while not stop.wait(period or 0.05) and time.monotonic() < end:
                if period:
                    os.write(fd, b"x")
        except BrokenPipeError:
            pass  # the reader has gone
        except BaseException as e:  # noqa: BLE001 - reported by the test
            seen["error"] = e
            if "sent" not in seen:
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)  # ends the read
        finally:
            if fd is not None:
                os.close(fd)

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            fs.read_text(str(fifo))
        raised = time.monotonic()
        assert "error" not in seen, seen.get("error")
        # Well before the writer's 60 s were up: the signal ended the read.
        assert raised - seen["sent"] < PROMPTLY
    finally:
        stop.set()
        writer.join(PROMPTLY)
        assert not writer.is_alive(), "the writer did not stop"


# The start of a child that calls the file system and says how it went on
# standard error. Python's own Ctrl-C handler is in place, also where the
# run began with SIGINT ignored.
CHILD = """
import os, signal, sys, threading, time
import zorv
signal.signal(signal.SIGINT, signal.default_int_handler)
fs = zorv.ZORVFileSystem(os.getcwd())

def say(*words):
    print(*words, file=sys.stderr, flush=True)
"""

WRITE_1_MIB = CHILD + """
if sys.argv[2] == "another thread":
    # The process's SIGINT lands on a thread that waits for nothing else.
    threading.Thread(target=threading.Event().wait, daemon=True).start()
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
try:
    fs.append_text(sys.argv[1], "x" * (1 << 20))
    say("the write ended")
except KeyboardInterrupt:
    say("KeyboardInterrupt")
say("standard output blocking:", os.get_blocking(1))
"""


@pytest.mark.parametrize("lands_on", ["main thread", "another thread"])
@pytest.mark.parametrize("target", ["FIFO", "/dev/stdout"])
def test_one_ctrl_c_stops_a_file_write_waiting_on_a_full_pipe(tmp_path, target, lands_on):
    """1 MiB goes to a pipe whose reader takes nothing: a FIFO, or standard
    output piped. One SIGINT to the process, sent once the pipe is full, ends
    the write, also where it lands on another thread. What went in stays in
    the pipe, and the process's standard output, which /dev/stdout reopens,
    stays blocking."""
    if target == "FIFO":
        os.mkfifo(tmp_path / "pipe")
        reader = os.open(tmp_path / "pipe", os.O_RDONLY | os.O_NONBLOCK)
        path, stdout = str(tmp_path / "pipe"), subprocess.DEVNULL
    else:
        reader, stdout = os.pipe()
        path = target
    try:
        with python_child(tmp_path, WRITE_1_MIB, path, lands_on, stdout=stdout) as (child, said):
            if target != "FIFO":
                os.close(stdout)
            full = fcntl.fcntl(reader, fcntl.F_GETPIPE_SZ)
            deadline = time.monotonic() + PROMPTLY
            while unread(reader) < full and child.poll() is None:
                assert time.monotonic() < deadline, f"the pipe filling up did not happen: {said()!r}"
                time.sleep(0.01)
            assert child.poll() is None, said()
            child.send_signal(signal.SIGINT)
            ended(child, said, "one SIGINT ending the write", PROMPTLY)
            assert said() == "KeyboardInterrupt\nstandard output blocking: True\n"
        assert os.read(reader, 2 * full) == b"x" * full
        assert os.read(reader, 1) == b""
    finally:
        os.close(reader)


# The main thread calls into a FIFO that has no other end; another thread
# takes the SIGINT, once the main thread waits (in the kernel, and not for
# the interpreter lock).
OPEN_WITHOUT_OTHER_END = CHILD + """
main = threading.get_native_id()
calling = threading.Event()

def take_sigint():
    calling.wait()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(f"/proc/self/task/{main}/wchan") as f:
            wchan = f.read()
        if wchan not in ("", "0") and "futex" not in wchan:
            say("waits in", wchan)
            break
        time.sleep(0.001)
    else:
        say("the main thread never waited")
    signal.pthread_kill(threading.get_ident(), signal.SIGINT)

fifo, source = sys.argv[2], sys.argv[3]
call = {
    "append_text": lambda: fs.append_text(fifo, "x"),
    "copy_file": lambda: fs.copy_file(source, fifo),
    "read_text": lambda: fs.read_text(fifo),
}[sys.argv[1]]
threading.Thread(target=take_sigint, daemon=True).start()
calling.set()
try:
    call()
    say("the call ended")
except KeyboardInterrupt:
    say("KeyboardInterrupt")
"""


@pytest.mark.parametrize("call", ["append_text", "copy_file", "read_text"])
def test_ctrl_c_on_another_thread_stops_opening_a_fifo_without_its_other_end(tmp_path, call):
    """A write into a FIFO without a reader, or a read from one without a
    writer, waits for it; a SIGINT that lands on another thread of the
    process still ends the wait."""
    os.mkfifo(tmp_path / "pipe")
    (tmp_path / "source").write_text("copied")
    with python_child(tmp_path, OPEN_WITHOUT_OTHER_END, call, str(tmp_path / "pipe"), str(tmp_path / "source"),
                      stdout=subprocess.DEVNULL) as (child, said):
        ended(child, said, "one SIGINT ending the wait", 2 * PROMPTLY)
        lines = said().splitlines()
    assert lines[0].startswith("waits in "), lines
    assert lines[1:] == ["KeyboardInterrupt"]
