"""mypy's stubtest finds no difference between the installed stubs and the module."""
import os
import pathlib
import subprocess
import sys

import pytest

import zorv

ALLOWLIST = pathlib.Path(__file__).with_name("stubtest_allowlist.txt")

# A sanitizer build is loaded from its build tree and carries no stubs.
pytestmark = pytest.mark.skipif(bool(os.environ.get("ZORV_TEST_NO_STUBS")),
                                reason="this build of the module carries no stubs")

# The submodules' stubs checked against the submodules themselves: stubtest
# imports a module by name, and these are attributes of zorv only.
SUBMODULES_AS_IMPORTED = """
import sys, types, zorv
from mypy import stubtest
sys.modules["zorv._submodules"] = types.ModuleType("zorv._submodules")
for name in zorv.__all__:
    if isinstance(getattr(zorv, name), types.ModuleType):
        sys.modules["zorv._submodules." + name] = getattr(zorv, name)
sys.argv = ["stubtest", "zorv", *sys.argv[1:]]
sys.exit(stubtest.main())
"""


def stubtest(tmp_path, *command):
    # run outside the checkout, so that no configuration file of it applies
    r = subprocess.run([sys.executable, *command, "--allowlist", str(ALLOWLIST)], cwd=tmp_path,
                       capture_output=True, text=True, timeout=600)
    return r.returncode, r.stdout + r.stderr


def test_stubtest_passes(tmp_path):
    code, out = stubtest(tmp_path, "-m", "mypy.stubtest", "zorv")
    assert code == 0, out


def test_stubtest_passes_on_the_submodules(tmp_path):
    code, out = stubtest(tmp_path, "-c", SUBMODULES_AS_IMPORTED, "--ignore-unused-allowlist")
    assert code == 0, out
    # zorv, the stub-only package and each submodule's stub
    submodules = [n for n in zorv.__all__ if not isinstance(getattr(zorv, n), type)]
    assert f" {len(submodules) + 2} modules" in out, out


def test_allowlist_gives_a_reason_for_each_entry():
    lines = ALLOWLIST.read_text().splitlines()
    entries = [i for i, line in enumerate(lines) if line.strip() and not line.startswith("#")]
    assert entries
    for i in entries:
        assert lines[i - 1].startswith("# "), lines[i]
