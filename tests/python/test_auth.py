"""The authentication classes: JWT manager, auth module, OAuth manager,
permission and session managers, and their registration."""
import base64
import ctypes
import inspect
import json
import pathlib
import subprocess
import sys
import threading
import time

import jwt
import pytest

import zorv
from conftest import join_all
from zorv import (JWTRevocationList, ZORVAuthConfig, ZORVAuthModule, ZORVJWTManager, ZORVOAuthManager,
                  ZORVOAuthToken, ZORVOAuthUserInfo, ZORVPermission, ZORVPermissionManager, ZORVRole,
                  ZORVSessionManager)

# The module configuration and the OAuth provider have no Python constructor:
# the test-only module zorv_testing (built with the tests, never installed)
# builds them. It is found on the path (a sanitizer run) or in the build tree.
try:
    import zorv_testing
except ImportError:
    sys.path.append(str(pathlib.Path(__file__).resolve().parents[2] / "build" / "py"))
    import zorv_testing


def _make(kind, fields):
    return zorv_testing.make_auth_record(kind, fields)

SECRET = "python-test-secret-0123456789-abcdef"


def auth_config(**fields):
    values = dict(jwt_secret=SECRET, oauth_providers=["google", "github"], jwt_expiry_secs=60,
                  session_timeout_secs=1800, enabled=True, api_keys_enabled=False, session_auth_enabled=True)
    values.update(fields)
    return _make("config", values)


def oauth_provider(**fields):
    values = dict(id="idp", name="Identity", client_id="client-1", client_secret="provider-secret-value",
                  auth_url="https://idp.example/authorize", token_url="https://idp.example/token",
                  user_info_url="https://idp.example/me", scopes=["read", "write"], enabled=True)
    values.update(fields)
    return _make("provider", values)


def test_the_installed_module_carries_no_testing_hook():
    assert not hasattr(ctypes.PyDLL(zorv.__file__), "zorv_testing_make_auth_record")
    # nm comes with the compiler (binutils), which the build needs anyway
    symbols = subprocess.run(["nm", "-D", "--defined-only", zorv.__file__], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    assert "testing" not in symbols.lower()
    assert "zorv_testing" not in sys.modules or zorv_testing.__file__ != zorv.__file__


AUTH_TOP = ["ZORVAuthModule", "ZORVAuthConfig", "ZORVJWTManager", "ZORVSessionManager", "ZORVPermissionManager",
            "ZORVOAuthManager", "ZORVOAuthToken", "ZORVOAuthUserInfo", "ZORVPermission", "ZORVRole",
            "JWTRevocationList"]
NO_HTTP = "HTTP client is not enabled. Enable the 'http_client' feature to use OAuth functionality."
REDIRECT = "http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback"


def b64json(part):
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


@pytest.fixture
def module():
    return ZORVAuthModule(auth_config())


# --- registration ---------------------------------------------------------------

def test_registered_in_order_at_the_top_level_and_in_auth():
    names = zorv.__all__
    start = names.index("ZORVAuthModule")
    assert names[start:start + len(AUTH_TOP)] == AUTH_TOP
    assert names.index("ZORVCacheEvent") < start
    assert zorv.auth.__all__ == AUTH_TOP[:6]
    for name in AUTH_TOP[:6]:
        assert getattr(zorv.auth, name) is getattr(zorv, name)
    for name in AUTH_TOP[6:]:
        assert not hasattr(zorv.auth, name)
    assert not hasattr(zorv, "ZORVOAuthProvider")


@pytest.mark.parametrize("cls,doc", [
    (ZORVJWTManager, "Core JWT management structure."),
    (JWTRevocationList, "JWT token revocation list for managing invalidated tokens."),
    (ZORVOAuthManager, "OAuth manager for handling multiple identity providers."),
    (ZORVOAuthToken, "OAuth token response."),
    (ZORVOAuthUserInfo, "OAuth user information."),
    (ZORVPermissionManager, "Permission manager for handling permissions, roles, and user assignments."),
    (ZORVPermission, "Permission definition for fine-grained access control."),
    (ZORVRole, "Role definition for grouping permissions."),
    (ZORVSessionManager, "Session manager for handling user sessions."),
    (ZORVAuthModule, "Main authentication module for ZORV."),
    (ZORVAuthConfig, "Configuration for the authentication module."),
])
def test_documentation_texts(cls, doc):
    assert cls.__doc__.startswith(doc)


def test_text_signatures():
    assert ZORVJWTManager.__text_signature__ == "(secret, expiry_secs)"
    assert ZORVOAuthManager.__text_signature__ == "()"
    assert ZORVPermissionManager.__text_signature__ == "()"
    assert ZORVSessionManager.__text_signature__ == "(timeout_secs)"
    assert ZORVAuthModule.__text_signature__ == "(config)"
    methods = {
        ZORVPermissionManager: {"create_permission": "($self, _permission)", "create_role": "($self, _role)",
                                "assign_role_to_user": "($self, _user_id, _role_id)",
                                "has_permission": "($self, _user_id, _permission_id)"},
        ZORVSessionManager: {"get_timeout": "($self)",
                             "create_session": "($self, _user_id, _ip_address, _user_agent)",
                             "get_session": "($self, _session_id)"},
        ZORVAuthModule: {"validate_jwt_token": "($self, token)",
                         "generate_test_token": "($self, subject, roles, permissions)"},
        ZORVOAuthManager: {"register_provider": "($self, provider)", "get_provider": "($self, provider_id)",
                           "list_providers": "($self)", "enable_provider": "($self, provider_id)",
                           "disable_provider": "($self, provider_id)",
                           "get_auth_url": "($self, provider_id, state)",
                           "exchange_code_for_token": "($self, provider_id, code, redirect_uri)",
                           "refresh_token": "($self, provider_id, refresh_token)",
                           "get_user_info": "($self, provider_id, access_token)",
                           "revoke_token": "($self, provider_id, access_token)"},
    }
    for cls, sigs in methods.items():
        for name, sig in sigs.items():
            assert getattr(cls, name).__text_signature__ == sig, (cls, name)
    assert list(inspect.signature(ZORVAuthModule.generate_test_token).parameters) == [
        "self", "subject", "roles", "permissions"]


def test_classes_without_constructor():
    provider_cls = type(_registered_manager().list_providers()[0])
    for cls in [ZORVAuthConfig, ZORVOAuthToken, ZORVOAuthUserInfo, ZORVPermission, ZORVRole, JWTRevocationList,
                provider_cls]:
        with pytest.raises(TypeError, match=f"cannot create '{cls.__module__}.{cls.__name__}' instances"):
            cls()
    assert provider_cls.__name__ == "ZORVOAuthProvider"
    assert provider_cls.__doc__.startswith("OAuth provider configuration.")


# --- ZORVJWTManager ----------------------------------------------------------------

def test_jwt_manager_construction():
    m = ZORVJWTManager(SECRET, 3600)
    assert SECRET not in repr(m) and SECRET not in str(m)
    assert ZORVJWTManager(secret="s" * 40, expiry_secs=2**64 - 1) is not None
    assert [a for a in dir(m) if not a.startswith("__")] == []


@pytest.mark.parametrize("args,exc,match", [
    (("", 60), ValueError, "^Invalid input: JWT secret must not be empty$"),
    ((b"secret", 60), TypeError, "argument 'secret'"),
    ((None, 60), TypeError, "argument 'secret'"),
    ((SECRET, -1), OverflowError, None),
    ((SECRET, 2**64), OverflowError, None),
    ((SECRET, 1.5), TypeError, "argument 'expiry_secs'"),
    ((SECRET, "60"), TypeError, "argument 'expiry_secs'"),
    ((SECRET,), TypeError, "expiry_secs"),
])
def test_jwt_manager_refusals(args, exc, match):
    with pytest.raises(exc, match=match):
        ZORVJWTManager(*args)


# --- ZORVAuthModule ------------------------------------------------------------------

def test_module_properties(module):
    assert module.is_enabled is True
    assert module.is_api_keys_enabled is False
    assert module.is_session_auth_enabled is True
    assert module.jwt_expiry_secs == 60
    assert module.session_timeout_secs == 1800
    assert module.oauth_providers == ["google", "github"]
    assert isinstance(module.config, ZORVAuthConfig)
    for name in ["config", "is_enabled", "oauth_providers", "jwt_expiry_secs"]:
        with pytest.raises(AttributeError):
            setattr(module, name, None)
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(module, name)


def test_module_hands_out_copies(module):
    assert module.config is not module.config
    providers = module.oauth_providers
    providers.append("evil")
    assert module.oauth_providers == ["google", "github"]
    # A module built from a handed-out configuration has the same settings.
    again = ZORVAuthModule(config=module.config)
    assert (again.jwt_expiry_secs, again.session_timeout_secs, again.oauth_providers) == (60, 1800,
                                                                                       ["google", "github"])
    assert again.validate_jwt_token(module.generate_test_token("a", [], []))


def test_module_without_secret_is_refused():
    with pytest.raises(ValueError, match="^Invalid input: JWT secret must not be empty$"):
        ZORVAuthModule(auth_config(jwt_secret=""))


def test_module_argument_errors(module):
    with pytest.raises(TypeError, match="argument 'config'"):
        ZORVAuthModule({"jwt_secret": SECRET})
    with pytest.raises(TypeError, match="argument 'token'"):
        module.validate_jwt_token(b"abc")
    with pytest.raises(TypeError, match="argument 'subject'"):
        module.generate_test_token(1, [], [])
    with pytest.raises(TypeError, match="argument 'roles'"):
        module.generate_test_token("a", "admin", [])
    with pytest.raises(TypeError, match="argument 'permissions'"):
        module.generate_test_token("a", [], "read")
    with pytest.raises(TypeError, match="argument 'roles'"):
        module.generate_test_token("a", ["ok", 1], [])


def test_generated_token_carries_the_claims(module):
    before = int(time.time())
    token = module.generate_test_token("alice", ["admin", "user", "admin"], ("read:profile",))
    after = int(time.time())
    header, payload, _ = token.split(".")
    assert base64.urlsafe_b64decode(header + "=" * (-len(header) % 4)) == b'{"typ":"JWT","alg":"HS256"}'
    claims = b64json(payload)
    assert list(claims) == ["sub", "exp", "iat", "roles", "permissions"]
    assert claims["sub"] == "alice"
    assert claims["roles"] == ["admin", "user", "admin"]
    assert claims["permissions"] == ["read:profile"]
    assert before <= claims["iat"] <= after
    assert claims["exp"] - claims["iat"] == 60
    assert "=" not in token
    assert module.validate_jwt_token(token) is True


def test_empty_lists_are_empty_arrays(module):
    claims = b64json(module.generate_test_token("", [], []).split(".")[1])
    assert (claims["sub"], claims["roles"], claims["permissions"]) == ("", [], [])


def _flip(token, part, index):
    parts = token.split(".")
    s = parts[part]
    parts[part] = s[:index] + ("A" if s[index] != "A" else "B") + s[index + 1:]
    return ".".join(parts)


def test_validate_refuses_what_it_must(module):
    token = module.generate_test_token("alice", ["admin"], [])
    other = ZORVAuthModule(auth_config(jwt_secret="another-secret-0123456789-abcdefgh"))
    header, payload, sig = token.split(".")
    bad = [
        "", "abc", "a.b", "..", token + ".", "." + token,
        _flip(token, 1, 5), _flip(token, 2, 3), _flip(token, 0, 2),
        other.generate_test_token("alice", ["admin"], []),
        f"{header}.{payload}.{sig}=", f"{header}.{payload}.",
        jwt.encode({"sub": "alice", "exp": 2**40, "iat": 1, "roles": [], "permissions": []}, SECRET * 2,
                   algorithm="HS512"),
        jwt.encode({"sub": "alice", "exp": 2**40, "iat": 1, "roles": [], "permissions": []}, None,
                   algorithm="none"),
        "caf\u00e9.\U0001F600.x", "\x00." + token,
    ]
    for t in bad:
        assert module.validate_jwt_token(t) is False, t
    assert module.validate_jwt_token(token) is True
    # A str that has no UTF-8 form is refused when the argument is converted.
    with pytest.raises(UnicodeEncodeError):
        module.validate_jwt_token("\udcff")


# --- interoperability with PyJWT ----------------------------------------------------

def test_pyjwt_verifies_zorv_tokens(module):
    token = module.generate_test_token("bob", ["user"], ["read:profile", "update:profile"])
    claims = jwt.decode(token, SECRET, algorithms=["HS256"], options={"require": ["exp", "iat", "sub"]})
    assert claims["sub"] == "bob"
    assert claims["roles"] == ["user"]
    assert claims["permissions"] == ["read:profile", "update:profile"]
    assert claims["exp"] - claims["iat"] == 60
    assert jwt.get_unverified_header(token) == {"typ": "JWT", "alg": "HS256"}
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(token, SECRET + "x", algorithms=["HS256"])


@pytest.mark.parametrize("claims,ok", [
    ({"sub": "carol", "exp": None, "iat": None, "roles": ["a"], "permissions": ["b", "c"]}, True),
    ({"sub": "carol", "exp": None, "iat": None, "roles": [], "permissions": [], "nbf": 2**40, "aud": "x"}, True),
    ({"sub": "carol", "exp": -50, "iat": None, "roles": [], "permissions": []}, True),
    ({"sub": "carol", "exp": -70, "iat": None, "roles": [], "permissions": []}, False),
    ({"sub": "carol", "iat": None, "roles": [], "permissions": []}, False),
    ({"sub": "carol", "exp": None, "iat": None, "permissions": []}, False),
    ({"sub": "carol", "exp": None, "iat": None, "roles": "a", "permissions": []}, False),
])
def test_zorv_verifies_pyjwt_tokens(module, claims, ok):
    now = int(time.time())
    filled = dict(claims)
    if "exp" in filled:
        filled["exp"] = now + (600 if claims["exp"] is None else claims["exp"])
    filled["iat"] = now
    assert module.validate_jwt_token(jwt.encode(filled, SECRET, algorithm="HS256")) is ok


def test_tokens_from_many_threads(module):
    # Small tokens are made holding the interpreter lock, large ones without it.
    results = []
    large = [f"read:resource-{i}" for i in range(600)]

    def work(n):
        for i in range(200):
            sub = f"user-{n}-{i}"
            perms = large if i % 2 else []
            token = module.generate_test_token(sub, [str(n)], perms)
            claims = b64json(token.split(".")[1])
            results.append(module.validate_jwt_token(token) and claims["sub"] == sub
                           and claims["permissions"] == perms)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    join_all(threads)
    assert len(results) == 1600 and all(results)


def test_secret_shows_nowhere(module):
    config = module.config
    for obj in [module, config, ZORVJWTManager(SECRET, 1)]:
        assert SECRET not in repr(obj) and SECRET not in str(obj)
        assert all(SECRET not in repr(getattr(obj, a, "")) for a in dir(obj) if not a.startswith("__"))
    provider = _registered_manager().list_providers()[0]
    assert "provider-secret-value" not in repr(provider)


# --- ZORVOAuthManager ----------------------------------------------------------------

def _registered_manager(**fields):
    m = ZORVOAuthManager()
    assert m.register_provider(oauth_provider(**fields)) is True
    return m


def test_new_oauth_manager_is_empty():
    m = ZORVOAuthManager()
    assert m.list_providers() == []
    assert m.get_provider("idp") is None
    assert m.get_auth_url("idp", "s") is None
    assert m.enable_provider("idp") is False
    assert m.disable_provider("idp") is False
    assert m.list_providers() == []


@pytest.mark.parametrize("fields,state,query", [
    ({}, "xyz", f"client_id=client-1&redirect_uri={REDIRECT}&response_type=code&scope=read+write&state=xyz"),
    ({"scopes": []}, "xyz", f"client_id=client-1&redirect_uri={REDIRECT}&response_type=code&scope=&state=xyz"),
    ({}, "", f"client_id=client-1&redirect_uri={REDIRECT}&response_type=code&scope=read+write&state="),
    ({"client_id": "my app", "scopes": ["openid profile", "email"]}, "a b",
     f"client_id=my+app&redirect_uri={REDIRECT}&response_type=code&scope=openid+profile+email&state=a+b"),
    ({"client_id": "a&b=c", "scopes": ["https://x.example/r?s#t"]}, "~/+%",
     f"client_id=a%26b%3Dc&redirect_uri={REDIRECT}&response_type=code&scope=https%3A%2F%2Fx.example%2Fr%3Fs%23t"
     "&state=%7E%2F%2B%25"),
    ({"client_id": "\u00e9\u4e2d", "scopes": ["l\u00e9gume"]}, "\U0001F511",
     f"client_id=%C3%A9%E4%B8%AD&redirect_uri={REDIRECT}&response_type=code&scope=l%C3%A9gume"
     "&state=%F0%9F%94%91"),
    ({"client_id": "*-._"}, "AZaz09",
     f"client_id=*-._&redirect_uri={REDIRECT}&response_type=code&scope=read+write&state=AZaz09"),
])
def test_auth_url(fields, state, query):
    m = _registered_manager(**fields)
    assert m.get_auth_url("idp", state) == "https://idp.example/authorize?" + query
    assert m.get_auth_url(provider_id="idp", state=state) == m.get_auth_url("idp", state)


def test_disable_and_enable():
    m = _registered_manager()
    assert m.disable_provider("idp") is True
    assert m.get_auth_url("idp", "s") is None
    assert m.get_provider("idp") is not None
    assert len(m.list_providers()) == 1
    assert m.enable_provider("idp") is True
    assert m.get_auth_url("idp", "s").endswith("&state=s")
    assert m.enable_provider("other") is False
    assert len(m.list_providers()) == 1


def test_register_replaces_and_copies():
    m = _registered_manager(client_id="first")
    m.register_provider(oauth_provider(client_id="second"))
    assert len(m.list_providers()) == 1
    assert "client_id=second&" in m.get_auth_url("idp", "s")
    # A provider handed out by one manager registers in another, switched off state included.
    m.disable_provider("idp")
    copy = m.get_provider("idp")
    assert copy is not m.get_provider("idp")
    other = ZORVOAuthManager()
    assert other.register_provider(provider=copy) is True
    assert other.get_auth_url("idp", "s") is None
    assert other.enable_provider("idp") is True
    assert "client_id=second&" in other.get_auth_url("idp", "s")
    assert m.get_auth_url("idp", "s") is None


def test_oauth_token_operations_raise():
    m = _registered_manager()
    for provider_id in ["idp", "unknown"]:
        for call in [lambda: m.exchange_code_for_token(provider_id, "code", "http://x"),
                     lambda: m.refresh_token(provider_id, "r"),
                     lambda: m.get_user_info(provider_id, "a"),
                     lambda: m.revoke_token(provider_id, "a")]:
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == NO_HTTP


def test_oauth_argument_errors():
    m = ZORVOAuthManager()
    with pytest.raises(TypeError, match="argument 'provider'"):
        m.register_provider("idp")
    with pytest.raises(TypeError, match="argument 'provider_id'"):
        m.get_provider(1)
    with pytest.raises(TypeError, match="argument 'state'"):
        m.get_auth_url("idp", None)
    with pytest.raises(TypeError, match="argument 'code'"):
        m.exchange_code_for_token("idp", 1, "x")
    with pytest.raises(TypeError):
        ZORVOAuthManager("cache")


# --- ZORVPermissionManager and ZORVSessionManager ---------------------------------------

@pytest.mark.parametrize("method,args,message", [
    ("assign_role_to_user", ("u", "admin"), "Async role assignment not supported from Python yet"),
    ("has_permission", ("u", "read:profile"), "Async permission checking not supported from Python yet"),
])
def test_permission_methods_raise(method, args, message):
    with pytest.raises(RuntimeError) as e:
        getattr(ZORVPermissionManager(), method)(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("method,args,name", [
    ("create_permission", (object(),), "_permission"),
    ("create_role", ("admin",), "_role"),
    ("assign_role_to_user", (1, "admin"), "_user_id"),
    ("has_permission", ("u", None), "_permission_id"),
])
def test_permission_argument_errors(method, args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        getattr(ZORVPermissionManager(), method)(*args)


@pytest.mark.parametrize("timeout", [0, 3600, 2**64 - 1])
def test_session_timeout(timeout):
    assert ZORVSessionManager(timeout).get_timeout() == timeout
    assert ZORVSessionManager(timeout_secs=timeout).get_timeout() == timeout


@pytest.mark.parametrize("timeout,exc", [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError),
                                         (1.0, TypeError), (None, TypeError)])
def test_session_timeout_refused(timeout, exc):
    with pytest.raises(exc):
        ZORVSessionManager(timeout)


def test_session_methods_raise():
    s = ZORVSessionManager(60)
    for args in [("u", "10.0.0.1", "curl"), ("u", None, None)]:
        with pytest.raises(RuntimeError) as e:
            s.create_session(*args)
        assert str(e.value) == "Async session creation not supported from Python yet"
    for sid in ["", "abc"]:
        with pytest.raises(RuntimeError) as e:
            s.get_session(sid)
        assert str(e.value) == "Async session retrieval not supported from Python yet"
    with pytest.raises(TypeError, match="argument '_ip_address'"):
        s.create_session("u", 1, None)
    with pytest.raises(TypeError, match="_user_agent"):
        s.create_session("u", None)
    with pytest.raises(TypeError, match="argument '_session_id'"):
        s.get_session(None)


class _Seq:
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("make", [list, tuple, _Seq])
@pytest.mark.parametrize("texts", [[], ["admin"], ["caf\u00e9", "\u4e2d\u6587", "\U0001F600", "a\x00b", 'q"\\'],
                                   [f"read:resource-{i}" for i in range(200)]])
def test_generate_accepts_any_sequence_of_str(module, make, texts):
    token = module.generate_test_token("s\u00fcb", make(texts), make(list(reversed(texts))))
    claims = jwt.decode(token, SECRET, algorithms=["HS256"])
    assert (claims["sub"], claims["roles"], claims["permissions"]) == ("s\u00fcb", texts, texts[::-1])
    assert module.validate_jwt_token(token)


def test_generate_survives_lists_changed_by_other_threads(module):
    # Large tokens are made without the interpreter lock while other threads
    # may empty and refill the very lists being signed.
    perms = [f"perm-{i}-" + "x" * 40 for i in range(300)]
    assert len(module.generate_test_token("u", ["r"], perms)) > 16 * 1024
    stop = threading.Event()

    def mutate():
        while not stop.is_set():
            perms.clear()
            perms.extend(f"new-{i}-" + "y" * 40 for i in range(300))

    t = threading.Thread(target=mutate)
    t.start()
    try:
        for _ in range(300):
            claims = b64json(module.generate_test_token("u", ["r"], perms).split(".")[1])
            assert all(p.startswith(("perm-", "new-")) for p in claims["permissions"])
    finally:
        stop.set()
        join_all([t])
