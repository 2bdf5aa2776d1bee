"""Builds the records Python cannot create (a module configuration, an OAuth
provider) through the library's test seam, for tests and benchmarks."""
import ctypes

import zorv

_make = ctypes.PyDLL(zorv.__file__).zorv_testing_make_auth_record
_make.argtypes = [ctypes.c_char_p, ctypes.py_object]
_make.restype = ctypes.py_object

SECRET = "python-test-secret-0123456789-abcdef"


def auth_config(**fields):
    values = dict(jwt_secret=SECRET, oauth_providers=["google", "github"], jwt_expiry_secs=60,
                  session_timeout_secs=1800, enabled=True, api_keys_enabled=False, session_auth_enabled=True)
    values.update(fields)
    return _make(b"config", values)


def oauth_provider(**fields):
    values = dict(id="idp", name="Identity", client_id="client-1", client_secret="provider-secret-value",
                  auth_url="https://idp.example/authorize", token_url="https://idp.example/token",
                  user_info_url="https://idp.example/me", scopes=["read", "write"], enabled=True)
    values.update(fields)
    return _make(b"provider", values)
