import os
import pathlib

import pytest


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A scratch working directory with no ZORV_ variables leaking in."""
    for key in list(os.environ):
        if key.startswith("ZORV_"):
            monkeypatch.delenv(key)
    monkeypatch.chdir(tmp_path)
    return pathlib.Path(tmp_path)
