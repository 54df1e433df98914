"""Credential store: load and _save across the vault entry and the encrypted file."""

from __future__ import annotations

import errno
import json
import logging
import os
import pathlib
import stat
import sys

import pytest
from cryptography.exceptions import InvalidTag

from conftest import posix_only
from ravelo.auth.storage import vaultkeep
from ravelo.auth.storage.vaultkeep import CredentialStore

LOGGER = "ravelo.auth.storage"
READ_FAILED = "Keychain 读取失败，降级到文件存储: %s"
WRITE_FAILED = "Keychain 写入失败，降级到文件存储: %s"
ENTRY = ("ravelo-auth", "credentials")

DOC = {
    "session_id": "sess-1",
    "email": "ops@example.com",
    "session_expires_at": "2031-01-01T00:00:00+00:00",
    "tokens": {"erp": {"jwt": "a.b.c", "expires_at": "2031-01-01T01:00:00+00:00", "saved_at": 1924992000}},
}
OLDER = {"session_id": "older", "tokens": {}}


class StubCrypto:
    """Records what it is asked; 'encrypts' by prefixing, or returns a fixed result."""

    def __init__(self, result=None):
        self.result = result
        self.encrypted: list = []
        self.decrypted: list = []

    def encrypt(self, text):
        self.encrypted.append(text)
        if self.result is not None:
            if isinstance(self.result, BaseException):
                raise self.result
            return self.result
        return b"SEALED:" + text.encode()

    def decrypt(self, data):
        self.decrypted.append(data)
        if not data.startswith(b"SEALED:"):
            raise InvalidTag()
        return data[len(b"SEALED:"):].decode()


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def store_records():
        return [r for r in caplog.records if r.name == LOGGER]

    return store_records


@pytest.fixture
def file_store(tmp_path):
    return CredentialStore(tmp_path / "store")


@pytest.fixture
def vault_store(vault, config_dir):
    store = CredentialStore()
    assert store._use_keyring is True
    return store


def write_doc(store, doc) -> bytes:
    """Puts `doc` (or raw JSON text) into the store's file as the store would."""
    text = doc if isinstance(doc, str) else json.dumps(doc)
    data = store._crypto.encrypt(text)
    store._path.write_bytes(data)
    return data


def read_doc(store):
    return json.loads(store._crypto.decrypt(store._path.read_bytes()))


def mode_of(path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)


def listing(store) -> list[str]:
    """The store directory, less the lock file that every write creates and keeps."""
    return sorted(name for name in os.listdir(store._dir) if name != ".credentials.lock")


def assert_one_record(records, message, exc_check):
    found = records()
    assert len(found) == 1, [r.getMessage() for r in found]
    record = found[0]
    assert record.levelno == logging.DEBUG
    assert record.msg == message
    assert isinstance(record.args, tuple) and len(record.args) == 1
    exc_check(record.args[0])


# --- load: the vault step ---------------------------------------------------------


def test_nothing_stored_in_the_file_store(vault, file_store, records):
    assert file_store.load() is None
    assert listing(file_store) == [".key"]
    assert records() == []
    assert vault.calls == []  # a store with its own directory never asks the vault


def test_nothing_stored_in_the_vault_store(vault_store, vault, records):
    assert vault_store.load() is None
    assert vault.calls == [("get_password", *ENTRY)]
    assert listing(vault_store) == [".key"]
    assert records() == []


def test_vault_document_wins_and_the_file_is_not_read(vault_store, vault, records):
    old = write_doc(vault_store, OLDER)
    vault.items[ENTRY] = json.dumps(DOC)
    decrypted = []
    real_decrypt = vault_store._crypto.decrypt
    vault_store._crypto.decrypt = lambda data: decrypted.append(data) or real_decrypt(data)

    assert vault_store.load() == DOC
    assert decrypted == []
    assert vault_store._path.read_bytes() == old
    assert records() == []


def test_vault_null_means_nothing_stored_even_with_a_file(vault_store, vault, records):
    vault_store._path.write_bytes(b"unusable if it were read")
    vault.items[ENTRY] = "null"
    assert vault_store.load() is None
    assert vault_store._path.read_bytes() == b"unusable if it were read"
    assert records() == []


def _entry_empty(vault):
    vault.items[ENTRY] = ""


def _entry_missing(vault):
    pass


def _no_backend(vault):
    vault.fail["get_password"] = vault.errors.NoKeyringError("no backend")


@pytest.mark.parametrize("setup", [_entry_empty, _entry_missing, _no_backend], ids=["empty", "missing", "no-backend"])
def test_vault_falls_back_to_the_file_silently(vault_store, vault, records, setup):
    write_doc(vault_store, DOC)
    setup(vault)
    assert vault_store.load() == DOC
    assert records() == []


@pytest.mark.parametrize("setup", [_entry_empty, _entry_missing, _no_backend], ids=["empty", "missing", "no-backend"])
def test_vault_fallback_without_a_file(vault_store, vault, records, setup):
    setup(vault)
    assert vault_store.load() is None
    assert listing(vault_store) == [".key"]
    assert records() == []


def _is(expected):
    def check(arg):
        assert arg is expected
    return check


def _json_error(arg):
    assert isinstance(arg, json.JSONDecodeError)


def _type_error(got):
    def check(arg):
        assert type(arg) is TypeError
        assert str(arg) == f"Expected dict, got {got}"
    return check


BACKEND_ERROR = RuntimeError("vault locked")


@pytest.mark.parametrize(
    ("text", "error", "check"),
    [
        (None, BACKEND_ERROR, _is(BACKEND_ERROR)),
        ("not json at all", None, _json_error),
        ("{'single': 'quotes'}", None, _json_error),
        ("[1, 2]", None, _type_error("list")),
        ('"just text"', None, _type_error("str")),
        ("42", None, _type_error("int")),
        ("true", None, _type_error("bool")),
    ],
    ids=["backend-error", "not-json", "bad-json", "array", "string", "number", "bool"],
)
def test_unusable_vault_entry_is_logged_then_the_file_is_used(vault_store, vault, records, text, error, check):
    write_doc(vault_store, DOC)
    if text is not None:
        vault.items[ENTRY] = text
    if error is not None:
        vault.fail["get_password"] = error

    assert vault_store.load() == DOC
    assert_one_record(records, READ_FAILED, check)


def test_unusable_vault_entry_without_a_file(vault_store, vault, records):
    vault.items[ENTRY] = "[]"
    assert vault_store.load() is None
    assert_one_record(records, READ_FAILED, _type_error("list"))


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
def test_load_does_not_swallow_non_exceptions_from_the_vault(vault_store, vault, records, exc_type):
    data = write_doc(vault_store, DOC)
    vault.fail["get_password"] = exc_type()
    with pytest.raises(exc_type):
        vault_store.load()
    assert vault_store._path.read_bytes() == data
    assert records() == []


def test_each_load_returns_a_new_document(vault_store, vault, file_store):
    vault.items[ENTRY] = json.dumps(DOC)
    write_doc(file_store, DOC)
    for store in (vault_store, file_store):
        first = store.load()
        first["tokens"].clear()
        first["extra"] = 1
        assert store.load() == DOC


# --- load: the file step ------------------------------------------------------------


def _other_key(store, tmp_path):
    other = CredentialStore(tmp_path / "other")
    store._path.write_bytes(other._crypto.encrypt(json.dumps(DOC)))


def _text(text):
    def setup(store, tmp_path):
        write_doc(store, text)
    return setup


def _raw(data):
    def setup(store, tmp_path):
        store._path.write_bytes(data)
    return setup


def _altered(store, tmp_path):
    data = bytearray(store._crypto.encrypt(json.dumps(DOC)))
    data[-1] ^= 1
    store._path.write_bytes(bytes(data))


def _truncated(store, tmp_path):
    store._path.write_bytes(store._crypto.encrypt(json.dumps(DOC))[:20])


@pytest.mark.parametrize(
    "setup",
    [_other_key, _altered, _truncated, _text("[1, 2]"), _text("not json"), _text(""), _text('"text"'),
     _text("42"), _raw(b""), _raw(b"\x00" * 64)],
    ids=["other-key", "altered", "truncated", "array", "not-json", "empty-text", "string", "number",
         "empty-file", "garbage"],
)
def test_unusable_file_is_deleted(file_store, tmp_path, records, setup):
    setup(file_store, tmp_path)
    assert file_store.load() is None
    assert not file_store._path.exists()
    assert file_store.load() is None
    assert records() == []
    # The next save starts afresh with the store's own key.
    file_store._save(DOC)
    assert file_store.load() == DOC


def test_empty_file_is_deleted_when_decrypt_returns_empty_text(file_store):
    crypto = StubCrypto()
    crypto.decrypt = lambda data: ""
    file_store._crypto = crypto
    file_store._path.write_bytes(b"")
    assert file_store.load() is None
    assert not file_store._path.exists()


def test_decrypt_may_return_bytes(file_store):
    crypto = StubCrypto()
    crypto.decrypt = lambda data: json.dumps(DOC).encode()
    file_store._crypto = crypto
    file_store._path.write_bytes(b"anything")
    assert file_store.load() == DOC


def test_null_file_means_nothing_stored_and_stays(file_store, records):
    data = write_doc(file_store, "null")
    assert file_store.load() is None
    assert file_store._path.read_bytes() == data
    assert records() == []


class ReadFailingPath(pathlib.PosixPath):
    """The credential file whose bytes cannot be read; records unlink calls."""

    error: OSError = OSError(errno.EIO, "Input/output error")
    unlinked: list = []

    def read_bytes(self):
        raise type(self).error

    def unlink(self, missing_ok=False):
        type(self).unlinked.append(missing_ok)
        return super().unlink(missing_ok=missing_ok)


@pytest.mark.parametrize(
    "error",
    [OSError(errno.EIO, "Input/output error"), PermissionError(errno.EACCES, "Permission denied")],
    ids=["EIO", "EACCES"],
)
def test_read_fault_keeps_the_file(file_store, monkeypatch, records, error):
    data = write_doc(file_store, DOC)
    monkeypatch.setattr(ReadFailingPath, "error", error)
    monkeypatch.setattr(ReadFailingPath, "unlinked", [])
    file_store._path = ReadFailingPath(file_store._path)

    assert file_store.load() is None
    assert ReadFailingPath.unlinked == []
    assert pathlib.Path(file_store._path).read_bytes() == data
    assert records() == []


def test_unreadable_file_that_is_a_directory_stays(file_store, records):
    file_store._path.mkdir()
    (file_store._path / "inside").write_text("keep me")
    assert file_store.load() is None
    assert (file_store._path / "inside").read_text() == "keep me"
    assert records() == []


def test_vault_store_read_fault_keeps_the_file(vault_store, vault, monkeypatch):
    data = write_doc(vault_store, DOC)
    monkeypatch.setattr(ReadFailingPath, "unlinked", [])
    vault_store._path = ReadFailingPath(vault_store._path)
    assert vault_store.load() is None
    assert ReadFailingPath.unlinked == []
    assert pathlib.Path(vault_store._path).read_bytes() == data


class UnlinkFailingPath(pathlib.PosixPath):
    def unlink(self, missing_ok=False):
        raise PermissionError(errno.EACCES, "Permission denied", str(self))


def test_failing_unlink_reaches_the_caller(file_store):
    file_store._path.write_bytes(b"garbage")
    file_store._path = UnlinkFailingPath(file_store._path)
    with pytest.raises(PermissionError):
        file_store.load()
    assert pathlib.Path(file_store._path).read_bytes() == b"garbage"


class ExistsFailingPath(pathlib.PosixPath):
    def exists(self, *, follow_symlinks=True):
        raise PermissionError(errno.EACCES, "Permission denied", str(self))


def test_failing_exists_reaches_the_caller(file_store):
    file_store._path = ExistsFailingPath(file_store._path)
    with pytest.raises(PermissionError):
        file_store.load()


def test_decrypt_interrupted_keeps_the_file(file_store):
    data = write_doc(file_store, DOC)

    def interrupted(data):
        raise KeyboardInterrupt

    file_store._crypto.decrypt = interrupted
    with pytest.raises(KeyboardInterrupt):
        file_store.load()
    assert file_store._path.read_bytes() == data


# --- _save: the file step -----------------------------------------------------------


@pytest.mark.parametrize("result", [b"\x00sealed\xffbytes", bytearray(b"a bytearray result")],
                         ids=["bytes", "bytearray"])
@posix_only
def test_file_holds_exactly_what_encrypt_returned(file_store, vault, result):
    crypto = StubCrypto(result)
    file_store._crypto = crypto
    file_store._save(DOC)

    assert crypto.encrypted == [json.dumps(DOC)]
    assert file_store._path.read_bytes() == bytes(result)
    assert mode_of(file_store._path) == 0o600
    assert listing(file_store) == [".key", "credentials.bin"]
    assert vault.calls == []


@pytest.mark.parametrize("umask", [0o000, 0o022, 0o077, 0o277, 0o777])
@posix_only
def test_file_mode_whatever_the_umask(file_store, umask):
    old = os.umask(umask)
    try:
        file_store._save(DOC)
        file_store._save(OLDER)  # the rewrite as well as the first write
    finally:
        os.umask(old)
    assert mode_of(file_store._path) == 0o600
    assert read_doc(file_store) == OLDER
    assert listing(file_store) == [".key", "credentials.bin"]


@pytest.mark.parametrize("before", [0o644, 0o666, 0o755, 0o000, 0o400])
@posix_only
def test_file_mode_whatever_it_was_before(file_store, before):
    write_doc(file_store, OLDER)
    file_store._path.chmod(before)
    file_store._save(DOC)
    assert mode_of(file_store._path) == 0o600
    assert read_doc(file_store) == DOC


@posix_only
def test_file_is_replaced_not_rewritten_in_place(file_store, tmp_path):
    old = write_doc(file_store, OLDER)
    # Another name for the old file: an in-place rewrite would change it too.
    os.link(file_store._path, tmp_path / "old-link")
    file_store._save(DOC)

    assert (tmp_path / "old-link").read_bytes() == old
    assert read_doc(file_store) == DOC
    assert not os.path.samefile(file_store._path, tmp_path / "old-link")
    assert listing(file_store) == [".key", "credentials.bin"]


@pytest.mark.parametrize(
    ("result", "exc_type"),
    [
        ("a str, not bytes", TypeError),
        (None, TypeError),
        (OSError(errno.ENOSPC, "No space left on device"), OSError),
        (ValueError("cannot encrypt"), ValueError),
    ],
    ids=["str", "None", "ENOSPC", "ValueError"],
)
@posix_only
def test_failed_file_save_leaves_the_old_file_and_no_stray_file(file_store, result, exc_type):
    old = write_doc(file_store, OLDER)
    file_store._path.chmod(0o640)
    crypto = StubCrypto()
    if isinstance(result, BaseException):
        crypto.result = result
    else:
        crypto.encrypt = lambda text: result
    file_store._crypto = crypto

    with pytest.raises(exc_type):
        file_store._save(DOC)
    assert file_store._path.read_bytes() == old
    assert mode_of(file_store._path) == 0o640
    assert listing(file_store) == [".key", "credentials.bin"]


def test_failed_first_save_leaves_nothing(file_store):
    crypto = StubCrypto()
    crypto.encrypt = lambda text: "a str, not bytes"
    file_store._crypto = crypto
    with pytest.raises(TypeError):
        file_store._save(DOC)
    assert listing(file_store) == [".key"]


def test_failed_replace_leaves_the_target_and_no_stray_file(file_store):
    file_store._path.mkdir()
    (file_store._path / "inside").write_bytes(b"keep")
    with pytest.raises(OSError):
        file_store._save(DOC)
    assert file_store._path.is_dir()
    assert (file_store._path / "inside").read_bytes() == b"keep"
    assert listing(file_store) == [".key", "credentials.bin"]


@pytest.mark.parametrize("kind", ["file", "vault"])
def test_unserialisable_document_writes_nothing(request, vault, kind):
    store = request.getfixturevalue("file_store" if kind == "file" else "vault_store")
    crypto = StubCrypto()
    store._crypto = crypto
    with pytest.raises(TypeError, match="not JSON serializable"):
        store._save({"tokens": {"erp": {1, 2}}})
    assert crypto.encrypted == []
    assert vault.items == {}
    assert not any(call[0] == "set_password" for call in vault.calls)
    assert listing(store) == [".key"]


class Doc(dict):
    pass


@pytest.mark.parametrize("kind", ["file", "vault"])
@pytest.mark.parametrize(
    ("data", "got", "notes"),
    [(None, "NoneType", 0), (Doc(DOC), "Doc", 1), ([("a", 1)], "list", 0)],
    ids=["None", "dict-subclass", "list"],
)
def test_save_refuses_anything_but_a_dict(request, vault, kind, data, got, notes):
    store = request.getfixturevalue("file_store" if kind == "file" else "vault_store")
    crypto = StubCrypto()
    store._crypto = crypto
    with pytest.raises(TypeError) as excinfo:
        store._save(data)
    assert str(excinfo.value) == f"Argument 'data' has incorrect type (expected dict, got {got})"
    assert len(getattr(excinfo.value, "__notes__", [])) == notes
    assert crypto.encrypted == []
    assert vault.calls == []
    assert listing(store) == [".key"]


# --- _save: the vault step ----------------------------------------------------------


@posix_only
def test_vault_save_leaves_an_older_file_alone(vault_store, vault, records):
    old = write_doc(vault_store, OLDER)
    vault_store._path.chmod(0o644)
    vault_store._save(DOC)

    assert vault.calls == [("set_password", *ENTRY, json.dumps(DOC))]
    assert vault_store._path.read_bytes() == old
    assert mode_of(vault_store._path) == 0o644
    assert vault_store.load() == DOC
    assert records() == []


def test_vault_names_are_read_at_each_call(vault_store, vault, monkeypatch):
    monkeypatch.setattr(vaultkeep, "_KEYRING_SERVICE", "svc")
    monkeypatch.setattr(vaultkeep, "_KEYRING_ACCOUNT", "acct")
    vault_store._save(DOC)
    assert vault_store.load() == DOC
    assert vault.calls == [("set_password", "svc", "acct", json.dumps(DOC)), ("get_password", "svc", "acct")]


def test_vault_save_writes_no_file(vault_store, vault):
    vault_store._save(DOC)
    assert listing(vault_store) == [".key"]
    assert json.loads(vault.items[ENTRY]) == DOC


@posix_only
def test_no_backend_uses_the_file_silently(vault_store, vault, records):
    vault.fail["set_password"] = vault.errors.NoKeyringError("no backend")
    vault.fail["get_password"] = vault.errors.NoKeyringError("no backend")
    vault_store._save(DOC)

    assert vault.items == {}
    assert mode_of(vault_store._path) == 0o600
    assert read_doc(vault_store) == DOC
    assert vault_store.load() == DOC
    assert records() == []


@posix_only
def test_vault_write_error_is_logged_then_the_file_is_used(vault_store, vault, records):
    error = RuntimeError("vault locked")
    vault.fail["set_password"] = error
    vault_store._save(DOC)

    assert_one_record(records, WRITE_FAILED, _is(error))
    assert read_doc(vault_store) == DOC
    assert mode_of(vault_store._path) == 0o600
    assert listing(vault_store) == [".key", "credentials.bin"]


def test_vault_readable_but_not_writable_gives_up_its_older_entry(vault_store, vault, records):
    # The newer document went to the file; the vault's older one must not hide it.
    vault.items[ENTRY] = json.dumps(OLDER)
    vault.fail["set_password"] = RuntimeError("read-only vault")
    vault_store._save(DOC)
    assert read_doc(vault_store) == DOC
    assert ENTRY not in vault.items
    assert vault_store.load() == DOC


class SmallVault:
    """Refuses entries longer than `limit` characters, as the Windows vault does
    (2,560 bytes of UTF-16); delete_password may fail as well."""

    def __init__(self, vault, limit=1280):
        self.vault, self.limit = vault, limit
        self.errors = vault.errors
        self.get_password = vault.get_password
        self.delete_fails = None

    def set_password(self, service, account, password):
        if len(password) > self.limit:
            raise OSError(1783, "The stub received bad data")
        self.vault.set_password(service, account, password)

    def delete_password(self, service, account):
        if self.delete_fails is not None:
            raise self.delete_fails
        self.vault.delete_password(service, account)


@pytest.fixture
def small_vault(vault, monkeypatch):
    small = SmallVault(vault)
    monkeypatch.setattr(vaultkeep, "keyring", small)
    return small


def test_a_vault_that_refuses_long_entries_never_hides_newer_tokens(vault_store, vault, small_vault,
                                                                     records):
    vault_store.save_session("s", "ops@example.com", "2031-01-01T00:00:00+00:00")
    jwt = "h." + "p" * 700 + ".s"
    vault_store.save_token("erp", jwt, 3600)
    assert ENTRY in vault.items  # still short enough for the vault
    assert records() == []

    for n, system in enumerate(["crm", "wms"], start=2):
        vault_store.save_token(system, jwt, 3600)
        # Too long for the vault: the file takes it, the vault gives up its
        # older entry, and load finds the newer document.
        assert ENTRY not in vault.items
        assert sorted(vault_store.load()["tokens"]) == sorted(["erp", "crm", "wms"][:n])
    assert [record.msg for record in records()] == [WRITE_FAILED, WRITE_FAILED]

    # Once the document is short again, the vault takes it back.
    assert vault_store.remove_token("crm") and vault_store.remove_token("wms")
    assert ENTRY in vault.items
    assert sorted(vault_store.load()["tokens"]) == ["erp"]


@pytest.mark.parametrize("error, swallowed", [
    (RuntimeError("vault gone"), True),
    (KeyboardInterrupt(), False),
])
def test_a_failed_deletion_after_a_refused_write(vault_store, vault, small_vault, records, error,
                                                 swallowed):
    small_vault.delete_fails = error
    document = {"tokens": {"erp": {"jwt": "x" * 2000}}}
    if swallowed:
        vault_store._save(document)
    else:
        with pytest.raises(type(error)):
            vault_store._save(document)
    # The file holds the document either way; only the write failure is on record.
    assert read_doc(vault_store) == document
    assert [record.msg for record in records()] == [WRITE_FAILED]


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
def test_save_does_not_swallow_non_exceptions_from_the_vault(vault_store, vault, records, exc_type):
    vault.fail["set_password"] = exc_type()
    with pytest.raises(exc_type):
        vault_store._save(DOC)
    assert listing(vault_store) == [".key"]
    assert records() == []


# --- the JSON text and round trips ---------------------------------------------------


NON_ASCII = {"session_id": "s", "email": "运营.张@example.cn", "note": "café ✓"}


class HandledSeen(logging.Handler):
    """Notes, for each record, the exception being handled while it is emitted and formatted."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = []
        self.setFormatter(self)

    def format(self, record):
        self.seen.append(("format", sys.exception()))
        return record.getMessage()

    def emit(self, record):
        self.seen.append(("emit", sys.exception(), sys.exc_info()[1]))
        self.format(record)


# The vault call that fails, and the call of the store that logs it and goes on.
LOGGED_VAULT_FAILURES = [
    ("get_password", lambda store: store.load()),
    ("set_password", lambda store: store._save(DOC)),
    ("delete_password", lambda store: store.clear()),
]


@pytest.fixture
def handled_seen():
    logger = logging.getLogger(LOGGER)
    handler, level = HandledSeen(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(level)


@pytest.mark.parametrize("outer", [None, KeyError("outer")], ids=["alone", "inside except"])
@pytest.mark.parametrize("failing, call", LOGGED_VAULT_FAILURES, ids=[f[0] for f in LOGGED_VAULT_FAILURES])
def test_a_logged_vault_error_is_the_exception_being_handled(vault_store, vault, handled_seen, failing, call, outer):
    error = RuntimeError("vault locked")
    vault.fail[failing] = error
    if outer is None:
        call(vault_store)
        after = sys.exception()
    else:
        try:
            raise outer
        except KeyError:
            call(vault_store)
            after = sys.exception()
    assert handled_seen.seen == [("emit", error, error), ("format", error)]
    assert after is outer


def test_a_logged_vault_error_does_not_stay_with_a_generator_that_logged_it(vault_store, vault, handled_seen):
    vault.fail["get_password"] = RuntimeError("vault locked")

    def steps():
        vault_store.load()
        yield sys.exception()
        yield sys.exception()

    generator = steps()
    try:
        raise KeyError("outer")
    except KeyError as outer:
        assert next(generator) is outer  # the caller's, seen through the generator
    assert next(generator) is None  # the caller handles nothing any more
    assert [seen[1] for seen in handled_seen.seen] == [vault.fail["get_password"]] * 2


def test_a_generator_handling_the_callers_exception_keeps_it_after_a_logged_vault_error(
        vault_store, vault, handled_seen):
    vault.fail["get_password"] = RuntimeError("vault locked")
    outer = KeyError("outer")

    def steps():
        try:
            raise outer
        except KeyError:
            vault_store.load()
            yield sys.exception()
            yield sys.exception()

    generator = steps()
    try:
        raise outer
    except KeyError:
        assert next(generator) is outer
    assert next(generator) is outer  # its own, though the caller handles nothing any more
    assert [seen[1] for seen in handled_seen.seen] == [vault.fail["get_password"]] * 2


def test_a_logged_vault_error_is_recorded_as_from_the_store(vault_store, vault, handled_seen):
    # Where the record says it comes from, as for a method written in Python.
    vault.fail["get_password"] = RuntimeError("vault locked")
    records = []
    handled_seen.emit = records.append
    vault_store.load()
    ((record,),) = [records]
    assert (record.module, record.funcName) == ("vaultkeep", "load")


def test_a_failing_log_call_is_raised_while_the_vault_error_is_handled(vault_store, vault, monkeypatch):
    error = RuntimeError("vault locked")
    vault.fail["set_password"] = error

    class Refusing:
        def debug(self, message, caught):
            assert sys.exception() is caught
            raise OSError("log full")

    monkeypatch.setattr(vaultkeep, "_logger", Refusing())
    with pytest.raises(OSError) as caught:
        vault_store._save(DOC)
    assert caught.value.__context__ is error
    assert sys.exception() is None


class _ErrorsRaising:
    """A vault whose get_password raises `error`, and whose `errors` raise `lookup_error`."""

    def __init__(self, error, lookup_error):
        self.error, self.lookup_error = error, lookup_error

    def get_password(self, service, account):
        raise self.error

    @property
    def errors(self):
        raise self.lookup_error


def test_an_exception_raised_while_handling_makes_no_context_cycle(vault_store, monkeypatch):
    # The vault's error holds, as its context, the very exception that
    # looking up keyring.errors raises while the vault's error is handled.
    lookup_error = LookupError("no errors module")
    error = RuntimeError("vault locked")
    error.__context__ = lookup_error
    monkeypatch.setattr(vaultkeep, "keyring", _ErrorsRaising(error, lookup_error))
    with pytest.raises(LookupError) as caught:
        vault_store.load()
    assert caught.value is lookup_error
    assert lookup_error.__context__ is error
    assert error.__context__ is None


def test_non_ascii_in_the_vault_is_escaped(vault_store, vault):
    vault_store._save(NON_ASCII)
    text = vault.items[ENTRY]
    assert text == json.dumps(NON_ASCII)
    assert text.isascii() and "\\u8fd0" in text
    assert vault_store.load() == NON_ASCII


def test_non_ascii_in_the_file_is_escaped(file_store):
    crypto = StubCrypto()
    file_store._crypto = crypto
    file_store._save(NON_ASCII)
    assert crypto.encrypted == [json.dumps(NON_ASCII)]
    assert crypto.encrypted[0].isascii()
    assert file_store.load() == NON_ASCII


def test_json_text_uses_the_default_layout(vault_store, vault):
    vault_store._save({"b": [1, None, True], "a": {"x": 2.5}})
    assert vault.items[ENTRY] == '{"b": [1, null, true], "a": {"x": 2.5}}'


ROUND_TRIP = {
    "zeta": 1,
    "session_id": "sess",
    "tokens": {"b": {"jwt": "j", "expires_at": "e", "saved_at": 1}, "a": {}},
    "alpha": [1, "two", None, False, 3.5, {"nested": []}],
    "email": "用户@example.cn",
}


@pytest.mark.parametrize("kind", ["file", "vault"])
def test_round_trip_keeps_every_key_in_order(request, vault, kind):
    store = request.getfixturevalue("file_store" if kind == "file" else "vault_store")
    store._save(ROUND_TRIP)
    loaded = store.load()
    assert loaded == ROUND_TRIP
    assert json.dumps(loaded) == json.dumps(ROUND_TRIP)


def test_real_crypto_file_is_encrypted(file_store):
    file_store._save(ROUND_TRIP)
    data = file_store._path.read_bytes()
    text = json.dumps(ROUND_TRIP).encode()
    assert text not in data and b"sess" not in data
    assert len(data) == 12 + len(text) + 16
    assert CredentialStore(file_store._dir).load() == ROUND_TRIP  # a new store, same key


def test_empty_document_round_trip(file_store):
    file_store._save({})
    assert file_store.load() == {}
