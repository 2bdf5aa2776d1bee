import gc
import math
import os
import re
import select
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest
from conftest import FORKER_SCRIPT, paused_fifo

import zorv
from zorv import ZORVFileSystem, ZORVLogConfig, ZORVLogger, ZORVLogLevel

SAMPLING_ERROR = "Sampling default must be between 0.0 and 1.0"


def threads():
    return len(os.listdir("/proc/self/task"))


def test_log_config_defaults():
    c = ZORVLogConfig()
    assert (c.get_level(), c.get_file_name(), c.get_max_bytes(), c.get_rotate_when()) == ("info", "zov.log", 10485760, "size")
    assert (c.get_json_format(), c.get_file_enabled(), c.get_console_enabled()) == (False, True, True)
    assert c.get_sampling_default() == 1.0


@pytest.mark.parametrize(
    "given, level",
    [("debug", "debug"), ("INFO", "info"), ("Warn", "warn"), ("WARNING", "warn"), ("warning", "warn"), ("eRRoR", "error")],
)
def test_set_level(given, level):
    c = ZORVLogConfig()
    assert c.set_level(given) is None
    assert c.get_level() == level


@pytest.mark.parametrize("given", ["verbose", "info ", "", "trace", "\u0130nfo"])
def test_set_level_refuses_unknown_names(given):
    c = ZORVLogConfig()
    c.set_level("error")
    with pytest.raises(ValueError) as e:
        c.set_level(given)
    assert str(e.value) == "Invalid log level: " + given
    assert c.get_level() == "error"


@pytest.mark.parametrize("rate, stored", [(0.1, 0.10000000149011612), (0, 0.0), (1, 1.0), (0.0, 0.0), (1.0, 1.0), (1 + 1e-12, 1.0), (True, 1.0)])
def test_set_sampling_default(rate, stored):
    c = ZORVLogConfig()
    c.set_sampling_default(rate)
    assert c.get_sampling_default() == stored


@pytest.mark.parametrize("rate", [1.5, -0.1, math.nan, -math.nan, math.inf, -math.inf, 1e300, 2])
def test_set_sampling_default_refuses_out_of_range_and_nan(rate):
    c = ZORVLogConfig()
    c.set_sampling_default(0.25)
    with pytest.raises(ValueError) as e:
        c.set_sampling_default(rate)
    assert str(e.value) == SAMPLING_ERROR
    assert c.get_sampling_default() == 0.25


def test_setters_store_values_unchanged():
    c = ZORVLogConfig()
    for setter, getter, value in [
        ("set_file_name", "get_file_name", ""),
        ("set_file_name", "get_file_name", " spaced/name.log "),
        ("set_rotate_when", "get_rotate_when", "DAILY "),
        ("set_max_bytes", "get_max_bytes", 0),
        ("set_max_bytes", "get_max_bytes", 2**64 - 1),
        ("set_json_format", "get_json_format", True),
        ("set_file_enabled", "get_file_enabled", False),
        ("set_console_enabled", "get_console_enabled", False),
    ]:
        assert getattr(c, setter)(value) is None
        assert getattr(c, getter)() == value


def test_setter_argument_types():
    c = ZORVLogConfig()
    for call, exc, name in [
        (lambda: c.set_max_bytes(-1), OverflowError, None),
        (lambda: c.set_max_bytes(2**64), OverflowError, None),
        (lambda: c.set_json_format(1), TypeError, "json_format"),
        (lambda: c.set_file_enabled(None), TypeError, "enabled"),
        (lambda: c.set_file_name(b"x"), TypeError, "file_name"),
        (lambda: c.set_level(3), TypeError, "level"),
        (lambda: c.set_sampling_default("0.5"), TypeError, "sampling_default"),
        (lambda: c.set_max_bytes(1.0), TypeError, "max_bytes"),
    ]:
        with pytest.raises(exc) as e:
            call()
        if name:
            assert f"'{name}'" in str(e.value)
    assert c.get_max_bytes() == 10485760


def test_log_config_has_no_properties_or_class_attributes():
    public = {n for n in vars(ZORVLogConfig) if not n.startswith("_")}
    assert all(n.startswith(("get_", "set_")) for n in public) and len(public) == 16


def test_log_level_values():
    assert [int(v) for v in (ZORVLogLevel.Debug, ZORVLogLevel.Info, ZORVLogLevel.Warn, ZORVLogLevel.Error)] == [0, 1, 2, 3]
    assert repr(ZORVLogLevel.Info) == "ZORVLogLevel.Info"
    assert repr(ZORVLogLevel.Error) == "ZORVLogLevel.Error"
    assert ZORVLogLevel.Info == ZORVLogLevel.Info
    assert ZORVLogLevel.Info != ZORVLogLevel.Warn
    assert ZORVLogLevel.Warn is ZORVLogLevel.Warn
    with pytest.raises(TypeError):
        ZORVLogLevel.Info < ZORVLogLevel.Warn
    with pytest.raises(TypeError, match="cannot create 'zorv.ZORVLogLevel' instances"):
        ZORVLogLevel()


def test_registration_positions():
    names = zorv.__all__
    i = names.index("ZORVLogger")
    assert names[i : i + 4] == ["ZORVLogger", "ZORVLogConfig", "ZORVLogLevel", "ZORVFileSystem"]


def test_logger_arguments(tmp_path):
    fs = ZORVFileSystem(str(tmp_path))
    with pytest.raises(TypeError, match="'config'"):
        ZORVLogger(None, fs)
    with pytest.raises(TypeError, match="'fs'"):
        ZORVLogger(ZORVLogConfig(), str(tmp_path))
    logger = ZORVLogger(ZORVLogConfig(), fs)
    assert [n for n in dir(logger) if not n.startswith("_")] == []


def test_logger_creates_nothing_until_it_writes(tmp_path):
    logger = ZORVLogger(ZORVLogConfig(), ZORVFileSystem(str(tmp_path)))
    del logger
    assert os.listdir(tmp_path) == []


def test_thousand_loggers_leave_the_thread_count_unchanged(tmp_path, settled_threads):
    gc.collect()
    before = threads()
    config, fs = ZORVLogConfig(), ZORVFileSystem(str(tmp_path))
    for _ in range(1000):
        logger = ZORVLogger(config, fs)
        del logger
    assert settled_threads(before) == before
    # A logger's thread starts with its first entry: these have none yet.
    alive = [ZORVLogger(config, fs) for _ in range(3)]
    assert threads() == before
    del alive
    assert settled_threads(before) == before


def test_interpreter_exits_with_loggers_alive(tmp_path):
    script = textwrap.dedent(
        f"""
        import zorv
        fs = zorv.ZORVFileSystem({str(tmp_path)!r})
        keep = zorv.ZORVLogger(zorv.ZORVLogConfig(), fs)
        cycle = [zorv.ZORVLogger(zorv.ZORVLogConfig(), fs)]
        cycle.append(cycle)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], env=env, timeout=30, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""


def _under_asan():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# GCC 12's ASan takes none of its own locks around fork: a child forked while
# another thread of the parent is inside the ASan allocator waits forever for
# its lock. Both cases have such a thread: the busy application's, and the
# logger's own writer, which may still be starting (its first allocations)
# when the parent forks.
@pytest.mark.skipif(_under_asan(), reason="GCC 12's ASan does not lock its allocator around fork: the child can "
                                          "wait forever on a lock another thread of the parent held")
@pytest.mark.parametrize("other_thread", [False, True], ids=["one thread", "with a logging thread"])
def test_forked_child_runs_an_application_and_exits(tmp_path, other_thread):
    # The parent has logged (its lines still queued, its flush thread and
    # perhaps another application's thread running) when it forks; the child
    # runs an application of its own and exits normally.
    script = textwrap.dedent(
        f"""
        import os, sys, threading, zorv
        os.chdir({str(tmp_path)!r})

        def app(name):
            b = zorv.ZORVAppBuilder()
            b.with_module(zorv.ZORVPythonServiceModule(name))
            return b.build()

        keep = app("parent")
        keep.run()
        stop = threading.Event()
        if {other_thread!r}:
            def busy():
                while not stop.is_set():
                    app("busy").run()
            t = threading.Thread(target=busy)
            t.start()
        pid = os.fork()
        if pid == 0:
            app("child").run()
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        stop.set()
        if {other_thread!r}:
            t.join()
        print(os.waitstatus_to_exitcode(status))
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if "ASAN_OPTIONS" in env:
        # A forked child still holds what the parent's other threads
        # allocated; leak checks at its exit would only report those.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    done = subprocess.run([sys.executable, "-c", script], env=env, timeout=60, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0"], done.stderr
    text = (tmp_path / ".zov" / "logs" / "zov.log").read_text()
    parent, child = text.count("module=parent "), text.count("module=child ")
    # The child's lines are on disk, and what the parent had queued is
    # written once (by the parent), not again by the child.
    assert child > 0
    assert parent == child
    # Every run of a one-module application logs as many lines for its
    # module: a run caught half-way by the fork is not written twice.
    assert text.count("module=busy ") % parent == 0


def test_entries_still_unwritten_at_exit_are_reported_once_on_stderr(tmp_path):
    # The disk stays full (here: a file size limit of one byte, SIGXFSZ
    # ignored) from the first log line until the process ends: the file keeps
    # no half line, and the process says on standard error how many entries
    # it lost and where they were going, once.
    def run(limited):
        root = tmp_path / ("limited" if limited else "free")
        root.mkdir()
        script = textwrap.dedent(
            f"""
            import os, resource, signal, zorv
            os.chdir({str(root)!r})
            b = zorv.ZORVAppBuilder()
            b.with_module(zorv.ZORVPythonServiceModule("m"))
            app = b.build()
            if {limited!r}:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (1, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
            app.run()
            """
        )
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), ZORV_ANALYTICS__ENABLED="false")
        done = subprocess.run([sys.executable, "-c", script], env=env, timeout=60, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        log = root / ".zov" / "logs" / "zov.log"
        return log, log.read_text(), done.stderr

    _, written, said = run(limited=False)
    assert said == ""
    lines = written.count("\n")
    assert lines > 0
    log, written, said = run(limited=True)
    assert written == ""
    assert said == f"zorv: {lines} log entries could not be written to {log} (File too large)\n"


def test_log_file_piped_into_a_reader_that_leaves(tmp_path):
    # The log file is standard output, piped into a reader that takes one
    # line and leaves (`| head -1`). The program then logs several times
    # what the pipe holds: it still exits at once, and the entries the pipe
    # did not take are counted lost and reported on standard error.
    runs = 40  # about 4 KiB of lines each
    script = textwrap.dedent(
        f"""
        import os, sys, zorv
        os.chdir({str(tmp_path)!r})

        def run():
            b = zorv.ZORVAppBuilder()
            b.with_module(zorv.ZORVPythonServiceModule("m"))
            b.build().run()

        run()
        sys.stdin.readline()  # the reader has gone
        for _ in range({runs}):
            run()
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), ZORV_ANALYTICS__ENABLED="false",
               ZORV_LOG__FILE_NAME="/dev/stdout")
    with open(tmp_path / "stderr", "wb") as err:
        child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=err, env=env)
    try:
        # The first lines come with the logger's first flush.
        ready, _, _ = select.select([child.stdout], [], [], 60)
        assert ready, "no line within 60 s"
        first = child.stdout.readline()
        child.stdout.close()
        child.stdin.write(b"go\n")
        child.stdin.close()
        try:
            status = child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("the program did not exit within 30 s of its reader leaving")
    finally:
        child.kill()
        child.wait()
    assert b"[INFO] ZORV.Lifecycle" in first
    said = (tmp_path / "stderr").read_text()
    assert status == 0, said
    # Each run's logger ends with the run and tells of its own losses, once.
    told = [re.fullmatch(r"zorv: (\d+) log entries could not be written to /dev/stdout \(Broken pipe\)", line)
            for line in said.splitlines()]
    assert len(told) == runs and all(told), said
    assert len({m.group(1) for m in told}) == 1 and int(told[0].group(1)) > 0, said


@pytest.mark.parametrize("stdout", ["a file", "a terminal", "/dev/null"])
def test_log_file_on_standard_output_takes_every_line(tmp_path, stdout):
    # Standard output as the log file, redirected to a file, on a terminal or
    # thrown away: every line goes there, nothing is reported lost.
    script = textwrap.dedent(
        f"""
        import os, zorv
        os.chdir({str(tmp_path)!r})
        b = zorv.ZORVAppBuilder()
        b.with_module(zorv.ZORVPythonServiceModule("m"))
        b.build().run()
        """
    )

    def run(log_file, out):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), ZORV_ANALYTICS__ENABLED="false",
                   ZORV_LOG__FILE_NAME=log_file)
        return subprocess.Popen([sys.executable, "-c", script], stdout=out, stderr=subprocess.PIPE, env=env)

    def finish(child):
        _, said = child.communicate(timeout=60)
        assert child.returncode == 0 and said == b"", said

    finish(run("reference.log", subprocess.DEVNULL))
    expected = (tmp_path / ".zov" / "logs" / "reference.log").read_text().count("\n")
    assert expected > 0
    if stdout == "a file":
        with open(tmp_path / "out", "wb") as out:
            finish(run("/dev/stdout", out))
        got = (tmp_path / "out").read_bytes()
    elif stdout == "a terminal":
        master, slave = os.openpty()
        try:
            child = run("/dev/stdout", slave)
            os.close(slave)
            slave = -1
            got = b""
            # Read until the child has gone (EIO on Linux once no slave is open).
            while readable := select.select([master], [], [], 60)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                got += chunk
            assert readable, "the terminal stayed silent for 60 s"
            finish(child)
        finally:
            os.close(master)
            if slave >= 0:
                os.close(slave)
    else:
        finish(run("/dev/stdout", subprocess.DEVNULL))
        return
    lines = got.replace(b"\r\n", b"\n").decode().splitlines()
    assert len(lines) == expected and all(" [INFO] ZORV.Lifecycle " in line for line in lines), got[-300:]


def _runs_script(root, runs):
    # `runs` runs of a one-module application, each with a logger of its own;
    # prints how long each took, in seconds.
    return textwrap.dedent(
        f"""
        import os, time, zorv
        os.chdir({str(root)!r})
        for _ in range({runs}):
            b = zorv.ZORVAppBuilder()
            b.with_module(zorv.ZORVPythonServiceModule("m"))
            app = b.build()
            start = time.monotonic()
            app.run()
            print(time.monotonic() - start, flush=True)
            del app
        """
    )


def _app_env(**log):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), ZORV_ANALYTICS__ENABLED="false")
    env.update({"ZORV_LOG__" + k.upper(): str(v) for k, v in log.items()})
    return env


def _lines_of_one_run(root):
    done = subprocess.run([sys.executable, "-c", _runs_script(root, 1)], env=_app_env(file_name="reference.log"),
                          timeout=60, capture_output=True, text=True)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    lines = (root / ".zov" / "logs" / "reference.log").read_text().count("\n")
    assert lines > 0
    return lines


@pytest.mark.parametrize("behind", ["standard output, a file", "a file in another directory"])
def test_a_log_path_that_is_a_link_is_written_through_and_never_rotated(tmp_path, behind):
    # The log path is a link (as /dev/stdout is, to /proc/self/fd/1), and
    # what it leads to passes the rotation size: the link stays where it
    # is, nothing is moved or made beside it or its target, and every line
    # of every run arrives behind it.
    runs = 4
    expected = runs * _lines_of_one_run(tmp_path)
    links, elsewhere = tmp_path / "links", tmp_path / "elsewhere"
    links.mkdir()
    elsewhere.mkdir()
    target = "/proc/self/fd/1" if behind.startswith("standard output") else str(elsewhere / "app.log")
    link = links / "app.log"
    os.symlink(target, link)
    # Appended to, as by `>>`: the durations the script prints go through
    # another open file description, which `>` would make overwrite lines.
    with open(tmp_path / "out", "ab") as out:
        done = subprocess.run([sys.executable, "-c", _runs_script(tmp_path, runs)], stdout=out, stderr=subprocess.PIPE,
                              env=_app_env(file_name=link, max_bytes=2000), timeout=60)
    assert done.returncode == 0 and done.stderr == b"", done.stderr
    assert os.readlink(link) == target
    assert os.listdir(links) == ["app.log"]
    assert os.listdir(elsewhere) == ([] if target.startswith("/proc") else ["app.log"])
    text = (tmp_path / "out").read_text() if target.startswith("/proc") else open(target).read()
    lines = [line for line in text.splitlines() if " [INFO] ZORV." in line]
    assert len(lines) == expected, text[-300:]


def test_a_fifo_read_to_its_end_gets_every_run_of_an_application(tmp_path):
    # The log file is a FIFO that another program reads line by line until
    # the end of the file, as `for line in open(fifo)` does. One application
    # runs three times, and the reader has taken each run's lines before the
    # next run begins: the FIFO stays open for the application's logger, so
    # the reader gets every line of every run and ends when the program does.
    fifo, out = tmp_path / "log.fifo", tmp_path / "read.log"
    script = textwrap.dedent(
        f"""
        import os, sys, time, zorv
        os.chdir({str(tmp_path)!r})
        log = sys.argv[1]
        b = zorv.ZORVAppBuilder()
        b.with_module(zorv.ZORVPythonServiceModule("m"))
        app = b.build()
        for n in sys.argv[2:] or [None] * 3:
            app.run()
            if n is None:  # a regular file: how many lines so far
                print(open(log).read().count("\\n"), flush=True)
                continue
            deadline = time.monotonic() + 30
            while open({str(out)!r}).read().count("\\n") < int(n):
                if time.monotonic() > deadline:
                    sys.exit(f"the reader did not take {{n}} lines within 30 s")
                time.sleep(0.01)
        """
    )
    reference = tmp_path / ".zov" / "logs" / "reference.log"
    done = subprocess.run([sys.executable, "-c", script, str(reference)], env=_app_env(file_name=reference.name),
                          timeout=60, capture_output=True, text=True)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    after_each_run = done.stdout.split()
    assert len(after_each_run) == 3 and int(after_each_run[0]) > 0
    os.mkfifo(fifo)
    out.touch()
    # A reader before any writer, without waiting for one in open; then
    # blocking reads until the end of the file.
    reader_script = textwrap.dedent(
        """
        import os, select, sys
        fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
        print("ready", flush=True)
        select.select([fd], [], [], 60)
        os.set_blocking(fd, True)
        with open(fd) as lines, open(sys.argv[2], "w", buffering=1) as out:
            for line in lines:
                out.write(line)
        """
    )
    reader = subprocess.Popen([sys.executable, "-c", reader_script, str(fifo), str(out)], stdout=subprocess.PIPE)
    try:
        ready, _, _ = select.select([reader.stdout], [], [], 30)
        assert ready and reader.stdout.readline() == b"ready\n", "the reader did not open the FIFO within 30 s"
        done = subprocess.run([sys.executable, "-c", script, str(fifo), *after_each_run],
                              env=_app_env(file_name=fifo), timeout=120, capture_output=True, text=True)
        assert done.returncode == 0 and done.stderr == "", done.stderr
        try:
            reader.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("the reader saw no end of the file within 30 s of the program's end")
    finally:
        reader.kill()
        reader.wait()
    lines = out.read_text().splitlines()
    assert len(lines) == int(after_each_run[-1]) and all(" [INFO] ZORV." in line for line in lines), lines[-3:]


@pytest.mark.parametrize("stuck", ["a FIFO nobody reads", "a lock nobody releases"])
def test_a_stuck_log_file_holds_up_one_run_for_the_end_wait_and_later_runs_not_at_all(tmp_path, stuck):
    # The log file is a FIFO whose reader keeps it open and full and never
    # reads, or a file whose lock another process keeps. The first run's end
    # waits for it at most the end wait (2 s); the later runs of the process,
    # each with a logger of its own, know it stuck and do not wait again. The
    # FIFO's entries are counted lost, each run's at its end; the locked
    # file gets every line, without the lock.
    runs = 3
    expected = _lines_of_one_run(tmp_path)
    log = tmp_path / "stuck.log"
    holder = None
    if stuck.startswith("a FIFO"):
        reader = paused_fifo(log)
    else:
        log.touch()
        holder = subprocess.Popen(
            [sys.executable, "-c",
             f"import fcntl, sys\nf = open({str(log)!r}, 'rb')\nfcntl.flock(f, fcntl.LOCK_EX)\nprint('held', flush=True)\n"
             "sys.stdin.read()"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready, _, _ = select.select([holder.stdout], [], [], 30)
        assert ready and holder.stdout.readline() == b"held\n", "the holder did not take the lock within 30 s"
    try:
        done = subprocess.run([sys.executable, "-c", _runs_script(tmp_path, runs)], env=_app_env(file_name=log),
                              timeout=120, capture_output=True, text=True)
    finally:
        if holder:
            holder.stdin.close()
            holder.wait(timeout=30)
        else:
            os.close(reader)
    assert done.returncode == 0, done.stderr
    took = [float(t) for t in done.stdout.split()]
    assert len(took) == runs
    assert took[0] < 2 + 3, f"the first run took {took[0]:.1f} s"
    assert all(t < 1 for t in took[1:]), f"later runs took {took[1:]} s"
    if holder:
        assert done.stderr == ""
        assert log.read_text().count("\n") == runs * expected
    else:
        told = re.findall(rf"zorv: (\d+) log entries could not be written to {re.escape(str(log))} "
                          r"\(Resource temporarily unavailable\)\n", done.stderr)
        assert [int(n) for n in told] == [expected] * runs, done.stderr


_APP = """
import os, sys, threading, time, zorv
os.chdir({root!r})
def app():
    b = zorv.ZORVAppBuilder()
    b.with_module(zorv.ZORVPythonServiceModule("m"))
    return b.build()
"""


def test_a_run_waiting_for_its_log_file_lets_other_threads_run(tmp_path):
    # The log file is a FIFO whose reader has paused: the run's flush waits
    # for it (the end wait). Meanwhile another Python thread keeps running.
    reader = paused_fifo(tmp_path / "log.fifo")
    script = _APP.format(root=str(tmp_path)) + textwrap.dedent(
        """
        ticks, stop = 0, threading.Event()
        def tick():
            global ticks
            while not stop.wait(0.01):
                ticks += 1
        ticker = threading.Thread(target=tick)
        ticker.start()
        a = app()
        before, start = ticks, time.monotonic()
        a.run()
        print(time.monotonic() - start, ticks - before)
        stop.set()
        ticker.join()
        """
    )
    try:
        done = subprocess.run([sys.executable, "-c", script], env=_app_env(file_name=tmp_path / "log.fifo"),
                              timeout=60, capture_output=True, text=True)
    finally:
        os.close(reader)
    assert done.returncode == 0, done.stderr
    took, ticks = done.stdout.split()
    assert float(took) > 1.5, "the run did not wait for the paused reader"
    assert int(ticks) >= 20, f"the other thread ran {ticks} times in {float(took):.1f} s"


_SLOW_READER = textwrap.dedent(
    """
    import os, sys, time
    fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
    print("ready", flush=True)
    while True:
        try:
            os.read(fd, 1)
        except BlockingIOError:
            pass
        time.sleep(0.05)
    """
)


@pytest.mark.parametrize("where", ["the run's flush", "the end at exit"])
def test_ctrl_c_ends_a_wait_for_a_slow_reader(tmp_path, where):
    # The FIFO is full and its reader takes a byte every 50 ms: live, so the
    # logger waits for it, until Ctrl-C. In the run's flush it raises
    # KeyboardInterrupt and keeps what is owed; the end at the interpreter's
    # exit (which, once Ctrl-C came, no longer waits past its bound) loses
    # what is left and says so. In the second case the program ends while
    # another thread runs the application; Ctrl-C comes again until the
    # program has ended. The run is at its end once the analytics summary is
    # written (the module's last work).
    fifo = tmp_path / "log.fifo"
    summary = tmp_path / ".zov" / "observability" / "lifecycle_analytics.json"
    held = paused_fifo(fifo)
    if where == "the run's flush":
        body = """
            try:
                app().run()
            except KeyboardInterrupt:
                print("interrupted", time.monotonic(), flush=True)
            """
    else:
        body = f"""
            threading.Thread(target=lambda: app().run(), daemon=True).start()
            while not os.path.exists({str(summary)!r}):
                time.sleep(0.01)
            """
    # Ctrl-C raises KeyboardInterrupt in the program whatever this run began
    # with (a background job of a non-interactive shell starts with it ignored).
    script = (_APP.format(root=str(tmp_path)) + "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
              + textwrap.dedent(body))
    reader = subprocess.Popen([sys.executable, "-c", _SLOW_READER, str(fifo)], stdout=subprocess.PIPE)
    child = None
    try:
        ready, _, _ = select.select([reader.stdout], [], [], 30)
        assert ready and reader.stdout.readline() == b"ready\n", "the reader did not open the FIFO within 30 s"
        child = subprocess.Popen([sys.executable, "-c", script], env=dict(_app_env(file_name=fifo),
                                 ZORV_ANALYTICS__ENABLED="true"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        deadline = time.monotonic() + 30
        while not summary.exists():
            assert time.monotonic() < deadline, "the run did not end its lifecycle within 30 s"
            time.sleep(0.01)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        while where == "the end at exit" and child.poll() is None and time.monotonic() < deadline:
            try:
                child.wait(timeout=0.2)
            except subprocess.TimeoutExpired:
                child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("the program did not end within 30 s of Ctrl-C")
    finally:
        os.close(held)
        for p in (child, reader):
            if p:
                p.kill()
                p.wait()
    if where == "the run's flush":
        assert child.returncode == 0, err
        word, at = out.split()
        assert word == "interrupted" and float(at) - sent < 5, out
    else:
        assert "KeyboardInterrupt" in err
    told = re.findall(rf"zorv: (\d+) log entries could not be written to {re.escape(str(fifo))} "
                      r"\(Interrupted system call\)\n", err)
    assert len(told) == 1 and int(told[0]) > 0, err


@pytest.mark.skipif(_under_asan(), reason="GCC 12's ASan does not lock its allocator around fork: the child can "
                                          "wait forever on a lock another thread of the parent held")
@pytest.mark.parametrize("end", ["at exit", "by the last handle"])
def test_a_logger_ends_while_daemon_threads_fork(tmp_path, end):
    # The log file is a FIFO whose reader has paused. Three daemon threads
    # fork over and over (their children leave at once) while the logger
    # ends: at the interpreter's exit, or when the application goes. The
    # program ends all the same, in four runs at once.
    reader = paused_fifo(tmp_path / "log.fifo")
    script = _APP.format(root=str(tmp_path)) + FORKER_SCRIPT + textwrap.dedent(
        f"""
        a = app()
        a.run()
        for _ in range(3):
            threading.Thread(target=forker, daemon=True).start()
        if {end == "by the last handle"!r}:
            del a
            print("ended", flush=True)
        """
    )
    env = _app_env(file_name=tmp_path / "log.fifo")
    runs = [subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True) for _ in range(4)]
    try:
        hung = 0
        for p in runs:
            try:
                p.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                hung += 1
    finally:
        os.close(reader)
        for p in runs:
            p.kill()
            p.wait()
    assert hung == 0, f"{hung} of 4 runs did not end within 60 s"
    assert all(p.returncode == 0 for p in runs), [p.stderr.read() if p.stderr else "" for p in runs]


def test_standard_output_that_is_a_socket_takes_every_line(tmp_path):
    # Standard output is a socket (a service manager's journal, a
    # supervisor's socketpair), which Linux does not open by its path: the
    # logger writes through a duplicate of it, whose flags it leaves as they
    # are: standard output stays blocking.
    expected = 2 * _lines_of_one_run(tmp_path)
    script = _APP.format(root=str(tmp_path)) + textwrap.dedent(
        """
        app().run()
        app().run()
        print("blocking", os.get_blocking(1), flush=True)
        """
    )
    ours, theirs = socket.socketpair()
    with ours:
        with theirs:
            child = subprocess.Popen([sys.executable, "-c", script], env=_app_env(file_name="/dev/stdout"),
                                     stdout=theirs.fileno(), stderr=subprocess.PIPE)
        ours.settimeout(60)
        text = b""
        while chunk := ours.recv(65536):
            text += chunk
    _, err = child.communicate(timeout=60)
    assert child.returncode == 0 and err == b"", err
    lines = text.decode().splitlines()
    assert lines[-1] == "blocking True"
    assert len([line for line in lines if " [INFO] ZORV." in line]) == expected, text[-300:]
