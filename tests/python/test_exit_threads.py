"""A daemon thread busy in a zorv call while the interpreter exits.

Calls that release the interpreter lock take it back when they return; at
exit CPython ends a thread that does so, and the process must still exit 0.
The same holds for Python code a zorv call runs (an argument's __index__).
"""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

# Each case: setup code, then `call` (run in a loop by a daemon thread).
CASES = {
    "file system": """
        fs = zorv.ZORVFileSystem(root)
        path = root + "/f.txt"
        fs.atomic_write_text(path, "x" * 1000)
        call = lambda: (fs.exists(path), fs.read_text(path))
    """,
    "device discovery": """
        call = zorv.ZORVDeviceController().discover_devices
    """,
    "jwt validation": """
        module = auth_module()
        token = "a" * 3000
        call = lambda: module.validate_jwt_token(token)
    """,
    "jwt issue": """
        module = auth_module()
        roles = ["r" * 100] * 100
        call = lambda: module.generate_test_token("subject", roles, [])
    """,
    "queue module": """
        call = zorv.ZORVQueueModule
    """,
    "cache module": """
        config = zorv.ZORVCacheConfig()
        call = lambda: zorv.ZORVCacheModule(config)
    """,
    "endpoint table": """
        call = zorv.ZORVModuleEndpoint("billing").list_methods
    """,
    "logger release": """
        fs = zorv.ZORVFileSystem(root)
        config = zorv.ZORVLogConfig()
        call = lambda: zorv.ZORVLogger(config, fs)  # the last handle waits for its thread
    """,
    "python code inside a call": """
        class Slow:
            def __index__(self):
                total = 0
                for i in range(20000):
                    total += i
                return 60
        call = lambda: zorv.ZORVJWTManager("s" * 40, Slow())
    """,
}

CHILD = """
import sys, threading, zorv
root = sys.argv[1]

def auth_module():
    sys.path.append(sys.argv[2])
    import zorv_testing
    return zorv.ZORVAuthModule(zorv_testing.make_auth_record("config", dict(
        jwt_secret="s" * 40, oauth_providers=[], jwt_expiry_secs=60, session_timeout_secs=1800,
        enabled=True, api_keys_enabled=False, session_auth_enabled=True)))

{setup}
ran = threading.Event()

def loop():
    while True:
        call()
        ran.set()

threading.Thread(target=loop, daemon=True).start()
if not ran.wait(60):
    sys.exit(3)
"""

RUNS = 12


def zorv_testing_dir():
    """Where the test-only module zorv_testing is: on the path, or in the build tree."""
    try:
        import zorv_testing
    except ImportError:
        return str(pathlib.Path(__file__).resolve().parents[2] / "build" / "py")
    return os.path.dirname(zorv_testing.__file__)


@pytest.mark.parametrize("case", list(CASES))
def test_interpreter_exits_cleanly_with_a_daemon_thread_in_a_call(case, tmp_path):
    script = CHILD.format(setup=textwrap.dedent(CASES[case]))
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_")}
    if "ASAN_OPTIONS" in env:
        # The daemon thread stops mid-call, holding what that call made;
        # leak checks at exit would only report those.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    children = []
    for i in range(RUNS):
        root = tmp_path / str(i)
        root.mkdir()
        children.append(subprocess.Popen([sys.executable, "-c", script, str(root), zorv_testing_dir()], env=env, cwd=root,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    failures = []
    for child in children:
        try:
            out, err = child.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate(timeout=30)
            failures.append(("timeout", err[-500:]))
            continue
        if child.returncode != 0:
            failures.append((child.returncode, err[-500:]))
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures[:3]}"
