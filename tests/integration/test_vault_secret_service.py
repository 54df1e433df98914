"""The credential store against a real Secret Service (gnome-keyring).

Each test gets a running daemon with no credentials entry in it and a
configuration directory of its own; what the store writes is read back by
other programs (secret-tool, keyring in a child process), and documents that
other programs put into the vault are read by the store.
"""

from __future__ import annotations

import json
import logging
import textwrap
from datetime import datetime, timedelta, timezone

import pytest

from ravelo.auth.storage.vaultkeep import CredentialStore

pytestmark = pytest.mark.vault

LOGGER = "ravelo.auth.storage"
READ_FAILED = "Keychain 读取失败，降级到文件存储: %s"
WRITE_FAILED = "Keychain 写入失败，降级到文件存储: %s"
CLEAR_FAILED = "Keychain 清除失败（可能无存储记录）: %s"

DOCUMENT = {
    "session_id": "sess-7f3a9c",
    "email": "运营.张@example.cn",
    "session_expires_at": "2031-05-01T08:00:00+00:00",
    "tokens": {
        "erp": {"jwt": "eyJhbGciOiJIUzI1NiJ9.e30.sig", "expires_at": "2031-05-01T09:00:00+00:00",
                "saved_at": 1935997200},
    },
    "device_code": "DEV-42",
    "note": [1, None, True, 2.5],
}


def keyring_in_child(vault) -> str | None:
    """The entry's text as keyring's own get_password sees it in another process."""
    res = vault.python(
        "import json, keyring\n"
        "print(json.dumps(keyring.get_password('ravelo-auth', 'credentials')))\n")
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout)


READERS = {
    "secret-tool": lambda vault: vault.lookup(),
    "keyring-in-child": keyring_in_child,
}


def storage_records(caplog) -> list[logging.LogRecord]:
    return [r for r in caplog.records if r.name == LOGGER]


def assert_one_record(caplog, message: str) -> None:
    records = storage_records(caplog)
    assert [r.msg for r in records] == [message]
    (record,) = records
    assert record.levelno == logging.DEBUG
    assert len(record.args) == 1 and isinstance(record.args[0], Exception)


@pytest.mark.parametrize("read", READERS.values(), ids=READERS.keys())
def test_document_is_stored_as_the_vault_entry(real_vault, config_dir, read):
    store = CredentialStore()
    assert store._use_keyring is True

    store._save(DOCUMENT)

    assert read(real_vault) == json.dumps(DOCUMENT)
    loaded = store.load()
    assert loaded == DOCUMENT
    assert list(loaded) == list(DOCUMENT)
    assert not (config_dir / "credentials.bin").exists()


@pytest.mark.parametrize(
    "entry, expected, message",
    [
        ('{"session_id":"s-1","tokens":{"bi":{"jwt":"j"}}}',
         {"session_id": "s-1", "tokens": {"bi": {"jwt": "j"}}}, None),
        ("<not json>", None, READ_FAILED),
    ],
    ids=["json-object", "not-json"],
)
def test_load_reads_an_entry_written_by_another_program(real_vault, config_dir, caplog,
                                                        entry, expected, message):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    real_vault.store(entry)

    assert CredentialStore().load() == expected

    if message is None:
        assert storage_records(caplog) == []
    else:
        assert_one_record(caplog, message)
    assert real_vault.lookup() == entry  # reading never rewrites the entry


def test_session_and_token_operations_round_trip_through_the_vault(real_vault, config_dir):
    store = CredentialStore()

    store.save_session("sess-1", "ops@example.com", "2031-01-01T00:00:00+00:00", "dev-1")
    assert list(json.loads(real_vault.lookup()).items()) == [
        ("session_id", "sess-1"),
        ("email", "ops@example.com"),
        ("session_expires_at", "2031-01-01T00:00:00+00:00"),
        ("tokens", {}),
        ("device_code", "dev-1"),
    ]

    before = datetime.now(timezone.utc)
    store.save_token("erp", "jwt-erp", 3600)
    after = datetime.now(timezone.utc)
    entry = keyring_in_child(real_vault)
    token = json.loads(entry)["tokens"]["erp"]
    assert list(token) == ["jwt", "expires_at", "saved_at"]
    assert token["jwt"] == "jwt-erp"
    assert token["expires_at"].endswith("+00:00")
    expires = datetime.fromisoformat(token["expires_at"])
    assert before + timedelta(seconds=3600) <= expires <= after + timedelta(seconds=3600)
    assert type(token["saved_at"]) is int
    assert int(before.timestamp()) <= token["saved_at"] <= int(after.timestamp())

    store.save_token("bi", "jwt-bi", 60)
    # the same login again keeps the cached JWTs and renews the session
    store.save_session("sess-1", "ops@example.com", "2032-01-01T00:00:00+00:00")
    doc = store.load()
    assert doc["session_expires_at"] == "2032-01-01T00:00:00+00:00"
    assert list(doc["tokens"]) == ["erp", "bi"]

    assert store.remove_token("erp") is True
    assert json.loads(real_vault.lookup())["tokens"] == {"bi": doc["tokens"]["bi"]}

    # Removing an uncached key must not write: plant the entry in a compact
    # form that the store's own serialisation would not reproduce.
    compact = json.dumps(json.loads(real_vault.lookup()), separators=(",", ":"))
    real_vault.store(compact)
    assert store.remove_token("erp") is False
    assert real_vault.lookup() == compact

    # Another user logging in drops every cached JWT but keeps the device code.
    store.save_session("sess-2", "other@example.com", "2031-06-01T00:00:00+00:00")
    doc = json.loads(real_vault.lookup())
    assert doc["tokens"] == {}
    assert (doc["session_id"], doc["email"], doc["device_code"]) == (
        "sess-2", "other@example.com", "dev-1")
    assert not (config_dir / "credentials.bin").exists()


def test_clear_removes_the_entry_and_a_second_clear_only_logs(real_vault, config_dir, caplog):
    store = CredentialStore()
    store.save_token("erp", "jwt-erp", 60)
    assert real_vault.lookup() is not None
    # a file left behind by an earlier vault outage goes too
    CredentialStore(base_dir=config_dir)._save({"tokens": {"old": {"jwt": "stale"}}})
    assert (config_dir / "credentials.bin").exists()
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    store.clear()

    assert real_vault.lookup() is None
    assert keyring_in_child(real_vault) is None
    assert not (config_dir / "credentials.bin").exists()
    assert store.load() is None
    assert storage_records(caplog) == []

    store.clear()  # nothing left in the vault: logged, not raised

    assert_one_record(caplog, CLEAR_FAILED)
    assert real_vault.lookup() is None


def test_save_falls_back_to_the_file_while_the_daemon_is_down(real_vault, config_dir, caplog):
    store = CredentialStore()
    stored = {"session_id": "sess-before", "tokens": {}}
    store._save(stored)
    credentials_file = config_dir / "credentials.bin"

    real_vault.stop_daemon()
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    during = {"session_id": "sess-during", "email": "张@example.cn", "tokens": {}}

    store._save(during)

    assert_one_record(caplog, WRITE_FAILED)
    assert credentials_file.exists()
    assert credentials_file.stat().st_mode & 0o777 == 0o600
    assert json.dumps(during).encode() not in credentials_file.read_bytes()

    caplog.clear()
    assert store.load() == during
    assert_one_record(caplog, READ_FAILED)

    # the operations keep working on the file during the outage
    store.save_token("erp", "jwt-outage", 60)
    assert store.load()["tokens"]["erp"]["jwt"] == "jwt-outage"

    real_vault.start_daemon()

    # The entry written before the outage survived it and shadows the file
    # again; the file stays until the next clear.
    assert json.loads(real_vault.lookup()) == stored
    assert store.load() == stored
    assert credentials_file.exists()
    store.clear()
    assert not credentials_file.exists()
    assert real_vault.lookup() is None


# A keyring package that breaks in the ways an installation can.
BROKEN_KEYRINGS = {
    "importerror": {"keyring/__init__.py": "raise ImportError('keyring is not usable here')\n"},
    "runtimeerror": {"keyring/__init__.py": "raise RuntimeError('no D-Bus bindings')\n"},
    "errors-submodule": {"keyring/__init__.py": "",
                         "keyring/errors.py": "raise ImportError('keyring.errors is missing')\n"},
}

CHILD = textwrap.dedent("""\
    import json, sys
    from pathlib import Path
    if {broken!r}:
        sys.path.insert(0, {broken!r})
    assert "keyring" not in sys.modules
    import ravelo.config
    ravelo.config.CONFIG_DIR = Path({config!r})
    from ravelo.auth.storage import vaultkeep
    store = vaultkeep.CredentialStore()
    store.save_token("erp", "jwt-child", 60)
    print(json.dumps({{
        "available": vaultkeep._KEYRING_AVAILABLE,
        "keyring_bound": hasattr(vaultkeep, "keyring"),
        "use_keyring": store._use_keyring,
        "jwt": store.load()["tokens"]["erp"]["jwt"],
    }}))
""")


@pytest.mark.parametrize(
    "broken, available, keyring_bound",
    [
        (None, True, True),
        ("importerror", False, False),
        ("runtimeerror", False, False),
        ("errors-submodule", False, True),
    ],
    ids=["working", "importerror", "runtimeerror", "errors-submodule"],
)
def test_process_without_usable_keyring_stores_in_the_file(real_vault, config_dir, tmp_path,
                                                            broken, available, keyring_bound):
    broken_dir = ""
    if broken:
        broken_dir = tmp_path / "broken"
        for name, text in BROKEN_KEYRINGS[broken].items():
            (broken_dir / name).parent.mkdir(parents=True, exist_ok=True)
            (broken_dir / name).write_text(text)
        broken_dir = str(broken_dir)

    res = real_vault.python(CHILD.format(broken=broken_dir, config=str(config_dir)))

    assert res.returncode == 0, res.stderr
    seen = json.loads(res.stdout)
    assert seen == {"available": available, "keyring_bound": keyring_bound,
                    "use_keyring": available, "jwt": "jwt-child"}
    file_written = (config_dir / "credentials.bin").exists()
    in_vault = real_vault.lookup()
    if available:
        assert not file_written
        assert json.loads(in_vault)["tokens"]["erp"]["jwt"] == "jwt-child"
    else:
        assert file_written
        assert in_vault is None
