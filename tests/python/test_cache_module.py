"""ZORVCacheModule: builds the configured cache backend, falling back to the
in-process one."""
import os
import socket
import subprocess
import tempfile
import time

import pytest

import zorv


STATUS = "Cache manager initialized with backend: "


@pytest.fixture(scope="module")
def redis_url():
    url = os.environ.get("ZORV_TEST_REDIS_URL")
    if url:
        yield url
        return
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with tempfile.TemporaryDirectory() as workdir:
        server = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--save", "", "--appendonly", "no",
             "--dir", workdir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                    break
                except OSError:
                    time.sleep(0.025)
            yield f"redis://127.0.0.1:{port}"
        finally:
            server.terminate()
            try:
                server.wait(30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(30)


def config(backend, url=None):
    c = zorv.ZORVCacheConfig()
    c.backend_type = getattr(zorv.ZORVCacheBackendType, backend)
    if url is not None:
        c.redis_url = url
    return c


@pytest.mark.parametrize("backend,url", [
    ("Memory", None),
    ("Redis", "not a url"),        # falls back at once
    ("Hybrid", "rediss://h:1"),    # no TLS in the client: falls back at once
])
def test_builds_or_falls_back_and_reports_the_configured_type(backend, url):
    module = zorv.ZORVCacheModule(config(backend, url))
    assert module.get_cache_manager_status() == STATUS + backend


@pytest.mark.parametrize("backend", ["Redis", "Hybrid"])
def test_reachable_server(redis_url, backend):
    module = zorv.ZORVCacheModule(config=config(backend, redis_url))
    assert module.get_cache_manager_status() == STATUS + backend


def test_config_is_a_copy_both_ways():
    given = config("Redis", "not a url")
    module = zorv.ZORVCacheModule(given)
    given.backend_type = zorv.ZORVCacheBackendType.Hybrid
    read = module.config
    assert int(read.backend_type) == 1 and read.redis_url == "not a url"
    read.backend_type = zorv.ZORVCacheBackendType.Memory
    assert module.get_cache_manager_status() == STATUS + "Redis"
    module.config = read
    assert module.get_cache_manager_status() == STATUS + "Memory"
    assert module.config is not module.config


def test_argument_and_property_errors():
    with pytest.raises(TypeError):
        zorv.ZORVCacheModule()
    with pytest.raises(TypeError, match="config"):
        zorv.ZORVCacheModule(1)
    module = zorv.ZORVCacheModule(zorv.ZORVCacheConfig())
    with pytest.raises(TypeError, match="config"):
        module.config = 1
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del module.config
