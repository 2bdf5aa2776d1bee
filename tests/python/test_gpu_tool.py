"""The GPU tool as a child of a Python program: one that reaps children
itself, one that exits while the tool runs, one that sets PATH late, one
whose other threads hold the interpreter lock, and one in a sandbox or on a
kernel that refuses pidfds.

The scenarios run in a child interpreter under strace, which records every
signal the interpreter sends and every child it reaps: no signal may reach a
pid that is not, or no longer, the interpreter's own child."""
import errno
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import zorv

FAKE_TOOLS = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "device" / "bin"
# Far below the tool's 30 s limit that a stuck call sits out, far above any
# scheduling delay.
PROMPTLY = 10.0
# The whole traced scenario, interpreter start-up included.
SCENARIO_LIMIT = 60.0
TRACED = "clone,clone3,fork,vfork,execve,wait4,waitid,kill,tgkill,tkill,pidfd_send_signal"


def group_signal_by_pidfd():
    """Whether this kernel signals a process group through its leader's pidfd
    (Linux 6.9): only then can a group be reached once someone else has
    reaped its leader. Signal 0 to our own group: ESRCH when this process
    leads none."""
    fd = os.pidfd_open(os.getpid())
    try:
        signal.pidfd_send_signal(fd, 0, None, 1 << 2)
    except OSError as e:
        return e.errno == errno.ESRCH
    finally:
        os.close(fd)
    return True


# System calls refused in the traced interpreter, as older kernels and the
# seccomp profiles of container runtimes do: (name, [(number, errno,
# argument or -1, any of these bits, or equal to this)]), x86-64 numbers.
SYS_CLONE, SYS_WAITID, SYS_PIDFD_SEND_SIGNAL = 56, 247, 424
CLONE_PIDFD, PIDFD_SIGNAL_PROCESS_GROUP, P_PIDFD = 0x1000, 1 << 2, 3
REFUSALS = {
    "every pidfd call": [],
    # as the seccomp profiles that predate pidfds: the tool has no pidfd
    "clone with a pidfd refused": [(SYS_CLONE, errno.EPERM, 0, CLONE_PIDFD, 0)],
    "pidfd_send_signal refused": [(SYS_PIDFD_SEND_SIGNAL, errno.EPERM, -1, 0, 0)],
    "group signals through a pidfd refused (before 6.9)":
        [(SYS_PIDFD_SEND_SIGNAL, errno.EINVAL, 3, PIDFD_SIGNAL_PROCESS_GROUP, 0)],
    "waitid on a pidfd refused (before 5.4)": [(SYS_WAITID, errno.EINVAL, 0, 0, P_PIDFD)],
}


def group_reached(refusal):
    """Whether a group whose leader someone else reaped is still reached."""
    return refusal in ("every pidfd call", "waitid on a pidfd refused (before 5.4)") and group_signal_by_pidfd()


# Installs REFUSALS' rules (JSON in ZORV_TEST_REFUSE) as a seccomp filter for
# the whole interpreter before anything else runs in it.
REFUSE = """
import ctypes, json, os, struct
def _refuse(rules):
    code = []
    def op(c, k, jt=0, jf=0):
        code.append(struct.pack("HBBI", c, jt, jf, k))
    LOAD, JEQ, JSET, RET = 0x20, 0x15, 0x45, 0x06
    ALLOW, ERRNO = 0x7FFF0000, 0x00050000
    op(LOAD, 4); op(JEQ, 0xC000003E, 1, 0); op(RET, ALLOW)  # x86-64 only
    for nr, error, arg, any_bit, equals in rules:
        op(LOAD, 0); op(JEQ, nr, 0, 1 if arg < 0 else 3)
        if arg >= 0:
            op(LOAD, 16 + 8 * arg)
            op(JSET if any_bit else JEQ, any_bit or equals, 0, 1)
        op(RET, ERRNO | error)
    op(RET, ALLOW)
    program = ctypes.create_string_buffer(b"".join(code))
    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(38, 1, 0, 0, 0) == 0, "PR_SET_NO_NEW_PRIVS"
    p = Program(len(code), ctypes.addressof(program))
    assert libc.syscall(317, 1, 1, ctypes.byref(p)) == 0, f"seccomp: errno {ctypes.get_errno()}"
if json.loads(os.environ.get("ZORV_TEST_REFUSE") or "[]"):
    _refuse(json.loads(os.environ["ZORV_TEST_REFUSE"]))
"""


def proc_stat(pid):
    """(state, start time) of a process, or None once it is gone."""
    try:
        text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rfind(")") + 2:].split()
    return fields[0], fields[19]


def runs(pid, start=None):
    """Still running: gone, a zombie, or another process under its pid is not."""
    st = proc_stat(pid)
    return st is not None and st[0] not in "ZX" and (start is None or st[1] == start)


def wait_gone(procs, timeout=PROMPTLY):
    """The (pid, start time) pairs of `procs` that still run after `timeout`;
    each is killed then, so that nothing outlives the test."""
    deadline = time.monotonic() + timeout
    while any(runs(*p) for p in procs) and time.monotonic() < deadline:
        time.sleep(0.01)
    left = [p for p in procs if runs(*p)]
    for pid, _ in left:
        os.kill(pid, signal.SIGKILL)
    return left


def strace():
    path = shutil.which("strace") or "/usr/bin/strace"
    assert os.access(path, os.X_OK), "strace is missing (scripts/deps.sh test installs it)"
    return path


CALL = re.compile(r"(\w+)\((.*)\) += (-?\d+|\?)")


def read_trace(path, interpreter):
    """The trace as (tid, call, arguments, result) in completion order, the
    interpreter's threads, its children, and those of them that ran the tool."""
    pending, calls = {}, []
    for line in pathlib.Path(path).read_text().splitlines():
        if len(parts := line.split(maxsplit=1)) < 2:
            continue
        tid, rest = parts
        if rest.endswith("<unfinished ...>"):
            pending[tid] = rest[:-len("<unfinished ...>")]
            continue
        if resumed := re.match(r"<\.\.\. \w+ resumed>(.*)", rest):
            rest = pending.pop(tid, "") + resumed[1]
        if m := CALL.match(rest):  # "?": the call never returned
            calls.append((int(tid), m[1], m[2], int(m[3]) if m[3] != "?" else 0))
    threads, children = {interpreter}, []
    for tid, call, args, result in calls:
        if tid in threads and call in ("clone", "clone3", "fork", "vfork") and result > 0:
            if "CLONE_THREAD" in args:
                threads.add(result)
            else:
                children.append(result)
    # A tool is found by its own execve, not by the clone that started it: a
    # thread that os._exit ends inside that clone never shows its result
    # ("<... clone resumed> <unfinished ...>) = ?"). Only the interpreter
    # starts the tool, so it is the interpreter's child all the same.
    tool = f'"{FAKE_TOOLS}/nvidia-smi"'
    tools = [tid for tid, call, args, result in calls
             if tid not in threads and call == "execve" and result == 0 and args.startswith(tool)]
    children += [t for t in tools if t not in children]
    return calls, threads, children, tools


def started_with_pidfd(calls, pid):
    """Whether the clone that started `pid` gave a pidfd: a sandbox may
    refuse that, and the tool is then started without."""
    return any(call in ("clone", "clone3") and result == pid and "CLONE_PIDFD" in args
               for _, call, args, result in calls)


def stray_signals(calls, threads, children):
    """Signals the interpreter sent to anything but itself and its unreaped
    children, in the order they were sent."""
    reaped, stray = set(), []
    for tid, call, args, result in calls:
        if tid not in threads:
            continue
        if call == "wait4" and result > 0:
            reaped.add(result)
        elif call == "waitid" and result == 0 and "WNOWAIT" not in args:
            if m := re.search(r"si_pid=(\d+)", args):
                reaped.add(int(m[1]))
        elif call in ("kill", "tgkill", "tkill"):
            target = abs(int(args.split(",")[0]))
            if target not in threads and (target not in children or target in reaped):
                stray.append(f"{call}({args})")
    return stray


def run_traced(tmp_path, script, mode, *args, refusal="every pidfd call", after_report=None):
    """Runs `script` in a child interpreter under strace with the fake tool in
    `mode` and the calls of `refusal` refused; its last stdout line (JSON),
    the trace and the tool's pid file. `after_report(pids)` runs once the
    interpreter has reported, with the pids the tool named: strace ends only
    once everything it traced has."""
    pidfile = tmp_path / "pids"
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_")}
    env.update(PATH=f"{FAKE_TOOLS}:{env['PATH']}", ZORV_FAKE_SMI=mode, ZORV_FAKE_SMI_PIDFILE=str(pidfile),
               ZORV_TEST_REFUSE=json.dumps(REFUSALS[refusal]))
    # strace itself runs without a preloaded sanitizer runtime; the interpreter
    # gets it, without leak checks: a daemon thread stopped mid-call holds what
    # the call made, and a leak report would replace the exit status.
    preload = env.pop("LD_PRELOAD", None)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    trace = tmp_path / "trace"
    cmd = [strace(), "-f", "--seccomp-bpf", "-qq", "-s", "4096", "-o", str(trace),
           "-e", f"trace={TRACED}", "-e", "signal=none"]
    if preload:
        cmd += ["-E", f"LD_PRELOAD={preload}"]
    cmd += [sys.executable, "-c", REFUSE + textwrap.dedent(script), *args]
    named = lambda: [int(p) for p in pidfile.read_text().split()] if pidfile.exists() else []
    # A session of its own: strace and the interpreter can be killed together.
    with open(tmp_path / "stderr", "w+") as err:
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=err, text=True,
                                start_new_session=True)
        lines, reported = [], threading.Event()

        def read():
            for line in proc.stdout:
                lines.append(line)
                reported.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        deadline = time.monotonic() + SCENARIO_LIMIT
        if after_report is not None and reported.wait(SCENARIO_LIMIT):
            after_report(named())
        try:
            proc.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            # The tool and what it started have groups of their own: the pid file names them.
            wait_gone([(p, None) for p in named()], 0)
            pytest.fail(f"the traced interpreter and what it started did not end within {SCENARIO_LIMIT} s")
        reader.join(PROMPTLY)
        err.seek(0)
        assert lines, f"no report from the interpreter (status {proc.returncode}): {err.read()[-2000:]}"
    report = json.loads(lines[-1])
    calls, threads, children, tools = read_trace(trace, report["pid"])
    report.update(status=proc.returncode, stray=stray_signals(calls, threads, children),
                  tools=tools, left=named(), pidfd=[started_with_pidfd(calls, t) for t in tools])
    return report


# Discovery on the main thread, timed in wall and CPU time; `unreaped`: the
# interpreter still has a child.
DISCOVERY = """
    import json, os, resource, signal, time, zorv
    {setup}
    def cpu():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime
    c = zorv.ZORVDeviceController()
    wall, used = time.monotonic(), cpu()
    c.discover_system_devices(zorv.ZORVDeviceControlConfig())
    wall, used = time.monotonic() - wall, cpu() - used
    gpus = [(d.name(), d.capabilities().get_memory_gb()) for d in c.get_devices_by_type(zorv.ZORVDeviceType.GPU)]
    try:  # a child still there, a zombie or not yet one, was left unreaped
        os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        unreaped = True
    except ChildProcessError:
        unreaped = False
    print(json.dumps(dict(pid=os.getpid(), gpus=gpus, wall=wall, cpu=used, reaped=reaped, unreaped=unreaped)))
"""

REAPERS = {
    "nobody else": """
        reaped = None
    """,
    # The kernel reaps every child itself.
    "SIGCHLD ignored": """
        reaped = None
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    """,
    # A handler that reaps every child; it runs while the call waits, at its
    # check for Ctrl-C, so within the grace the tool's output is read for.
    "a handler that reaps every child": """
        reaped = []
        def reap(signum, frame):
            while True:
                try:
                    pid, _ = os.waitpid(-1, os.WNOHANG)
                except ChildProcessError:
                    return
                if pid == 0:
                    return
                reaped.append(pid)
        signal.signal(signal.SIGCHLD, reap)
    """,
    # A thread that waits for any child, the interpreter lock released.
    "a thread that calls os.wait()": """
        import threading
        reaped = []
        def wait_any():
            try:
                reaped.append(os.wait()[0])
            except ChildProcessError:
                pass
        threading.Thread(target=wait_any, daemon=True).start()
    """,
}


def discovery(reaper):
    return textwrap.dedent(DISCOVERY).format(setup=textwrap.dedent(REAPERS[reaper]))


@pytest.mark.parametrize("refusal", list(REFUSALS))
@pytest.mark.parametrize("reaper", ["SIGCHLD ignored", "a handler that reaps every child"])
def test_a_tool_reaped_by_someone_else_has_ended_and_its_output_counts(tmp_path, reaper, refusal):
    # The tool answers and exits; something it started holds its output on.
    # Once someone else has reaped the tool, its group is reached only
    # through its pidfd; else it is left alone, and this test ends it.
    survivors = []
    r = run_traced(tmp_path, discovery(reaper), "linger", refusal=refusal,
                   after_report=lambda pids: survivors.extend(
                       wait_gone([(p, None) for p in pids], PROMPTLY if group_reached(refusal) else 0)))
    assert r["status"] == 0
    assert r["gpus"] == [["GPU-1-L", 1.0]]
    assert r["wall"] < PROMPTLY
    assert r["cpu"] < r["wall"] / 2, "the call spun while it waited"
    assert len(r["tools"]) == 1, "the tool ran once"
    if r["reaped"] is not None:
        assert r["reaped"] == r["tools"], "the handler reaped the tool while the call read its output"
    assert not r["unreaped"]
    assert r["stray"] == []
    assert r["left"], "the tool never named what it left behind"
    if group_reached(refusal) and r["pidfd"] == [True]:
        assert survivors == [], "what the tool left holding its output still runs"


@pytest.mark.parametrize("reaper", list(REAPERS))
def test_the_same_output_gives_the_same_gpus_whoever_reaps_the_tool(tmp_path, reaper):
    # It prints a GPU and exits 9: its status is known only when zorv reaps it.
    r = run_traced(tmp_path, discovery(reaper), "fail")
    assert r["status"] == 0
    assert r["gpus"] == [["GPU-1-Z", 1.0]]
    assert not r["unreaped"]
    assert r["stray"] == []


# Ctrl-C while the tool and a child of its own hang, sent by another thread
# once the tool has named itself; how long the call took to raise after it.
CTRL_C = """
    import json, os, signal, threading, time, zorv
    pidfile = os.environ["ZORV_FAKE_SMI_PIDFILE"]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sent = []
    def interrupt():
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not os.path.getsize(pidfile):
            time.sleep(0.01)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    open(pidfile, "w").close()
    threading.Thread(target=interrupt, daemon=True).start()
    c = zorv.ZORVDeviceController()
    try:
        c.discover_system_devices(zorv.ZORVDeviceControlConfig())
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    took = time.monotonic() - sent[0] if sent else None
    try:  # a child still there, a zombie or not yet one, was left unreaped
        os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        unreaped = True
    except ChildProcessError:
        unreaped = False
    print(json.dumps(dict(pid=os.getpid(), outcome=outcome, took=took, unreaped=unreaped)))
"""


@pytest.mark.parametrize("refusal", list(REFUSALS))
def test_ctrl_c_ends_the_tool_and_its_group_at_once(tmp_path, refusal):
    r = run_traced(tmp_path, CTRL_C, "fork", refusal=refusal)
    assert r["status"] == 0
    assert r["outcome"] == "KeyboardInterrupt"
    assert r["took"] < 1.0
    assert len(r["tools"]) == 1
    assert not r["unreaped"]
    assert r["stray"] == []
    assert len(r["left"]) == 2, "the tool and its child did not name themselves"
    assert wait_gone([(pid, None) for pid in r["left"]]) == [], "the tool or its child still runs"


def test_what_the_tool_wrote_is_read_whole_while_other_threads_hold_the_lock(monkeypatch):
    # Another thread holds the interpreter lock in long C calls, so the call
    # waits long for it at each check for Ctrl-C; the tool writes 1000 lines
    # at once a moment after it starts, and ends.
    monkeypatch.delenv("ZORV_DEVICE__SIMULATION", raising=False)
    monkeypatch.setenv("PATH", f"{FAKE_TOOLS}:{os.environ['PATH']}")
    monkeypatch.setenv("ZORV_FAKE_SMI", "burst")
    busy = threading.Event()
    done = threading.Event()

    def hold_the_lock():
        while not done.is_set():
            pow(3, 3_000_000)
            busy.set()

    hog = threading.Thread(target=hold_the_lock, daemon=True)
    hog.start()
    try:
        assert busy.wait(PROMPTLY), "the busy thread never ran"
        found = []
        for _ in range(3):
            c = zorv.ZORVDeviceController()
            c.discover_system_devices(zorv.ZORVDeviceControlConfig())
            found.append(len(c.get_devices_by_type(zorv.ZORVDeviceType.GPU)))
    finally:
        done.set()
        hog.join(PROMPTLY)
    assert found == [1000] * 3


# A daemon thread runs discovery with a tool that hangs; the interpreter
# exits as soon as the tool has named itself.
EXITS = """
    import json, os, signal, sys, threading, time, zorv
    how, pidfile = sys.argv[1], os.environ["ZORV_FAKE_SMI_PIDFILE"]

    def tool():
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                pid = int(open(pidfile).read())
                return pid, open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[19]
            except (OSError, ValueError):
                time.sleep(0.01)
        sys.exit("the tool never started")

    c = zorv.ZORVDeviceController()
    if how == "sys.exit from a handler while the main thread waits":
        def leave(signum, frame):
            sys.exit(7)
        signal.signal(signal.SIGUSR1, leave)
        main = threading.main_thread().ident
        def stop():
            pid, start = tool()
            print(json.dumps(dict(pid=os.getpid(), tool=pid, start=start)), flush=True)
            signal.pthread_kill(main, signal.SIGUSR1)
        threading.Thread(target=stop, daemon=True).start()
        c.discover_devices()
        sys.exit("the call returned")
    threading.Thread(target=c.discover_devices, daemon=True).start()
    pid, start = tool()
    print(json.dumps(dict(pid=os.getpid(), tool=pid, start=start)), flush=True)
    if how == "sys.exit":
        sys.exit(7)
    if how == "os._exit":
        os._exit(7)
    os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("how, status", [
    ("sys.exit", 7),
    ("os._exit", 7),
    ("killed by a signal", -signal.SIGKILL),
    ("sys.exit from a handler while the main thread waits", 7),
])
def test_no_tool_outlives_the_interpreter(tmp_path, how, status):
    # strace ends once the interpreter and every process it traced have, and
    # fails the test when that takes longer than SCENARIO_LIMIT.
    r = run_traced(tmp_path, EXITS, "hang", how)
    assert r["status"] == status
    assert wait_gone([(r["tool"], r["start"])]) == [], "the tool still runs after the interpreter exited"
    assert r["tools"] == [r["tool"]]
    assert r["stray"] == []


# Daemon threads, each in a discovery whose tool waits for a child of its
# own, when the interpreter exits; with a handler's sys.exit, the main thread
# is in one too. Each tool names itself and its child in a pid file of its
# own (the tool reads it from the environment as its call starts); the
# interpreter gathers them into the run's pid file before it exits.
EXITS_WITH_CHILDREN = """
    import json, os, signal, sys, threading, time, zorv
    how, threads = sys.argv[1], int(sys.argv[2])
    pidfile = os.environ["ZORV_FAKE_SMI_PIDFILE"]
    pids = []

    def started(name):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if len(named := open(f"{pidfile}.{name}").read().split()) == 2:
                    return named
            except OSError:
                pass
            time.sleep(0.01)
        sys.exit(f"tool {name} never named itself and its child")

    def report():
        open(pidfile, "w").write(" ".join(pids))
        print(json.dumps(dict(pid=os.getpid())), flush=True)

    for i in range(threads):
        os.environ["ZORV_FAKE_SMI_PIDFILE"] = f"{pidfile}.{i}"
        threading.Thread(target=zorv.ZORVDeviceController().discover_devices, daemon=True).start()
        pids += started(i)
    if how == "sys.exit from a handler while the main thread waits":
        def leave(signum, frame):
            sys.exit(7)
        signal.signal(signal.SIGUSR1, leave)
        main = threading.main_thread().ident
        def stop():
            pids.extend(started("main"))
            report()
            signal.pthread_kill(main, signal.SIGUSR1)
        os.environ["ZORV_FAKE_SMI_PIDFILE"] = f"{pidfile}.main"
        threading.Thread(target=stop, daemon=True).start()
        zorv.ZORVDeviceController().discover_devices()
        sys.exit("the call returned")
    report()
    if how == "sys.exit":
        sys.exit(7)
    if how == "an uncaught exception":
        raise SystemError("leaving")
"""


@pytest.mark.parametrize("refusal", ["every pidfd call", "clone with a pidfd refused",
                                     "group signals through a pidfd refused (before 6.9)"])
@pytest.mark.parametrize("how, status", [
    ("sys.exit", 7),
    ("the end of the script", 0),
    ("an uncaught exception", 1),
    ("sys.exit from a handler while the main thread waits", 7),
])
def test_nothing_a_tool_started_outlives_the_interpreters_exit(tmp_path, how, status, refusal):
    threads = 2
    survivors = []
    r = run_traced(tmp_path, EXITS_WITH_CHILDREN, "fork", how, str(threads), refusal=refusal,
                   after_report=lambda pids: survivors.extend(wait_gone([(p, None) for p in pids])))
    assert r["status"] == status
    tools = threads + 1 if how.startswith("sys.exit from a handler") else threads
    assert len(r["left"]) == 2 * tools, "a tool did not name itself and its child"
    assert survivors == [], "a tool or a child of its own still ran after the interpreter exited"
    assert len(r["tools"]) == tools
    assert r["stray"] == []


# A thread that os._exit ends inside the clone that started the tool: strace
# never shows that clone's result. The tool is found all the same, and only
# when it ran.
TRACE = """
100 clone(child_stack=0x7f5e6c0f0ff0, flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM|CLONE_SETTLS|CLONE_PARENT_SETTID|CLONE_CHILD_CLEARTID, parent_tid=[101], tls=0x7f5e6c8f16c0, child_tidptr=0x7f5e6c8f1990) = 101
101 clone(child_stack=0x7f5e66400ff0, flags=CLONE_VM|CLONE_PIDFD|CLONE_VFORK|SIGCHLD <unfinished ...>
102 execve("{tool}", ["nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader"], 0x55e68e3502b0 /* 36 vars */ <unfinished ...>
102 <... execve resumed>)             = {execve}
101 <... clone resumed> <unfinished ...>) = ?
"""


@pytest.mark.parametrize("tool, execve, found", [
    (f"{FAKE_TOOLS}/nvidia-smi", "0", [102]),
    (f"{FAKE_TOOLS}/nvidia-smi", "-1 ENOENT (No such file or directory)", []),
    ("/usr/bin/sleep", "0", []),
], ids=["the tool ran", "the tool could not be executed", "another program ran"])
def test_the_tool_is_found_in_a_trace_that_lost_its_clone(tmp_path, tool, execve, found):
    trace = tmp_path / "trace"
    trace.write_text(TRACE.lstrip().format(tool=tool, execve=execve))
    _, threads, children, tools = read_trace(trace, 100)
    assert threads == {100, 101}
    assert tools == found
    assert set(found) <= set(children)


@pytest.mark.parametrize("call", [
    lambda c: c.discover_devices(),
    lambda c: c.discover_system_devices(zorv.ZORVDeviceControlConfig()),
], ids=["discover_devices", "discover_system_devices"])
@pytest.mark.parametrize("tool_on_path_at_the_call", [True, False])
def test_the_gpu_tool_is_found_on_path_as_it_is_at_the_call(monkeypatch, call, tool_on_path_at_the_call):
    monkeypatch.delenv("ZORV_DEVICE__SIMULATION", raising=False)
    monkeypatch.delenv("ZORV_FAKE_SMI", raising=False)
    plain = os.environ["PATH"]
    with_tool = f"{FAKE_TOOLS}:{plain}"
    monkeypatch.setenv("PATH", plain if tool_on_path_at_the_call else with_tool)
    c = zorv.ZORVDeviceController()
    monkeypatch.setenv("PATH", with_tool if tool_on_path_at_the_call else plain)
    monkeypatch.setenv("ZORV_FAKE_SMI", "slow")  # the tool sees the call's environment too
    call(c)
    gpus = [d.name() for d in c.get_devices_by_type(zorv.ZORVDeviceType.GPU)]
    assert ("GPU-1-S" in gpus) == tool_on_path_at_the_call
