"""Credential store: several writers at once, and writers killed mid-save.

Each write of the store holds `.credentials.lock` in the store directory from
its read to its write, so that no writer loses another's update; every save
and `clear` removes what killed writers left behind.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from cryptography.exceptions import InvalidTag

from conftest import posix_only, run_python
from ravelo.auth.storage.crypto import Crypto
from ravelo.auth.storage.vaultkeep import CredentialStore

LOCK = ".credentials.lock"


def decryptable_files(directory) -> list[str]:
    """Files in `directory`, other than the key, that the store's key decrypts."""
    crypto = Crypto(directory / ".key")
    found = []
    for entry in os.scandir(directory):
        if entry.name == ".key" or not entry.is_file():
            continue
        try:
            crypto.decrypt(Path(entry.path).read_bytes())
        except (InvalidTag, ValueError):
            continue
        found.append(entry.name)
    return found


# --- many writers ------------------------------------------------------------------

WRITER = """
import sys
from ravelo.auth.storage.vaultkeep import CredentialStore

directory, name, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
store = CredentialStore(directory)
for i in range(count):
    store.save_token(f"{name}-{i}", f"jwt-{name}-{i}", 3600)
"""

READER = """
import sys, time
from ravelo.auth.storage.vaultkeep import CredentialStore

store = CredentialStore(sys.argv[1])
deadline = time.monotonic() + 60
seen = 0
while time.monotonic() < deadline:
    document = store.load()
    if document is None:
        if seen:
            sys.exit("a document existed, then load() returned None")
        continue
    seen = len(document["tokens"])
    if seen >= int(sys.argv[2]):
        break
print(seen)
"""


@posix_only
def test_processes_saving_at_once_lose_no_token_and_readers_never_miss_the_document(tmp_path):
    directory = tmp_path / "store"
    CredentialStore(directory).save_session("s", "ops@example.com", "2031-01-01T00:00:00+00:00")
    writers, count = 4, 40
    readers = [
        subprocess.Popen([sys.executable, "-c", READER, str(directory), str(writers * count)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(2)
    ]
    procs = [
        subprocess.Popen([sys.executable, "-c", WRITER, str(directory), f"w{n}", str(count)],
                         stderr=subprocess.PIPE, text=True)
        for n in range(writers)
    ]
    for proc in procs:
        _, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
    for reader in readers:
        out, err = reader.communicate(timeout=120)
        assert reader.returncode == 0, err

    tokens = CredentialStore(directory).load()["tokens"]
    expected = {f"w{n}-{i}" for n in range(writers) for i in range(count)}
    assert set(tokens) == expected
    assert all(tokens[key]["jwt"] == f"jwt-{key}" for key in expected)
    assert sorted(os.listdir(directory)) == [LOCK, ".key", "credentials.bin"]


@pytest.mark.parametrize("tier", ["file", "vault"])
def test_threads_saving_at_once_lose_no_token(tmp_path, tier, vault, config_dir):
    if tier == "file":
        stores = [CredentialStore(tmp_path / "store") for _ in range(4)]
    else:
        # A vault whose reads are slow enough that unlocked writers would interleave.
        slow_get = vault.get_password
        vault.get_password = lambda *a: (time.sleep(0.0005), slow_get(*a))[1]
        stores = [CredentialStore() for _ in range(4)]
        assert stores[0]._use_keyring is True
    errors = []

    def work(n, store):
        try:
            for i in range(25):
                store.save_token(f"t{n}-{i}", "jwt", 60)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(n, store)) for n, store in enumerate(stores)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert len(stores[0].load()["tokens"]) == 100


# --- the lock itself -------------------------------------------------------------------

HOLD_LOCK = """
import fcntl, sys, time
with open(sys.argv[1], "a") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    print("held", flush=True)
    time.sleep(float(sys.argv[2]))
"""


def hold_lock(path, seconds):
    proc = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(path), str(seconds)],
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "held"
    return proc


@posix_only
def test_a_lock_held_elsewhere_is_waited_for(tmp_path):
    store = CredentialStore(tmp_path / "store")
    holder = hold_lock(store.base_dir / LOCK, 0.5)
    started = time.monotonic()
    store.save_token("erp", "jwt", 60)
    assert time.monotonic() - started >= 0.3
    holder.wait(timeout=30)
    assert store.load()["tokens"]["erp"]["jwt"] == "jwt"


@posix_only
def test_a_lock_never_released_times_out_naming_the_lock_file_with_nothing_written(tmp_path):
    store = CredentialStore(tmp_path / "store")
    store.save_token("old", "jwt", 60)
    before = store._path.read_bytes()
    holder = hold_lock(store.base_dir / LOCK, 30)
    try:
        started = time.monotonic()
        with pytest.raises(TimeoutError, match=r"\.credentials\.lock"):
            store.save_token("new", "jwt", 60)
        assert 9 <= time.monotonic() - started < 20
    finally:
        holder.kill()
        holder.wait()
    assert store._path.read_bytes() == before


@posix_only
def test_the_lock_file_is_private_and_stays(tmp_path):
    old = os.umask(0o022)
    try:
        store = CredentialStore(tmp_path / "store")
        store.save_token("erp", "jwt", 60)
    finally:
        os.umask(old)
    lock = store.base_dir / LOCK
    assert lock.stat().st_mode & 0o777 == 0o600
    store.clear()
    assert lock.exists()


@posix_only
def test_a_callers_own_lock_in_the_store_directory_is_taken_first(tmp_path):
    # The tool serialises with a lock file of its own beside the store's.
    import fcntl

    store = CredentialStore(tmp_path / "store")
    with open(store.base_dir / "token.lock", "a") as own:
        fcntl.flock(own, fcntl.LOCK_EX)
        store.save_session("s", "ops@example.com", "2031-01-01T00:00:00+00:00")
        store.save_token("erp", "jwt", 60)
        assert store.remove_token("erp") is True
        store.clear()


def test_operations_nest_their_saves_inside_their_own_lock(tmp_path, monkeypatch):
    # _save takes the lock again inside save_token, on the same thread: no wait.
    store = CredentialStore(tmp_path / "store")
    saves = []
    original = CredentialStore._save

    def watched(self, data):
        saves.append("save")
        return original(self, data)

    monkeypatch.setattr(CredentialStore, "_save", watched)
    started = time.monotonic()
    store.save_token("erp", "jwt", 60)
    assert len(saves) == 1 and time.monotonic() - started < 5


# --- what killed writers leave --------------------------------------------------------


@pytest.mark.parametrize("how", ["save", "clear"])
def test_leftovers_of_interrupted_writes_are_removed_and_nothing_else(tmp_path, how):
    store = CredentialStore(tmp_path / "store")
    store.save_token("erp", "jwt", 60)
    sealed = store._path.read_bytes()
    leftovers = [".credentials.bin.a1B2c3", ".credentials.bin.ZZZZZZ"]
    kept = [".credentials.bin.toolong7", ".credentials.bin.ab-cd1", "credentials.bin.a1B2c3",
            ".other.bin.a1B2c3", "notes.txt"]
    for name in leftovers + kept:
        (store.base_dir / name).write_bytes(sealed)

    if how == "save":
        store.save_token("crm", "jwt", 60)
    else:
        store.clear()

    names = set(os.listdir(store.base_dir))
    assert not names & set(leftovers)
    assert set(kept) <= names


KILLED_WRITER = """
import sys
from ravelo.auth.storage.vaultkeep import CredentialStore

store = CredentialStore(sys.argv[1])
print("ready", flush=True)
big = "x" * 2_000_000  # a write that takes a while
i = 0
while True:
    store.save_token(f"t{i % 5}", big, 3600)
    i += 1
"""


@posix_only
def test_after_writers_killed_mid_save_clear_leaves_nothing_that_decrypts(tmp_path):
    directory = tmp_path / "store"
    store = CredentialStore(directory)
    store.save_session("s", "ops@example.com", "2031-01-01T00:00:00+00:00")
    for round_ in range(12):
        proc = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(directory)],
                                stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.05 + 0.03 * round_)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        # The login survives every kill.
        assert store.load()["session_id"] == "s"
    store.clear()
    assert decryptable_files(directory) == []


# --- faults of the file system ----------------------------------------------------------

def under_file_size_limit(what: str, directory) -> list:
    """Runs a store save ("store") or a key creation ("key") in a process whose
    files cannot grow past 10 bytes; returns the OSError's name, errno, filename."""
    out = run_python(f"""
        import json, resource, signal
        from pathlib import Path
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a short write or EFBIG instead
        directory = Path({str(directory)!r})
        if {what!r} == "store":
            from ravelo.auth.storage.vaultkeep import CredentialStore
            store = CredentialStore(directory)
        resource.setrlimit(resource.RLIMIT_FSIZE, (10, 10))
        try:
            if {what!r} == "store":
                store.save_token("erp", "x" * 1000, 3600)
            else:
                from ravelo.auth.storage.crypto import Crypto
                Crypto(directory / ".key")
        except OSError as error:
            print(json.dumps([type(error).__name__, error.errno, error.filename]))
    """)
    return json.loads(out.stdout)


@posix_only
def test_a_failed_file_write_names_the_credential_file(tmp_path):
    name, code, filename = under_file_size_limit("store", tmp_path / "s")
    assert name == "OSError" and code is not None
    assert filename == str(tmp_path / "s" / "credentials.bin")
    assert sorted(os.listdir(tmp_path / "s")) == [LOCK, ".key"]


@posix_only
def test_a_key_that_cannot_be_written_whole_is_never_put_in_place(tmp_path):
    directory = tmp_path / "k"
    name, _, _ = under_file_size_limit("key", directory)
    assert name == "OSError"
    assert os.listdir(directory) == []
    # Nothing is left to get in the way of the next attempt.
    Crypto(directory / ".key")
    assert len((directory / ".key").read_bytes()) == 32
