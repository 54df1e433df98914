"""Credential store module: what importing it binds, vault detection, the constructor."""

from __future__ import annotations

import inspect
import json
import logging
import os
import pathlib
import stat
import sys
import textwrap
import time
import traceback
from datetime import datetime, timedelta, timezone
from pathlib import Path
from types import SimpleNamespace

import cryptography.exceptions
import pytest

import ravelo.auth.storage.crypto
import ravelo.config
from ravelo.auth.storage import vaultkeep
from ravelo.auth.storage.vaultkeep import CredentialStore

from conftest import posix_only, run_python

SOURCE = "ravelo/auth/storage/vaultkeep.py"
MODULE = "ravelo.auth.storage.vaultkeep"

MODULE_DOC = """\
凭证存储模块。

采用双层存储策略（铁律5）：
- 优先使用系统 Keychain（macOS 钥匙串 / Linux Secret Service）
- Keychain 不可用时兜底使用 AES-256-GCM 加密文件（credentials.bin）

存储结构（JSON）：
{
    "session_id": "...",          # 登录 session
    "device_code": "...",         # Device Flow 设备码
    "email": "...",               # 用户邮箱
    "session_expires_at": "...",  # session 过期时间（ISO 格式）
    "tokens": {                   # 各系统 JWT
        "<system_key>": {
            "jwt": "...",
            "expires_at": "...",  # JWT 过期时间（ISO 格式）
            "saved_at": 1234567890
        }
    }
}
"""

CLASS_DOC = (
    "凭证存储管理器，负责 session 和 JWT 的持久化读写。\n"
    "\n"
    "    存储策略：Keychain 优先，AES-256-GCM 加密文件兜底。\n"
    "    测试环境通过传入 base_dir 参数跳过 Keychain（铁律8）。\n"
    "    "
)

MODULE_NAMES = [
    "json", "logging", "time", "stat", "datetime", "timezone", "timedelta", "Path",
    "InvalidTag", "Crypto", "_logger", "keyring", "_KEYRING_AVAILABLE",
    "_KEYRING_SERVICE", "_KEYRING_ACCOUNT", "CredentialStore",
]

# name: (signature text, __defaults__, annotation items in order, __doc__, first line)
METHODS = {
    "__init__": (
        "(self, base_dir: 'Path | None' = None)", (None,), [("base_dir", "Path | None")],
        "\n"
        "        Args:\n"
        "            base_dir: 存储目录，传入时跳过 Keychain（用于测试），\n"
        "                      默认使用 CONFIG_DIR（~/.config/ravelo/）\n"
        "        ",
        52,
    ),
    "load": (
        "(self) -> 'dict | None'", None, [("return", "dict | None")],
        None,  # checked apart: its indentation is the usual docstring layout
        73,
    ),
    "_save": (
        "(self, data: 'dict')", None, [("data", "dict")],
        "持久化凭证数据，写入 Keychain 或加密文件。",
        100,
    ),
    "save_session": (
        "(self, session_id: 'str', email: 'str', expires_at: 'str', device_code: 'str | None' = None)",
        (None,),
        [("session_id", "str"), ("email", "str"), ("expires_at", "str"), ("device_code", "str | None")],
        "保存登录 session 信息。\n"
        "\n"
        "        当登录态切换（如重新登录其他账号或新的 session）时，必须清空旧 JWT，\n"
        "        避免后续请求继续复用上一位用户的缓存 token。\n"
        "        ",
        115,
    ),
    "save_token": (
        "(self, system_key: 'str', jwt: 'str', expires_in: 'int')", None,
        [("system_key", "str"), ("jwt", "str"), ("expires_in", "int")],
        "保存指定系统的 JWT，将 expires_in（秒）转换为 ISO 格式的 expires_at。",
        143,
    ),
    "remove_token": (
        "(self, system_key: 'str') -> 'bool'", None, [("system_key", "str"), ("return", "bool")],
        "移除指定系统的 JWT 缓存。\n"
        "\n"
        "        Args:\n"
        "            system_key: 系统唯一键\n"
        "\n"
        "        Returns:\n"
        "            是否成功移除（token 存在且已删除）\n"
        "        ",
        157,
    ),
    "clear": ("(self)", None, [], None, 175),
}


def mode_of(path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def crypto_calls(monkeypatch):
    """Replaces the module's Crypto with a recorder; returns the list of its calls."""
    calls = []

    class RecordingCrypto:
        def __init__(self, *args, **kwargs):
            calls.append((self, args, kwargs))

    monkeypatch.setattr(vaultkeep, "Crypto", RecordingCrypto)
    return calls


@pytest.fixture
def umask_022():
    old = os.umask(0o022)
    try:
        yield
    finally:
        os.umask(old)


# --- what importing the module binds -------------------------------------------------


def test_module_docstring():
    assert vaultkeep.__doc__ == MODULE_DOC


def test_module_names_in_order_in_a_fresh_process():
    res = run_python(
        """
        import json
        import ravelo.auth.storage.vaultkeep as v
        print(json.dumps([n for n in vars(v) if not n.startswith("__")]))
        """
    )
    assert json.loads(res.stdout) == MODULE_NAMES


def test_module_names_hold_what_they_name():
    import keyring
    import keyring.errors

    assert vaultkeep.json is json
    assert vaultkeep.logging is logging
    assert vaultkeep.time is time
    assert vaultkeep.stat is stat
    assert (vaultkeep.datetime, vaultkeep.timezone, vaultkeep.timedelta) == (datetime, timezone, timedelta)
    assert vaultkeep.Path is pathlib.Path
    assert vaultkeep.InvalidTag is cryptography.exceptions.InvalidTag
    assert vaultkeep.Crypto is ravelo.auth.storage.crypto.Crypto
    assert vaultkeep.keyring is keyring
    assert vaultkeep.keyring.errors is keyring.errors
    assert vaultkeep._KEYRING_AVAILABLE is True
    assert "CONFIG_DIR" not in vars(vaultkeep)


def test_vault_constants_and_logger():
    assert vaultkeep._KEYRING_SERVICE == "ravelo-auth"
    assert vaultkeep._KEYRING_ACCOUNT == "credentials"
    assert type(vaultkeep._KEYRING_SERVICE) is str and type(vaultkeep._KEYRING_ACCOUNT) is str
    # The package's logger, not one named after the module.
    assert vaultkeep._logger is logging.getLogger("ravelo.auth.storage")


# --- the class ------------------------------------------------------------------------


def test_class_shape():
    cls = CredentialStore
    assert cls.__bases__ == (object,)
    assert type(cls) is type
    assert cls.__module__ == MODULE
    assert cls.__qualname__ == "CredentialStore"
    assert cls.__name__ == "CredentialStore"
    assert cls.__doc__ == CLASS_DOC
    assert "__slots__" not in vars(cls)
    # What `type` adds itself (__dict__, __weakref__) aside, the namespace holds
    # exactly the members, in source order.
    members = [n for n in vars(cls) if n not in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__")]
    assert members == ["__init__", "base_dir", "load", "_save", "save_session", "save_token",
                       "remove_token", "clear"]


def test_instances_carry_a_dict(tmp_path):
    store = CredentialStore(tmp_path)
    store.anything = 1
    assert vars(store)["anything"] == 1


@pytest.mark.parametrize("name", list(METHODS))
def test_method_attributes(name):
    signature, defaults, annotations, doc, first_line = METHODS[name]
    func = vars(CredentialStore)[name]

    assert not isinstance(func, (classmethod, staticmethod, property))
    assert getattr(CredentialStore, name) is func
    assert func.__name__ == name
    assert func.__qualname__ == f"CredentialStore.{name}"
    assert func.__module__ == MODULE
    assert str(inspect.signature(func)) == signature
    assert func.__defaults__ == defaults
    assert func.__kwdefaults__ is None
    assert list(func.__annotations__.items()) == annotations
    if name != "load":
        assert func.__doc__ == doc

    code = func.__code__
    params = list(inspect.signature(func).parameters)
    assert code.co_argcount == len(params)
    assert code.co_kwonlyargcount == 0
    assert code.co_posonlyargcount == 0
    assert code.co_varnames[: code.co_argcount] == tuple(params)
    assert code.co_firstlineno == first_line
    assert code.co_filename == SOURCE
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
               for p in inspect.signature(func).parameters.values())
    assert not inspect.iscoroutinefunction(func)
    assert func._is_coroutine is False


def test_load_docstring():
    assert inspect.cleandoc(CredentialStore.load.__doc__) == (
        "加载凭证数据，返回完整凭证字典或 None（无凭证时）。\n"
        "\n"
        "读取优先级：系统 Keychain > AES-256-GCM 加密文件。\n"
        "加密文件解密失败（密钥不匹配）时自动清除损坏文件。"
    )
    assert CredentialStore.load.__doc__.startswith("加载凭证数据，返回完整凭证字典或 None（无凭证时）。\n\n")


def test_base_dir_property_shape():
    prop = vars(CredentialStore)["base_dir"]
    assert type(prop) is property
    assert prop.fset is None and prop.fdel is None
    getter = prop.fget
    assert getter.__name__ == "base_dir"
    assert getter.__qualname__ == "CredentialStore.base_dir"
    assert getter.__annotations__ == {"return": "Path"}
    assert getter.__doc__ == "返回存储目录路径，供 TokenManager 构建文件锁路径。"
    assert getter.__defaults__ is None
    assert getter.__code__.co_firstlineno == 68
    assert str(inspect.signature(getter)) == "(self) -> 'Path'"


def test_methods_bind_to_the_instance(tmp_path):
    store = CredentialStore(tmp_path)
    bound = store.load
    assert bound.__self__ is store
    assert bound.__func__ is vars(CredentialStore)["load"]


# --- vault detection (once per process, so each case gets a fresh interpreter) ----


DETECTION_PROBE = """
    import json, pathlib, sys, tempfile
    {prelude}
    try:
        import ravelo.auth.storage.vaultkeep as v
    except BaseException as exc:
        print(json.dumps({{"raised": type(exc).__name__,
                          "in_sys_modules": "ravelo.auth.storage.vaultkeep" in sys.modules}}))
        raise SystemExit(0)
    import ravelo.config
    ravelo.config.CONFIG_DIR = pathlib.Path(tempfile.mkdtemp()) / "cfg"
    default, given = v.CredentialStore(), v.CredentialStore(tempfile.mkdtemp())
    keyring = getattr(v, "keyring", None)
    print(json.dumps({{
        "available": v._KEYRING_AVAILABLE,
        "has_keyring": hasattr(v, "keyring"),
        "keyring_file": getattr(keyring, "__file__", None),
        "use_keyring": [default._use_keyring, given._use_keyring],
    }}))
"""


def make_keyring(root: Path, init: str, errors: str | None = None) -> Path:
    package = root / "keyring"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(textwrap.dedent(init))
    if errors is not None:
        (package / "errors.py").write_text(textwrap.dedent(errors))
    return package


def probe(root: Path | None = None, prelude: str = "") -> dict:
    env = {"PYTHONPATH": str(root)} if root is not None else None
    res = run_python(DETECTION_PROBE.format(prelude=prelude), env=env)
    return json.loads(res.stdout.strip().splitlines()[-1])


def test_detection_with_a_working_keyring():
    import keyring

    result = probe()
    assert result["available"] is True
    assert result["keyring_file"] == keyring.__file__
    assert result["use_keyring"] == [True, False]


@pytest.mark.parametrize("init", [
    "raise ImportError('no backend support')",
    "raise RuntimeError('keyring fell over while starting')",
    "raise ValueError('bad configuration')",
], ids=["ImportError", "RuntimeError", "ValueError"])
def test_detection_when_keyring_itself_fails(tmp_path, init):
    make_keyring(tmp_path, init)
    result = probe(tmp_path)
    assert result == {"available": False, "has_keyring": False, "keyring_file": None,
                      "use_keyring": [False, False]}


def test_detection_when_keyring_is_not_installed():
    result = probe(prelude="sys.modules['keyring'] = None")
    assert result["available"] is False
    assert result["has_keyring"] is False
    assert result["use_keyring"] == [False, False]


def test_detection_when_keyring_errors_fails(tmp_path):
    package = make_keyring(tmp_path, "", errors="raise RuntimeError('errors module broken')")
    result = probe(tmp_path)
    assert result["available"] is False
    # The package itself imported, so the name stays bound to it.
    assert result["has_keyring"] is True
    assert result["keyring_file"] == str(package / "__init__.py")
    assert result["use_keyring"] == [False, False]


def test_detection_logs_nothing(tmp_path):
    make_keyring(tmp_path, "raise RuntimeError('keyring fell over while starting')")
    res = run_python(
        """
        import logging
        logging.basicConfig(level=logging.DEBUG, format="RECORD %(name)s %(message)s")
        import ravelo.auth.storage.vaultkeep as v
        print(v._KEYRING_AVAILABLE)
        """,
        env={"PYTHONPATH": str(tmp_path)},
    )
    assert res.stdout.strip() == "False"
    assert "RECORD ravelo" not in res.stderr


@pytest.mark.parametrize("exc", ["KeyboardInterrupt", "SystemExit"])
def test_detection_does_not_swallow_non_exceptions(tmp_path, exc):
    make_keyring(tmp_path, f"raise {exc}()")
    result = probe(tmp_path)
    assert result == {"raised": exc, "in_sys_modules": False}


# --- the constructor -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("available", "base_dir", "expected"),
    [
        (True, "absent", True),
        (True, None, True),
        (True, "tmp", False),
        (True, "", False),  # only `is None` keeps the vault
        (False, "absent", False),
        (False, None, False),
        (False, "tmp", False),
        (0, None, 0),  # the flag's own falsy value is kept, as `and` does
    ],
)
def test_use_keyring_rules(monkeypatch, config_dir, tmp_path, crypto_calls, available, base_dir, expected):
    monkeypatch.setattr(vaultkeep, "_KEYRING_AVAILABLE", available)
    if base_dir == "absent":
        store = CredentialStore()
    else:
        store = CredentialStore(tmp_path / "given" if base_dir == "tmp" else base_dir)
    assert store._use_keyring == expected
    assert type(store._use_keyring) is type(expected)


@posix_only
def test_default_store(vault, config_dir, crypto_calls, umask_022):
    store = CredentialStore()

    assert list(vars(store)) == ["_use_keyring", "_dir", "_path", "_crypto"]
    assert store._use_keyring is True
    assert store._dir == Path(config_dir)
    assert type(store._dir) is type(Path())
    assert config_dir.is_dir()
    assert mode_of(config_dir) == 0o700  # created private, whatever the umask
    assert store._path == config_dir / "credentials.bin"
    assert len(crypto_calls) == 1
    crypto, args, kwargs = crypto_calls[0]
    assert args == (config_dir / ".key",) and kwargs == {}
    assert type(args[0]) is type(Path())
    assert store._crypto is crypto
    assert vault.calls == []  # constructing never contacts the vault


@posix_only
def test_default_store_keeps_the_mode_of_an_existing_directory(vault, config_dir, crypto_calls):
    config_dir.mkdir()
    config_dir.chmod(0o751)
    CredentialStore(None)
    assert mode_of(config_dir) == 0o751


def test_none_is_the_same_as_no_argument(vault, config_dir, crypto_calls):
    a, b = CredentialStore(), CredentialStore(None)
    assert (a._use_keyring, a._dir, a._path) == (b._use_keyring, b._dir, b._path)
    assert crypto_calls[0][1] == crypto_calls[1][1]


def test_config_dir_may_be_a_str(vault, config_dir, monkeypatch, crypto_calls):
    monkeypatch.setattr(ravelo.config, "CONFIG_DIR", str(config_dir))
    store = CredentialStore()
    assert store._dir == config_dir and isinstance(store._dir, Path)


@pytest.mark.parametrize("how", ["positional", "keyword", "str"])
@posix_only
def test_given_directory(vault, tmp_path, crypto_calls, how, umask_022):
    target = tmp_path / "a" / "b" / "store"
    if how == "positional":
        store = CredentialStore(target)
    elif how == "keyword":
        store = CredentialStore(base_dir=target)
    else:
        store = CredentialStore(str(target))

    assert store._use_keyring is False
    assert store._dir == target
    assert type(store._dir) is type(Path())
    assert target.is_dir()
    assert mode_of(target) == 0o700
    assert mode_of(tmp_path / "a") == 0o755  # parents as mkdir made them
    assert store._path == target / "credentials.bin"
    assert crypto_calls[0][1] == (target / ".key",)


@pytest.mark.parametrize("before", [0o755, 0o777, 0o500, 0o000])
@posix_only
def test_given_directory_is_made_private_even_if_it_existed(tmp_path, crypto_calls, before):
    target = tmp_path / "store"
    target.mkdir()
    target.chmod(before)
    CredentialStore(target)
    assert mode_of(target) == 0o700
    # ... and again on every construction.
    target.chmod(0o755)
    CredentialStore(target)
    assert mode_of(target) == 0o700


@posix_only
def test_empty_string_uses_config_dir_without_the_vault(vault, config_dir, crypto_calls):
    config_dir.mkdir()
    config_dir.chmod(0o755)
    store = CredentialStore("")
    assert store._use_keyring is False
    assert store._dir == config_dir
    assert mode_of(config_dir) == 0o700
    assert crypto_calls[0][1] == (config_dir / ".key",)


@posix_only
def test_directory_mode_is_composed_from_the_stat_module_at_each_call(monkeypatch, tmp_path, crypto_calls):
    monkeypatch.setattr(vaultkeep, "stat", SimpleNamespace(S_IRUSR=0o400, S_IWUSR=0o020, S_IXUSR=0o001))
    CredentialStore(tmp_path / "store")
    assert mode_of(tmp_path / "store") == 0o421


def test_real_crypto_key_lands_in_the_store_directory(tmp_path):
    store = CredentialStore(tmp_path / "store")
    assert isinstance(store._crypto, ravelo.auth.storage.crypto.Crypto)
    assert store._crypto.decrypt(store._crypto.encrypt("x")) == "x"
    assert (tmp_path / "store" / ".key").is_file()


def test_base_dir_property(tmp_path, crypto_calls):
    store = CredentialStore(tmp_path / "store")
    assert store.base_dir is store._dir
    with pytest.raises(AttributeError):
        store.base_dir = tmp_path
    with pytest.raises(AttributeError):
        del store.base_dir
    assert store.base_dir is store._dir


def test_config_module_not_importable(monkeypatch, tmp_path, crypto_calls):
    monkeypatch.setitem(sys.modules, "ravelo.config", None)
    target = tmp_path / "store"
    with pytest.raises(ImportError):
        CredentialStore(base_dir=target)
    assert not target.exists()
    assert crypto_calls == []


def test_config_module_without_config_dir(monkeypatch, tmp_path, crypto_calls):
    monkeypatch.delattr(ravelo.config, "CONFIG_DIR")
    target = tmp_path / "store"
    with pytest.raises(ImportError) as excinfo:
        CredentialStore(target)
    assert str(excinfo.value) == "cannot import name CONFIG_DIR"
    assert not target.exists()


def test_config_dir_is_read_on_every_construction(monkeypatch, vault, tmp_path, crypto_calls):
    monkeypatch.setattr(ravelo.config, "CONFIG_DIR", tmp_path / "one")
    assert CredentialStore()._dir == tmp_path / "one"
    monkeypatch.setattr(ravelo.config, "CONFIG_DIR", tmp_path / "two")
    assert CredentialStore()._dir == tmp_path / "two"


def test_base_dir_naming_a_regular_file(tmp_path, crypto_calls):
    target = tmp_path / "file"
    target.write_text("not a directory")
    with pytest.raises(FileExistsError):
        CredentialStore(target)
    assert target.read_text() == "not a directory"
    assert crypto_calls == []


def test_base_dir_that_path_refuses(crypto_calls):
    with pytest.raises(TypeError):
        CredentialStore(42)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda d: CredentialStore(d, d), "__init__() takes at most 2 positional arguments (3 given)"),
        (lambda d: CredentialStore(d, base_dir=d), "__init__() got multiple values for keyword argument 'base_dir'"),
        (lambda d: CredentialStore(dir=d), "__init__() got an unexpected keyword argument 'dir'"),
    ],
)
def test_constructor_binding_errors(tmp_path, crypto_calls, call, message):
    with pytest.raises(TypeError) as excinfo:
        call(tmp_path / "store")
    assert str(excinfo.value) == message
    assert not (tmp_path / "store").exists()
    assert crypto_calls == []


# --- traceback entries of a failing constructor ----------------------------------------


class FaultyPath(pathlib.PosixPath):
    """A Path whose chmod or join with the credential file name fails."""

    fail_chmod = False
    fail_join = False

    def chmod(self, mode, *, follow_symlinks=True):
        if type(self).fail_chmod:
            raise PermissionError(1, "Operation not permitted", str(self))
        return super().chmod(mode, follow_symlinks=follow_symlinks)

    def __truediv__(self, other):
        if type(self).fail_join and other == "credentials.bin":
            raise ValueError("cannot join")
        return super().__truediv__(other)


def store_entries(exc: BaseException) -> list[traceback.FrameSummary]:
    return [e for e in traceback.extract_tb(exc.__traceback__) if e.filename == SOURCE]


def _missing_flag(monkeypatch, tmp_path):
    monkeypatch.delattr(vaultkeep, "_KEYRING_AVAILABLE")
    return tmp_path / "store"


def _missing_config(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "ravelo.config", None)
    return tmp_path / "store"


def _path_refuses(monkeypatch, tmp_path):
    return 42


def _mkdir_fails(monkeypatch, tmp_path):
    (tmp_path / "file").write_text("")
    return tmp_path / "file"


def _chmod_fails(monkeypatch, tmp_path):
    monkeypatch.setattr(FaultyPath, "fail_chmod", True)
    monkeypatch.setattr(vaultkeep, "Path", FaultyPath)
    return tmp_path / "store"


def _join_fails(monkeypatch, tmp_path):
    monkeypatch.setattr(FaultyPath, "fail_join", True)
    monkeypatch.setattr(vaultkeep, "Path", FaultyPath)
    return tmp_path / "store"


def _crypto_fails(monkeypatch, tmp_path):
    def refuse(key_path):
        raise OSError("key file unreadable")

    monkeypatch.setattr(vaultkeep, "Crypto", refuse)
    return tmp_path / "store"


@pytest.mark.parametrize(
    ("setup", "exc_type", "line"),
    [
        (_missing_flag, NameError, 59),
        (_missing_config, ImportError, 60),
        (_path_refuses, TypeError, 61),
        (_mkdir_fails, FileExistsError, 62),
        (_chmod_fails, PermissionError, 64),
        (_join_fails, ValueError, 65),
        (_crypto_fails, OSError, 66),
    ],
    ids=["flag", "config", "Path", "mkdir", "chmod", "join", "Crypto"],
)
def test_constructor_failure_traceback_entry(monkeypatch, tmp_path, setup, exc_type, line):
    base_dir = setup(monkeypatch, tmp_path)
    with pytest.raises(exc_type) as excinfo:
        CredentialStore(base_dir)
    entries = store_entries(excinfo.value)
    assert [(e.name, e.lineno) for e in entries] == [(f"{MODULE}.CredentialStore.__init__", line)]
    # The constructor's entry comes right after this test's own, before any
    # frame of what it called.
    assert traceback.extract_tb(excinfo.value.__traceback__)[1].filename == SOURCE


class DirectoryArgument:
    """A base_dir that runs `on_test` when its truth is taken."""

    def __init__(self, path, on_test):
        self.path = path
        self.on_test = on_test
        self.tested = 0

    def __bool__(self):
        self.tested += 1
        self.on_test()
        return True

    def __fspath__(self):
        return str(self.path)


def _refusing_path(*args):
    raise AssertionError("Path was looked up after the directory argument was tested")


@pytest.mark.parametrize("bound_at_first", [False, True], ids=["Path unbound", "Path rebound by the test"])
def test_path_is_looked_up_before_the_directory_argument_is_tested(monkeypatch, tmp_path, crypto_calls,
                                                                   bound_at_first):
    # Path(base_dir or CONFIG_DIR): the name is loaded, then the operand evaluated.
    if not bound_at_first:
        monkeypatch.delattr(vaultkeep, "Path")
    base_dir = DirectoryArgument(tmp_path / "store", lambda: monkeypatch.setattr(vaultkeep, "Path", _refusing_path))
    if bound_at_first:
        store = CredentialStore(base_dir)
        assert type(store._dir) is type(tmp_path) and store._dir == tmp_path / "store"
        assert base_dir.tested == 1
    else:
        with pytest.raises(NameError, match="^name 'Path' is not defined$") as excinfo:
            CredentialStore(base_dir)
        assert [(e.name, e.lineno) for e in store_entries(excinfo.value)] == [
            (f"{MODULE}.CredentialStore.__init__", 61)]
        assert base_dir.tested == 0


def test_missing_flag_message(monkeypatch, tmp_path):
    monkeypatch.delattr(vaultkeep, "_KEYRING_AVAILABLE")
    with pytest.raises(NameError) as excinfo:
        CredentialStore(tmp_path)
    assert str(excinfo.value) == "name '_KEYRING_AVAILABLE' is not defined"


def test_failing_chmod_leaves_the_directory(monkeypatch, tmp_path):
    target = _chmod_fails(monkeypatch, tmp_path)
    with pytest.raises(PermissionError):
        CredentialStore(target)
    assert target.is_dir()


@posix_only
def test_failing_crypto_leaves_the_directory_and_raises_its_own_exception(monkeypatch, tmp_path):
    error = RuntimeError("no key")

    def refuse(key_path):
        raise error

    monkeypatch.setattr(vaultkeep, "Crypto", refuse)
    target = tmp_path / "a" / "store"
    with pytest.raises(RuntimeError) as excinfo:
        CredentialStore(target)
    assert excinfo.value is error
    assert target.is_dir()
    assert mode_of(target) == 0o700
