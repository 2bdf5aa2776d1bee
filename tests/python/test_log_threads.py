"""The loggers' threads beside the process's own: a forked child ends when its
threads do, and the interpreter's exit stays prompt while daemon threads log."""
import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest
from conftest import FORKER_SCRIPT, paused_fifo

_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), ZORV_ANALYTICS__ENABLED="false")
if "ASAN_OPTIONS" in _ENV:
    # A forked child still holds what the parent's other threads allocated.
    _ENV["ASAN_OPTIONS"] += ":detect_leaks=0"


def _under_sanitizer():
    with open("/proc/self/maps") as maps:
        text = maps.read()
    return "libasan" in text or "libtsan" in text


_PRELUDE = """
import os, sys, threading, time, zorv
os.chdir({root!r})
def app(name):
    b = zorv.ZORVAppBuilder()
    b.with_module(zorv.ZORVPythonServiceModule(name))
    return b.build()
def wait_for(pid):
    # The child's exit code, or "hung" (the child then killed).
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"
"""

# The child's one thread is the worker that forked it; sys.exit there ends
# that thread only, and with it the child's own threads. A logger's writer
# must not keep the child alive. With a FIFO, the child logs to it while its
# reader (the test) has paused with the FIFO full.
_CHILD_OF_A_WORKER = """
keep = app("parent")
keep.run()
fifo = {fifo!r}
def worker():
    pid = os.fork()
    if pid == 0:
        if fifo:
            os.environ["ZORV_LOG__FILE_NAME"] = fifo
        if {child_runs!r}:
            app("child").run()
        sys.exit(0)
    print(wait_for(pid), flush=True)
t = threading.Thread(target=worker)
t.start()
t.join()
"""

# One thread makes and runs the process's first application while another
# forks; the child runs an application of its own, then its thread ends.
_FORKED_DURING_THE_FIRST_RUN = """
started = threading.Event()
def first():
    started.set()
    app("parent").run()
def forker():
    started.wait(10)
    pid = os.fork()
    if pid == 0:
        app("child").run()
        sys.exit(0)
    print(wait_for(pid), flush=True)
threads = [threading.Thread(target=first), threading.Thread(target=forker)]
for t in threads:
    t.start()
for t in threads:
    t.join()
"""


@pytest.mark.skipif(_under_sanitizer(), reason="the sanitizers' runtimes take locks of their own around a fork "
                                               "from a process with other threads")
@pytest.mark.parametrize("case", ["its thread ends at once", "it runs an application first", "forked during the first run",
                                  "it runs an application into a paused reader"])
def test_a_child_forked_from_a_worker_thread_ends_when_its_thread_does(tmp_path, case):
    fifo = str(tmp_path / "log.fifo") if "paused reader" in case else ""
    reader = paused_fifo(fifo) if fifo else None
    if case == "forked during the first run":
        body, runs = _FORKED_DURING_THE_FIRST_RUN, 8
    else:
        body, runs = _CHILD_OF_A_WORKER.format(child_runs=case != "its thread ends at once", fifo=fifo), 1
    script = _PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(body)
    procs = [subprocess.Popen([sys.executable, "-c", script], env=_ENV, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(runs)]
    outs = []
    try:
        for p in procs:
            out, err = p.communicate(timeout=60)
            outs.append((p.returncode, out.split(), err))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if reader is not None:
            os.close(reader)
    assert [o[:2] for o in outs] == [(0, ["0"])] * runs, outs
    if fifo:
        # The reader took nothing: the child's end reports its lines lost,
        # as the interpreter's end would.
        said = outs[0][2]
        assert re.search(r"^zorv: [1-9][0-9]* log entries could not be written to " + re.escape(fifo) + " ",
                         said, re.M), said
    elif case != "its thread ends at once":
        # What the child logged is in the file: its writer wrote it before
        # it ended.
        text = (tmp_path / ".zov" / "logs" / "zov.log").read_text()
        assert text.count("module=child ") == text.count("module=parent ") > 0


# Daemon threads run applications over and over while the main thread
# exits. Another process holds the log file's lock, so that a log call that
# wrote the file itself would wait for it, holding the interpreter lock.
_DAEMONS = """
import atexit, fcntl, os, sys, threading, time
times = {{}}
def after_zorvs():
    took = time.monotonic() - times["exit"]
    start = time.monotonic()
    late.run()
    print(f"{{took:.3f}} {{time.monotonic() - start:.3f}}", flush=True)
atexit.register(after_zorvs)  # runs after zorv's own exit function
import zorv
atexit.register(lambda: times.__setitem__("exit", time.monotonic()))
os.chdir({root!r})
def app(name):
    b = zorv.ZORVAppBuilder()
    for i in range(4):
        b.with_module(zorv.ZORVPythonServiceModule(f"{{name}}{{i}}"))
    return b.build()
late = app("late")
ran = [threading.Event() for _ in range({threads})]
def loop(ran):
    a = app("daemon")
    while True:
        a.run()
        ran.set()
{forker}
for r in ran:
    threading.Thread(target=loop, args=(r,), daemon=True).start()
if {forking!r}:
    threading.Thread(target=forker, daemon=True).start()
for r in ran:
    assert r.wait(30), "a daemon thread never ran"
"""


def _hold_log_lock(tmp_path):
    logs = tmp_path / ".zov" / "logs"
    logs.mkdir(parents=True)
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, sys\nf = open(sys.argv[1], 'a')\nfcntl.flock(f, fcntl.LOCK_EX)\n"
                               "print('held', flush=True)\nsys.stdin.read()", str(logs / "zov.log")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"
    return holder


@pytest.mark.skipif(_under_sanitizer(), reason="the sanitizers' runtimes take locks of their own around a fork "
                                               "from a process with other threads")
@pytest.mark.parametrize("threads,forking", [(1, False), (4, False), (2, True)],
                         ids=["1 thread", "4 threads", "2 threads and a forking one"])
def test_the_exit_stays_prompt_while_daemon_threads_log(tmp_path, threads, forking):
    holder = _hold_log_lock(tmp_path)
    procs = []
    try:
        script = textwrap.dedent(_DAEMONS.format(root=str(tmp_path), threads=threads, forking=forking,
                                                 forker=FORKER_SCRIPT))
        procs = [subprocess.Popen([sys.executable, "-c", script], env=_ENV, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for _ in range(4)]
        results = []
        for p in procs:
            out, err = p.communicate(timeout=60)
            assert p.returncode == 0, err
            results.append(tuple(float(x) for x in out.split()))
    finally:
        # One that overran is killed, not left running.
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        holder.communicate("")
    # zorv's exit function, and an application's run after it: its log
    # calls queue, and nothing waits for the file's lock holding the
    # interpreter lock.
    assert all(exit_fn < 0.3 for exit_fn, _ in results), results
    assert all(late_run < 0.3 for _, late_run in results), results
    # What was logged after the exit function is written all the same, once
    # the interpreter has finished: the late run of each of the 4 programs.
    late_lines = (tmp_path / ".zov" / "logs" / "zov.log").read_text().count("module=late0 ")
    assert late_lines > 0 and late_lines % 4 == 0, late_lines


def test_one_ctrl_c_ends_the_process_while_daemon_threads_log(tmp_path):
    holder = _hold_log_lock(tmp_path)
    # The main thread waits in short sleeps: a signal that comes while the
    # interpreter is between its own check and a long wait is not seen until
    # that wait ends, daemon threads or not.
    then = textwrap.dedent("""
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        print("ready", flush=True)
        for _ in range(1200):
            time.sleep(0.05)
        """)
    script = textwrap.dedent(_DAEMONS.format(root=str(tmp_path), threads=2, forking=False,
                                             forker=FORKER_SCRIPT)) + then
    try:
        p = subprocess.Popen([sys.executable, "-c", script], env=_ENV, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            assert p.stdout.readline().strip() == "ready", p.stderr.read() if p.poll() is not None else ""
            p.send_signal(signal.SIGINT)
            p.wait(timeout=1.0)
        except subprocess.TimeoutExpired:
            pytest.fail("one Ctrl-C did not end the process within 1 s")
        finally:
            if p.poll() is None:
                p.kill()
            p.communicate()
    finally:
        holder.communicate("")
    assert p.returncode != 0
