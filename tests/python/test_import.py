"""What importing zorv does outside the interpreter: it looks up no name and
sends nothing on the network (where the hosts file lacks a name, a lookup
would wait on the name server with the import lock held)."""
import os
import subprocess
import sys


def test_import_makes_no_network_call(tmp_path):
    trace = tmp_path / "trace"
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"  # the leak checker cannot run under ptrace
    # Every socket call of the process and its threads; a name lookup makes
    # some (nscd's socket, the name server's) even when the hosts file answers.
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=%network", "-o", str(trace),
                    sys.executable, "-c", "import zorv"], env=env, check=True, timeout=120)
    assert trace.read_text().splitlines() == []
