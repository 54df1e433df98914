"""Credential store: save_session, save_token, remove_token and clear."""

from __future__ import annotations

import errno
import json
import logging
import os
import pathlib
import time
import traceback
from datetime import datetime, timezone
from decimal import Decimal
from fractions import Fraction
from types import SimpleNamespace

import pytest

from ravelo.auth.storage import vaultkeep
from ravelo.auth.storage.vaultkeep import CredentialStore

LOGGER = "ravelo.auth.storage"
CLEAR_FAILED = "Keychain 清除失败（可能无存储记录）: %s"
ENTRY = ("ravelo-auth", "credentials")
SOURCE = "ravelo/auth/storage/vaultkeep.py"
QUALIFIED = "ravelo.auth.storage.vaultkeep.CredentialStore."

FIRST_LINES = {"load": 73, "_save": 100, "save_session": 115, "save_token": 143, "remove_token": 157,
               "clear": 175}
NEXT_LINES = {"load": 100, "_save": 115, "save_session": 143, "save_token": 157, "remove_token": 175}

TOKENS = {"erp": {"jwt": "j-erp", "expires_at": "2031-01-01T00:00:00+00:00", "saved_at": 1},
          "crm": {"jwt": "j-crm", "expires_at": "2031-01-01T00:00:00+00:00", "saved_at": 2}}


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def store(tmp_path):
    return CredentialStore(tmp_path / "store")


@pytest.fixture
def vault_store(vault, config_dir):
    return CredentialStore()


def fingerprint(path: pathlib.Path):
    st = os.stat(path)
    return path.read_bytes(), st.st_ino, st.st_mtime_ns


def entry_of(store: CredentialStore, vault) -> dict:
    return json.loads(vault.items[ENTRY])


class RecordingStore(CredentialStore):
    """Serves a fixed document from load and keeps what _save is given."""

    def __init__(self, base_dir, document=None):
        super().__init__(base_dir)
        self.document = document
        self.loads = 0
        self.saved: list = []

    def load(self):
        self.loads += 1
        return json.loads(json.dumps(self.document)) if self.document is not None else None

    def _save(self, data):
        self.saved.append(data)


@pytest.fixture
def recording(tmp_path):
    return RecordingStore(tmp_path / "recording", {"session_id": "s", "email": "e", "tokens": dict(TOKENS)})


# --- save_session ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("device_code", "keys"),
    [
        ("DEV-1", ["session_id", "email", "session_expires_at", "tokens", "device_code"]),
        (None, ["session_id", "email", "session_expires_at", "tokens"]),
    ],
)
def test_save_session_on_an_empty_store(store, device_code, keys):
    store.save_session("s1", "a@example.com", "2030-01-01T00:00:00+00:00", device_code)
    doc = store.load()
    assert list(doc) == keys
    assert doc["session_id"] == "s1"
    assert doc["email"] == "a@example.com"
    assert doc["session_expires_at"] == "2030-01-01T00:00:00+00:00"
    assert doc["tokens"] == {}
    assert doc.get("device_code") == device_code


@pytest.mark.parametrize(
    ("stored", "session_id", "email", "changed"),
    [
        ({"session_id": "s1", "email": "a@x"}, "s1", "a@x", False),
        ({"session_id": "s1", "email": "a@x"}, "s2", "a@x", True),
        ({"session_id": "s1", "email": "a@x"}, "s1", "b@x", True),
        ({"session_id": "s1", "email": "a@x"}, "s2", "b@x", True),
        ({}, "s9", "z@x", False),  # tokens cached before the first login survive it
        ({"session_id": "", "email": ""}, "s9", "z@x", False),
        ({"session_id": None, "email": None}, "s9", "z@x", False),
        ({"session_id": "s1"}, "s1", "z@x", False),
        ({"session_id": "s1", "email": ""}, "s1", "z@x", False),
        ({"email": "a@x"}, "s9", "a@x", False),
        ({"email": "a@x"}, "s9", "b@x", True),
        ({"session_id": "", "email": "a@x"}, "s9", "b@x", True),
        ({"session_id": 123, "email": "a@x"}, "123", "a@x", True),  # not a str: always differs
        ({"session_id": "s1", "email": ["a@x"]}, "s1", "a@x", True),
        ({"session_id": 0, "email": False}, "0", "False", False),  # falsy: never a change
    ],
)
def test_save_session_drops_tokens_only_when_the_login_changed(store, stored, session_id, email, changed):
    store._save({**stored, "tokens": TOKENS, "device_code": "OLD"})
    store.save_session(session_id, email, "2030-06-01T00:00:00+00:00")
    doc = store.load()
    assert doc["tokens"] == ({} if changed else TOKENS)
    assert (doc["session_id"], doc["email"], doc["session_expires_at"]) == (
        session_id, email, "2030-06-01T00:00:00+00:00")
    assert doc["device_code"] == "OLD"  # a None device code never removes the stored one


@pytest.mark.parametrize(("device_code", "expected"), [("NEW", "NEW"), ("", ""), (None, "OLD")])
def test_save_session_device_code(store, device_code, expected):
    store._save({"session_id": "s1", "email": "a@x", "device_code": "OLD", "tokens": TOKENS})
    store.save_session("s1", "a@x", "later", device_code)
    doc = store.load()
    assert doc["device_code"] == expected
    assert doc["tokens"] == TOKENS
    assert doc["session_expires_at"] == "later"


def test_save_session_keeps_the_place_of_existing_keys(store):
    store._save({"tokens": TOKENS, "extra": [1, 2], "device_code": "D", "email": "a@x"})
    store.save_session("s1", "a@x", "not even a date", device_code="D2")
    doc = store.load()
    assert list(doc) == ["tokens", "extra", "device_code", "email", "session_id", "session_expires_at"]
    assert doc == {"tokens": TOKENS, "extra": [1, 2], "device_code": "D2", "email": "a@x",
                   "session_id": "s1", "session_expires_at": "not even a date"}


def test_save_session_adds_missing_tokens(store):
    store._save({"session_id": "s1", "email": "a@x", "session_expires_at": "x"})
    store.save_session("s1", "a@x", "y")
    doc = store.load()
    assert list(doc) == ["session_id", "email", "session_expires_at", "tokens"]
    assert doc["tokens"] == {}


def test_save_session_through_the_vault(vault_store, vault):
    vault_store.save_session("s1", "运营@example.cn", "x", "D")
    assert [c[0] for c in vault.calls] == ["get_password", "set_password"]
    assert entry_of(vault_store, vault) == {"session_id": "s1", "email": "运营@example.cn",
                                            "session_expires_at": "x", "tokens": {}, "device_code": "D"}
    assert not vault_store._path.exists()


# --- save_token -------------------------------------------------------------------------


NOW = datetime(2026, 1, 2, 3, 4, 5, 678901, tzinfo=timezone.utc)
CLOCK_SECONDS = 1767323045.999


@pytest.fixture
def clock(monkeypatch):
    """A fixed clock in place of the module's datetime and time; records the readings."""
    readings: list = []

    class FixedDatetime:
        now_value = NOW

        @classmethod
        def now(cls, *args, **kwargs):
            readings.append(("now", args, kwargs))
            return cls.now_value

    def fixed_time():
        readings.append(("time",))
        return CLOCK_SECONDS

    monkeypatch.setattr(vaultkeep, "datetime", FixedDatetime)
    monkeypatch.setattr(vaultkeep, "time", SimpleNamespace(time=fixed_time))
    return SimpleNamespace(readings=readings, datetime=FixedDatetime)


class Seconds:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    ("expires_in", "expires_at"),
    [
        (3600, "2026-01-02T04:04:05.678901+00:00"),
        (0, "2026-01-02T03:04:05.678901+00:00"),
        (-90, "2026-01-02T03:02:35.678901+00:00"),
        (86400 * 365, "2027-01-02T03:04:05.678901+00:00"),
        (90.9, "2026-01-02T03:05:35.678901+00:00"),
        (-90.9, "2026-01-02T03:02:35.678901+00:00"),
        (True, "2026-01-02T03:04:06.678901+00:00"),
        (False, "2026-01-02T03:04:05.678901+00:00"),
        (Decimal("7.9"), "2026-01-02T03:04:12.678901+00:00"),
        (Fraction(7, 2), "2026-01-02T03:04:08.678901+00:00"),
        (Seconds(60), "2026-01-02T03:05:05.678901+00:00"),
    ],
    ids=["3600", "0", "negative", "year", "float", "negative-float", "True", "False", "Decimal",
         "Fraction", "__index__"],
)
def test_save_token_expiry(store, clock, expires_in, expires_at):
    store.save_token("erp", "jwt-text", expires_in)
    entry = store.load()["tokens"]["erp"]
    assert list(entry) == ["jwt", "expires_at", "saved_at"]
    assert entry["jwt"] == "jwt-text"
    assert entry["expires_at"] == expires_at
    assert entry["saved_at"] == 1767323045 and type(entry["saved_at"]) is int
    # UTC asked for by position, then the second clock reading.
    assert clock.readings == [("now", (timezone.utc,), {}), ("time",)]


def test_save_token_without_microseconds(store, clock):
    clock.datetime.now_value = datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone.utc)
    store.save_token("erp", "j", 3600)
    assert store.load()["tokens"]["erp"]["expires_at"] == "2026-01-02T04:04:05+00:00"


def test_save_token_with_the_real_clock(store):
    before = time.time()
    store.save_token("erp", "j", 3600)
    after = time.time()
    entry = store.load()["tokens"]["erp"]
    assert entry["expires_at"].endswith("+00:00")
    expires = datetime.fromisoformat(entry["expires_at"])
    assert before + 3600 - 1 <= expires.timestamp() <= after + 3600 + 1
    assert type(entry["saved_at"]) is int
    assert int(before) <= entry["saved_at"] <= after


def test_save_token_on_an_empty_store(store, clock):
    store.save_token("erp", "j", 10)
    assert store.load() == {"tokens": {"erp": {"jwt": "j", "expires_at": "2026-01-02T03:04:15.678901+00:00",
                                               "saved_at": 1767323045}}}


def test_save_token_replaces_the_entry_whole_and_keeps_the_rest(store, clock):
    store._save({"session_id": "s", "tokens": {"erp": {"jwt": "old", "scope": "all", "saved_at": 0},
                                               "crm": TOKENS["crm"]}, "email": "e"})
    store.save_token("erp", "new", 0)
    doc = store.load()
    assert list(doc) == ["session_id", "tokens", "email"]
    assert doc["tokens"]["erp"] == {"jwt": "new", "expires_at": "2026-01-02T03:04:05.678901+00:00",
                                    "saved_at": 1767323045}
    assert list(doc["tokens"]) == ["erp", "crm"]
    assert doc["tokens"]["crm"] == TOKENS["crm"]


def test_save_token_adds_missing_tokens_at_the_end(store, clock):
    store._save({"session_id": "s", "email": "e"})
    store.save_token("erp", "j", 0)
    assert list(store.load()) == ["session_id", "email", "tokens"]


def test_save_token_through_the_vault(vault_store, vault, clock):
    vault_store.save_token("erp", "j", 0)
    assert entry_of(vault_store, vault) == {"tokens": {"erp": {
        "jwt": "j", "expires_at": "2026-01-02T03:04:05.678901+00:00", "saved_at": 1767323045}}}


@pytest.mark.parametrize("expires_in", [3 * 10**11, 10**15, -(3 * 10**11)], ids=["past-max-date", "past-timedelta", "before-min"])
def test_save_token_overflow_changes_nothing(store, expires_in):
    store._save({"tokens": TOKENS})
    before = fingerprint(store._path)
    with pytest.raises(OverflowError):
        store.save_token("erp", "j", expires_in)
    assert fingerprint(store._path) == before


def test_save_token_body_failure_has_an_entry_inside_the_method(store):
    with pytest.raises(OverflowError) as excinfo:
        store.save_token("erp", "j", 3 * 10**11)
    entries = store_entries(excinfo.value)
    assert [e.name for e in entries] == [QUALIFIED + "save_token"]
    assert FIRST_LINES["save_token"] <= entries[0].lineno < NEXT_LINES["save_token"]


def test_failure_in_save_has_entries_of_both_methods(vault_store, vault):
    vault.fail["set_password"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as excinfo:
        vault_store.save_token("erp", "j", 1)
    entries = store_entries(excinfo.value)
    assert [e.name for e in entries] == [QUALIFIED + "save_token", QUALIFIED + "_save"]
    assert FIRST_LINES["save_token"] <= entries[0].lineno < NEXT_LINES["save_token"]
    assert FIRST_LINES["_save"] <= entries[1].lineno < NEXT_LINES["_save"]


@pytest.mark.parametrize("tokens", [None, "text", 5, ["erp"]], ids=["null", "str", "int", "list"])
def test_save_token_with_tokens_not_an_object(store, tokens):
    store._save({"session_id": "s", "tokens": tokens})
    before = fingerprint(store._path)
    with pytest.raises(TypeError):
        store.save_token("erp", "j", 1)
    assert fingerprint(store._path) == before


# --- expires_in conversion and refusal ----------------------------------------------------


class BadInt:
    def __int__(self):
        raise ArithmeticError("no integer for you")


@pytest.mark.parametrize(
    "value",
    [complex(1, 2), float("nan"), float("inf"), float("-inf"), Decimal("NaN"), Decimal("Infinity"), BadInt()],
    ids=["complex", "nan", "inf", "-inf", "Decimal-NaN", "Decimal-inf", "raising-__int__"],
)
def test_expires_in_that_int_cannot_convert(recording, value):
    with pytest.raises(Exception) as excinfo:
        recording.save_token("erp", "j", value)
    with pytest.raises(Exception) as direct:
        int(value)
    assert type(excinfo.value) is type(direct.value)
    assert str(excinfo.value) == str(direct.value)
    assert recording.loads == 0 and recording.saved == []
    entries = store_entries(excinfo.value)
    assert [(e.name, e.lineno) for e in entries] == [(QUALIFIED + "save_token", 143)]


@pytest.mark.parametrize(
    ("args", "got"),
    [
        (("erp", "j", "3600"), "str"),
        ((5, "j", "3600"), "str"),  # expires_in is checked before system_key
        ((5, None, None), "NoneType"),
        (("erp", "j", None), "NoneType"),
        (("erp", "j", b"60"), "bytes"),
        (("erp", "j", [60]), "list"),
        (("erp", "j", {}), "dict"),
    ],
)
def test_expires_in_refused(recording, args, got):
    with pytest.raises(TypeError) as excinfo:
        recording.save_token(*args)
    assert str(excinfo.value) == f"Argument 'expires_in' has incorrect type (expected int, got {got})"
    assert recording.loads == 0 and recording.saved == []


def test_expires_in_big_int_passes_through(store):
    # An exact int is used as it is, however large: the overflow comes from the clock arithmetic.
    with pytest.raises(OverflowError):
        store.save_token("erp", "j", 2**70)


# --- remove_token -----------------------------------------------------------------------


def test_remove_token(store):
    store._save({"session_id": "s", "tokens": dict(TOKENS), "email": "e"})
    assert store.remove_token("erp") is True
    doc = store.load()
    assert list(doc) == ["session_id", "tokens", "email"]
    assert doc["tokens"] == {"crm": TOKENS["crm"]}

    assert store.remove_token("crm") is True
    assert store.load() == {"session_id": "s", "tokens": {}, "email": "e"}


def test_remove_token_through_the_vault(vault_store, vault):
    vault.items[ENTRY] = json.dumps({"tokens": TOKENS})
    assert vault_store.remove_token("crm") is True
    assert [c[0] for c in vault.calls] == ["get_password", "set_password"]
    assert entry_of(vault_store, vault) == {"tokens": {"erp": TOKENS["erp"]}}


@pytest.mark.parametrize(
    "stored",
    [{"session_id": "s", "tokens": TOKENS}, {"session_id": "s"}, {"tokens": {}}, {"tokens": "xyz"}],
    ids=["other-keys", "no-tokens", "empty-tokens", "tokens-str"],
)
def test_remove_token_of_an_uncached_key_writes_nothing(store, vault, stored):
    store._save(stored)
    before = fingerprint(store._path)
    assert store.remove_token("q") is False
    assert fingerprint(store._path) == before
    assert vault.calls == []


def test_remove_token_on_an_empty_store(store):
    assert store.remove_token("erp") is False
    assert sorted(os.listdir(store._dir)) == [".credentials.lock", ".key"]


def test_remove_token_of_an_uncached_key_does_not_write_the_vault(vault_store, vault):
    vault.items[ENTRY] = json.dumps({"tokens": TOKENS})
    assert vault_store.remove_token("other") is False
    assert vault.calls == [("get_password", *ENTRY)]
    assert vault_store.remove_token("erp") is True


@pytest.mark.parametrize(("tokens", "key"), [(None, "erp"), (["erp"], "erp"), ("xyz", "y"), (5, "erp")],
                         ids=["null", "list", "str", "int"])
def test_remove_token_with_tokens_not_an_object(store, tokens, key):
    store._save({"tokens": tokens})
    before = fingerprint(store._path)
    with pytest.raises(TypeError):
        store.remove_token(key)
    assert fingerprint(store._path) == before


# --- clear --------------------------------------------------------------------------------


def test_clear_without_the_vault(store, vault, records):
    store.save_token("erp", "j", 1)
    key = (store._dir / ".key").read_bytes()
    assert store.clear() is None
    assert vault.calls == []
    assert not store._path.exists()
    assert (store._dir / ".key").read_bytes() == key
    assert store._dir.is_dir()
    assert store.load() is None
    assert records() == []
    # The same key serves the next document.
    store.save_token("erp", "j2", 1)
    assert (store._dir / ".key").read_bytes() == key
    assert store.load()["tokens"]["erp"]["jwt"] == "j2"


def test_clear_with_the_vault(vault_store, vault, records):
    vault.items[ENTRY] = json.dumps({"tokens": TOKENS})
    vault_store._path.write_bytes(vault_store._crypto.encrypt("{}"))
    vault_store.clear()
    assert vault.calls == [("delete_password", *ENTRY)]
    assert vault.items == {}
    assert not vault_store._path.exists()
    assert (vault_store._dir / ".key").exists()
    assert records() == []
    assert vault_store.load() is None


def _no_entry(vault):
    pass


def _no_backend(vault):
    error = vault.errors.NoKeyringError("no backend")
    vault.fail["delete_password"] = error
    return error


def _backend_error(vault):
    error = RuntimeError("vault locked")
    vault.fail["delete_password"] = error
    return error


@pytest.mark.parametrize("setup", [_no_entry, _no_backend, _backend_error], ids=["no-entry", "no-backend", "error"])
def test_clear_logs_a_vault_failure_and_goes_on(vault_store, vault, records, setup):
    error = setup(vault)
    vault_store._path.write_bytes(vault_store._crypto.encrypt("{}"))
    vault_store.clear()

    found = records()
    assert len(found) == 1
    assert found[0].levelno == logging.DEBUG
    assert found[0].msg == CLEAR_FAILED
    assert len(found[0].args) == 1
    if error is None:
        assert isinstance(found[0].args[0], vault.errors.PasswordDeleteError)
    else:
        assert found[0].args[0] is error
    assert not vault_store._path.exists()


@pytest.mark.parametrize("kind", ["file", "vault"])
def test_clear_twice(request, vault, kind):
    store = request.getfixturevalue("store" if kind == "file" else "vault_store")
    store.save_session("s", "e", "x")
    store.clear()
    store.clear()
    assert store.load() is None


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
def test_clear_does_not_swallow_non_exceptions(vault_store, vault, records, exc_type):
    vault.fail["delete_password"] = exc_type()
    data = vault_store._crypto.encrypt("{}")
    vault_store._path.write_bytes(data)
    with pytest.raises(exc_type):
        vault_store.clear()
    assert vault_store._path.read_bytes() == data
    assert records() == []


class UnlinkFailingPath(pathlib.PosixPath):
    def unlink(self, missing_ok=False):
        raise PermissionError(errno.EACCES, "Permission denied", str(self))


def test_clear_unlink_failure_reaches_the_caller_after_the_vault_step(vault_store, vault):
    vault.items[ENTRY] = "{}"
    vault_store._path.write_bytes(b"x")
    vault_store._path = UnlinkFailingPath(vault_store._path)
    with pytest.raises(PermissionError):
        vault_store.clear()
    assert vault.items == {}
    assert pathlib.Path(vault_store._path).exists()


# --- calls go through load and _save of the instance -------------------------------------


def test_operations_use_the_instance_load_and_save(recording):
    recording.save_session("s", "e", "x")
    recording.save_token("k", "j", 1)
    assert recording.remove_token("erp") is True
    assert recording.remove_token("missing") is False
    assert recording.loads == 4
    assert len(recording.saved) == 3
    assert all(type(doc) is dict for doc in recording.saved)
    assert recording.saved[2]["tokens"] == {"crm": TOKENS["crm"]}


@pytest.mark.parametrize("document", [None, {}], ids=["None", "empty"])
def test_operations_start_from_an_empty_document(tmp_path, document):
    store = RecordingStore(tmp_path / "r", document)
    store.save_session("s", "e", "x")
    store.save_token("k", "j", 1)
    assert store.remove_token("k") is False
    assert store.saved[0] == {"session_id": "s", "email": "e", "session_expires_at": "x", "tokens": {}}
    assert list(store.saved[1]) == ["tokens"]


def test_clear_neither_loads_nor_saves(recording):
    recording.clear()
    assert recording.loads == 0 and recording.saved == []


# --- argument binding ------------------------------------------------------------------------


def store_entries(exc: BaseException) -> list[traceback.FrameSummary]:
    return [e for e in traceback.extract_tb(exc.__traceback__) if e.filename == SOURCE]


@pytest.mark.parametrize(
    ("name", "args", "kwargs", "message"),
    [
        ("save_token", ("erp",), {}, "save_token() takes exactly 4 positional arguments (2 given)"),
        ("save_token", ("erp", "j", 1, 2), {}, "save_token() takes exactly 4 positional arguments (5 given)"),
        ("save_token", ("erp",), {"expires_in": 1}, "save_token() takes exactly 4 positional arguments (2 given)"),
        ("save_token", (), {"jwt": "j", "expires_in": 1},
         "save_token() takes exactly 4 positional arguments (1 given)"),
        ("save_token", ("erp", "j"), {"jwt": "k", "expires_in": 1},
         "save_token() got multiple values for keyword argument 'jwt'"),
        ("save_token", ("erp", "j", 1), {"ttl": 1}, "save_token() got an unexpected keyword argument 'ttl'"),
        ("save_session", ("s",), {}, "save_session() takes at least 4 positional arguments (2 given)"),
        ("save_session", (), {}, "save_session() takes at least 4 positional arguments (1 given)"),
        ("save_session", ("s", "e", "x", "d", "extra"), {},
         "save_session() takes at most 5 positional arguments (6 given)"),
        ("save_session", (), {"session_id": "s", "expires_at": "x"},
         "save_session() takes at least 4 positional arguments (2 given)"),
        ("save_session", ("s", "e", "x"), {"session_id": "t"},
         "save_session() got multiple values for keyword argument 'session_id'"),
        ("save_session", ("s", "e", "x"), {"device": "d"},
         "save_session() got an unexpected keyword argument 'device'"),
        ("remove_token", (), {}, "remove_token() takes exactly 2 positional arguments (1 given)"),
        ("remove_token", ("a", "b"), {}, "remove_token() takes exactly 2 positional arguments (3 given)"),
        ("remove_token", (), {"key": "a"}, "remove_token() got an unexpected keyword argument 'key'"),
        ("clear", (1,), {}, "clear() takes exactly 1 positional argument (2 given)"),
        ("clear", (), {"force": True}, "clear() got an unexpected keyword argument 'force'"),
        ("load", (1,), {}, "load() takes exactly 1 positional argument (2 given)"),
        ("load", (), {"x": 1}, "load() got an unexpected keyword argument 'x'"),
        ("_save", ({},), {"data": {}}, "_save() got multiple values for keyword argument 'data'"),
        ("_save", (), {}, "_save() takes exactly 2 positional arguments (1 given)"),
        ("_save", ({}, {}), {}, "_save() takes exactly 2 positional arguments (3 given)"),
    ],
)
def test_binding_errors(recording, vault, name, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        getattr(CredentialStore, name)(recording, *args, **kwargs)
    assert str(excinfo.value) == message
    assert [(e.name, e.lineno) for e in store_entries(excinfo.value)] == [(QUALIFIED + name, FIRST_LINES[name])]
    assert recording.loads == 0 and recording.saved == []
    assert vault.calls == []


@pytest.mark.parametrize(
    ("name", "args", "message"),
    [
        ("save_session", (None, "e", "x"), "Argument 'session_id' has incorrect type (expected str, got NoneType)"),
        ("save_session", (1, 2, 3), "Argument 'session_id' has incorrect type (expected str, got int)"),
        ("save_session", ("s", None, "x"), "Argument 'email' has incorrect type (expected str, got NoneType)"),
        ("save_session", ("s", "e", 1.5), "Argument 'expires_at' has incorrect type (expected str, got float)"),
        ("save_session", ("s", "e", "x", 5), "Argument 'device_code' has incorrect type (expected str, got int)"),
        ("save_session", ("s", "e", "x", b"d"),
         "Argument 'device_code' has incorrect type (expected str, got bytes)"),
        ("save_token", (5, "j", 1), "Argument 'system_key' has incorrect type (expected str, got int)"),
        ("save_token", (None, None, 1), "Argument 'system_key' has incorrect type (expected str, got NoneType)"),
        ("save_token", ("k", None, 1), "Argument 'jwt' has incorrect type (expected str, got NoneType)"),
        ("remove_token", (None,), "Argument 'system_key' has incorrect type (expected str, got NoneType)"),
        ("remove_token", (b"erp",), "Argument 'system_key' has incorrect type (expected str, got bytes)"),
    ],
)
def test_type_refusals_leave_storage_untouched(tmp_path, vault, name, args, message):
    store = RecordingStore(tmp_path / "r", {"tokens": TOKENS})
    real = CredentialStore(tmp_path / "real")
    real.save_token("erp", "j", 1)
    before = fingerprint(real._path)

    for target in (store, real):
        with pytest.raises(TypeError) as excinfo:
            getattr(target, name)(*args)
        assert str(excinfo.value) == message
        assert getattr(excinfo.value, "__notes__", []) == []
        # Refused before the method runs: no entry of the method.
        assert store_entries(excinfo.value) == []
    assert store.loads == 0 and store.saved == []
    assert fingerprint(real._path) == before
    assert vault.calls == []


def test_keyword_arguments_are_checked_too(recording):
    with pytest.raises(TypeError) as excinfo:
        recording.save_token(expires_in=1, jwt="j", system_key=None)
    assert str(excinfo.value) == "Argument 'system_key' has incorrect type (expected str, got NoneType)"
    recording.save_session(device_code=None, expires_at="x", email="e", session_id="s")
    recording.save_token(expires_in=1.5, jwt="j", system_key="k")
    assert recording.saved[-1]["tokens"]["k"]["jwt"] == "j"


class Key(str):
    pass


@pytest.mark.parametrize(
    ("name", "args", "param"),
    [
        ("save_token", (Key("erp"), "j", 1), "system_key"),
        ("save_token", ("erp", Key("j"), 1), "jwt"),
        ("remove_token", (Key("erp"),), "system_key"),
        ("save_session", ("s", "e", "x", Key("d")), "device_code"),
    ],
)
def test_str_subclass_refused_with_a_note(recording, name, args, param):
    with pytest.raises(TypeError) as excinfo:
        getattr(recording, name)(*args)
    assert str(excinfo.value) == f"Argument '{param}' has incorrect type (expected str, got Key)"
    notes = excinfo.value.__notes__
    assert len(notes) == 1 and isinstance(notes[0], str) and notes[0]
    assert store_entries(excinfo.value) == []
    assert recording.loads == 0 and recording.saved == []


def test_dict_refusal_has_no_entry_of_the_method(store):
    with pytest.raises(TypeError) as excinfo:
        store._save(None)
    assert store_entries(excinfo.value) == []
