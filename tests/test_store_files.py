"""Credential store: what may lie in the store directory, and what the store
may delete there.

Nothing put at the names of the store's files hangs it or makes it lose a
login; an unusable credentials file is deleted only when it is the file that
was read and is unusable in itself; the leftovers of interrupted writes are
removed, and nothing else is.
"""

from __future__ import annotations

import errno
import json
import logging
import os
import pathlib
import shutil
import stat
import subprocess
import sys

import pytest
from cryptography.exceptions import InvalidTag

from conftest import posix_only
from ravelo.auth.storage import crypto as crypto_module
from ravelo.auth.storage.crypto import Crypto
from ravelo.auth.storage.vaultkeep import CredentialStore

LOGGER = "ravelo.auth.storage"
LEFTOVER_FAILED = "残留临时文件清理失败: %s"
DOC = {"session_id": "s", "email": "ops@example.com", "tokens": {}}


def run(code: str, *args, timeout: float = 30) -> dict:
    """Runs `code` in a fresh interpreter (a hang fails the test instead of
    stalling the suite); the last line it prints is JSON."""
    result = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                            text=True, timeout=timeout)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.fixture
def store(tmp_path):
    return CredentialStore(tmp_path / "store")


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


# --- deleting an unusable file -------------------------------------------------------------

class CountingPath(pathlib.PosixPath):
    """A substituted credentials path: the store calls its methods, and this counts them."""

    calls: list = []

    def exists(self, **kwargs):
        type(self).calls.append("exists")
        return super().exists(**kwargs)

    def read_bytes(self):
        type(self).calls.append("read_bytes")
        return super().read_bytes()

    def unlink(self, missing_ok=False):
        type(self).calls.append(("unlink", missing_ok))
        return super().unlink(missing_ok=missing_ok)


def _decrypt_raising(error):
    def decrypt(data):
        raise error
    return decrypt


@pytest.mark.parametrize(
    ("decrypt", "deleted"),
    [
        (_decrypt_raising(InvalidTag()), True),
        (_decrypt_raising(ValueError("bad nonce")), True),
        (lambda data: b"\xff\xfe not utf-8", True),
        (lambda data: "not json", True),
        (lambda data: "[1, 2]", True),
        (_decrypt_raising(MemoryError()), False),
        (_decrypt_raising(OSError(errno.EIO, "Input/output error")), False),
        (_decrypt_raising(TypeError("a broken stand-in")), False),
        (_decrypt_raising(RuntimeError("hardware security module busy")), False),
        (lambda data: "[" * 100_000, False),  # RecursionError: nothing wrong with the file
    ],
    ids=["InvalidTag", "ValueError", "not UTF-8", "not JSON", "array", "MemoryError", "OSError",
         "TypeError", "RuntimeError", "too deep"],
)
@pytest.mark.parametrize("path_kind", ["plain", "substituted"])
def test_only_a_file_unusable_in_itself_is_deleted(store, monkeypatch, decrypt, deleted, path_kind):
    store._path.write_bytes(b"sealed")
    if path_kind == "substituted":
        monkeypatch.setattr(CountingPath, "calls", [])
        store._path = CountingPath(store._path)
    store._crypto.decrypt = decrypt

    assert store.load() is None
    if path_kind == "substituted":
        # Called exactly as always: the rule is applied around these calls.
        assert CountingPath.calls == ["exists", "read_bytes"] + ([("unlink", True)] if deleted else [])
    assert store._path.exists() is not deleted


SLOW_READER = """
import json, sys, time
from pathlib import Path, PosixPath
from ravelo.auth.storage.vaultkeep import CredentialStore

class Substituted(PosixPath):
    pass

store = CredentialStore(sys.argv[1])
if sys.argv[2] == "substituted":
    store._path = Substituted(store._path)
real_decrypt = store._crypto.decrypt
calls = []

def slow_decrypt(data):
    calls.append(len(data))
    if len(calls) == 1:
        print("decrypting", flush=True)
        sys.stdin.readline()  # the other process saves meanwhile
    return real_decrypt(data)

store._crypto.decrypt = slow_decrypt
print(json.dumps(store.load()), flush=True)
"""


@pytest.mark.parametrize("path_kind", ["plain", "substituted"])
def test_a_file_saved_while_an_unusable_one_was_decrypted_is_kept_and_returned(tmp_path, path_kind):
    directory = tmp_path / "store"
    CredentialStore(directory)._path.write_bytes(b"damaged, or sealed under a lost key")
    reader = subprocess.Popen([sys.executable, "-c", SLOW_READER, str(directory), path_kind],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline().strip() == "decrypting"
        # Another process logs in while the reader still holds the old bytes.
        subprocess.run([sys.executable, "-c",
                        "import sys; from ravelo.auth.storage.vaultkeep import CredentialStore; "
                        "CredentialStore(sys.argv[1]).save_session('new', 'ops@example.com', 'x')",
                        str(directory)], check=True, timeout=60)
        reader.stdin.write("\n")
        reader.stdin.flush()
        loaded = json.loads(reader.stdout.readline())
    finally:
        reader.kill()
        reader.wait()
    assert loaded["session_id"] == "new"
    assert CredentialStore(directory).load()["session_id"] == "new"


def test_an_unusable_file_is_deleted_under_the_lock(store, monkeypatch):
    # A writer holding the lock is waited for before anything is deleted.
    store._path.write_bytes(b"garbage")
    events = []

    class Watched(pathlib.PosixPath):
        def unlink(self, missing_ok=False):
            # The store's lock is held now: another thread cannot take it.
            import fcntl
            with open(store.base_dir / ".credentials.lock", "a") as lock:
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    events.append("unlocked")
                except BlockingIOError:
                    events.append("locked")
            return super().unlink(missing_ok=missing_ok)

    store._path = Watched(store._path)
    assert store.load() is None
    assert events == ["locked"]


# --- what may lie at the names of the store's files ----------------------------------------

# A child that may not grow past 1 GiB: /dev/zero must not be read whole.
BOUNDED = """
import json, os, sys, resource
from ravelo.auth.storage.vaultkeep import CredentialStore
if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer maps terabytes
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
"""


def _fifo(path):
    os.mkfifo(path)


def _dev_zero(path):
    path.symlink_to("/dev/zero")


def _socket(path):
    import socket
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(path))
    sock.close()


def _directory(path):
    path.mkdir()


def _oversized(path):
    with open(path, "wb") as file:
        file.truncate(64 << 20)  # sparse: costs no disk


@pytest.mark.parametrize("setup", [_fifo, _dev_zero, _socket, _directory, _oversized],
                         ids=["FIFO", "/dev/zero", "socket", "directory", "64 MiB"])
@posix_only
def test_a_non_file_at_the_credentials_name_is_kept_and_never_blocks(tmp_path, setup):
    directory = tmp_path / "store"
    CredentialStore(directory)
    setup(directory / "credentials.bin")
    kind = stat.S_IFMT((directory / "credentials.bin").lstat().st_mode)
    out = run(BOUNDED + """
store = CredentialStore(sys.argv[1])
print(json.dumps(store.load()))
""", directory)
    assert out is None
    assert stat.S_IFMT((directory / "credentials.bin").lstat().st_mode) == kind


@pytest.mark.parametrize("setup", [_fifo, _socket])
@posix_only
def test_a_save_over_a_non_file_at_the_credentials_name_fails_at_once_naming_it(tmp_path, setup):
    directory = tmp_path / "store"
    CredentialStore(directory)
    setup(directory / "credentials.bin")
    kind = stat.S_IFMT((directory / "credentials.bin").lstat().st_mode)
    out = run("""
import json, sys
from ravelo.auth.storage.vaultkeep import CredentialStore
try:
    CredentialStore(sys.argv[1]).save_token("erp", "jwt", 60)
    print("null")
except OSError as error:
    print(json.dumps(error.filename))
""", directory)
    assert out == str(directory / "credentials.bin")
    assert stat.S_IFMT((directory / "credentials.bin").lstat().st_mode) == kind


class ReadFailingPath(pathlib.PosixPath):
    def read_bytes(self):
        raise OSError(errno.EIO, "Input/output error", str(self))


def _decrypt_out_of_memory(store):
    store._crypto.decrypt = _decrypt_raising(MemoryError())
    return MemoryError


def _read_fault(store):
    store._path = ReadFailingPath(store._path)
    return OSError


def _crypto_missing(store):
    del store._crypto
    return AttributeError


@pytest.mark.parametrize("cause", [_decrypt_out_of_memory, _read_fault, _crypto_missing],
                         ids=["MemoryError", "read fault", "no encrypter"])
@pytest.mark.parametrize(
    "operation",
    [lambda s: s.save_token("crm", "jwt", 60),
     lambda s: s.save_session("sid", "ops@example.com", "2031-01-01T00:00:00+00:00"),
     lambda s: s.remove_token("erp")],
    ids=["save_token", "save_session", "remove_token"],
)
def test_an_operation_never_writes_over_a_file_it_could_not_read(tmp_path, cause, operation):
    # load() answers None and keeps such a file; the operation must not take
    # that for "nothing stored" and write a new document over the login.
    store = CredentialStore(tmp_path / "store")
    store.save_session("sid", "ops@example.com", "2031-01-01T00:00:00+00:00")
    store.save_token("erp", "jwt", 60)
    before = store._path.read_bytes()
    error = cause(store)
    with pytest.raises(error):
        operation(store)
    assert (tmp_path / "store" / "credentials.bin").read_bytes() == before
    assert set(CredentialStore(tmp_path / "store").load()["tokens"]) == {"erp"}


@pytest.mark.parametrize(
    ("setup", "error"),
    [(_fifo, "OSError"), (_dev_zero, "OSError"), (_socket, "OSError"),
     (_directory, "IsADirectoryError"), (_oversized, "ValueError")],
    ids=["FIFO", "/dev/zero", "socket", "directory", "64 MiB"],
)
@posix_only
def test_a_non_file_at_the_key_name_fails_the_constructor_at_once_naming_it(tmp_path, setup, error):
    directory = tmp_path / "store"
    directory.mkdir()
    setup(directory / ".key")
    out = run(BOUNDED + """
try:
    CredentialStore(sys.argv[1])
    print(json.dumps(None))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e), getattr(e, "filename", None)]))
""", directory)
    assert out[0] == error
    assert str(directory / ".key") in (out[2] or out[1])
    assert sorted(os.listdir(directory)) == [".key"]


# --- leftovers ------------------------------------------------------------------------------

@pytest.mark.parametrize("how", ["save", "clear"])
def test_a_directory_with_a_leftovers_name_is_left_alone_and_fails_nothing(store, how, records):
    store.save_token("erp", "jwt", 60)
    (store.base_dir / ".credentials.bin.AAAAAA").mkdir()
    (store.base_dir / ".credentials.bin.AAAAAA" / "inside").write_text("keep")
    (store.base_dir / ".credentials.bin.BBBBBB").symlink_to(store._path)

    if how == "save":
        store.save_token("crm", "jwt", 60)
        assert set(store.load()["tokens"]) == {"erp", "crm"}
    else:
        store.clear()
        assert not store._path.exists()
    assert (store.base_dir / ".credentials.bin.AAAAAA" / "inside").read_text() == "keep"
    assert (store.base_dir / ".credentials.bin.BBBBBB").is_symlink()
    assert records() == []


UNREMOVABLE_LEFTOVER = """
import json, logging, os, sys
from ravelo.auth.storage import vaultkeep
from ravelo.auth.storage.vaultkeep import CredentialStore
import ravelo.config

os.setgid(4243)
os.setuid(4243)
logged = []
logging.getLogger("ravelo.auth.storage").addHandler(
    type("H", (logging.Handler,), {"emit": lambda self, r: logged.append([r.msg, str(r.args[0])])})())
logging.getLogger("ravelo.auth.storage").setLevel(logging.DEBUG)

vaultkeep._KEYRING_AVAILABLE = False
ravelo.config.CONFIG_DIR = sys.argv[1]
store = CredentialStore()
outcome = []
for operation in (lambda: store.save_token("erp", "jwt", 60), store.clear):
    try:
        operation()
        outcome.append("ok")
    except OSError as error:
        outcome.append(repr(error))
print(json.dumps([outcome, logged, sorted(os.listdir(sys.argv[1]))]))
"""


@posix_only
@pytest.mark.skipif(os.geteuid() != 0, reason="a file another user may not remove needs root to set up")
def test_a_leftover_that_cannot_be_removed_is_logged_and_fails_no_save(tmp_path):
    # In a sticky directory of somebody else's a user may not remove a third
    # user's file. (The test's own temporary directory is the test user's alone.)
    import tempfile

    outer = pathlib.Path(tempfile.mkdtemp())
    os.chmod(outer, 0o755)
    directory = outer / "store"
    directory.mkdir()
    os.chmod(directory, 0o1777)
    leftover = directory / ".credentials.bin.a1b2c3"
    leftover.write_bytes(b"sealed copy")
    os.chown(leftover, 4244, 4244)

    try:
        outcome, logged, names = run(UNREMOVABLE_LEFTOVER, directory)
    finally:
        shutil.rmtree(outer)
    assert outcome == ["ok", "ok"]
    assert logged and all(message == LEFTOVER_FAILED and str(leftover) in text
                          for message, text in logged)
    assert ".credentials.bin.a1b2c3" in names and "credentials.bin" not in names


KEY_LEFTOVERS = ["..key.0123456789abcdef.new", "..key.fedcba9876543210.new"]
NOT_KEY_LEFTOVERS = ["..key.0123456789ABCDEF.new", "..key.0123456789abcde.new", "..key.new",
                     "..key.0123456789abcdef.old", ".key.0123456789abcdef.new", "..key.a1B2c3"]


@pytest.mark.parametrize("how", ["constructor", "clear"])
def test_leftover_key_copies_are_removed_and_nothing_else(tmp_path, how):
    directory = tmp_path / "store"
    store = CredentialStore(directory)
    for name in KEY_LEFTOVERS + NOT_KEY_LEFTOVERS:
        (directory / name).write_bytes(os.urandom(32))
    (directory / "..key.00000000000000aa.new").mkdir()

    if how == "constructor":
        CredentialStore(directory)
    else:
        store.clear()

    names = set(os.listdir(directory))
    assert not names & set(KEY_LEFTOVERS)
    assert set(NOT_KEY_LEFTOVERS) | {".key", "..key.00000000000000aa.new"} <= names


@posix_only
def test_killed_key_creations_leave_nothing_once_a_store_is_made(tmp_path):
    directory = tmp_path / "store"
    directory.mkdir()
    for _ in range(8):
        proc = subprocess.Popen([sys.executable, "-c", """
import os, sys
from ravelo.auth.storage import crypto
os.fsync = lambda fd: os.kill(os.getpid(), 9)  # killed with the staging file written
crypto.Crypto(sys.argv[1] + "/.key")
""", str(directory)])
        proc.wait(timeout=60)
    assert any(name.startswith("..key.") for name in os.listdir(directory))
    CredentialStore(directory)
    assert sorted(os.listdir(directory)) == [".key"]


# --- creating the key -------------------------------------------------------------------

@pytest.fixture
def no_hard_links(monkeypatch):
    """os.link refused as FAT and exFAT drives refuse it."""
    def refuse(src, dst, *args, **kwargs):
        raise PermissionError(errno.EPERM, "Operation not permitted", str(src), None, str(dst))

    monkeypatch.setattr(crypto_module.os, "link", refuse)


@posix_only
def test_a_key_is_created_where_hard_links_are_refused(tmp_path, no_hard_links):
    store = CredentialStore(tmp_path / "store")
    store.save_token("erp", "jwt", 60)
    key = store.base_dir / ".key"
    assert len(key.read_bytes()) == 32
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert sorted(os.listdir(store.base_dir)) == [".credentials.lock", ".key", "credentials.bin"]
    # An existing key is never replaced.
    before = key.read_bytes()
    Crypto(key)
    assert key.read_bytes() == before


RACING_CREATOR = """
import json, os, sys, time
from ravelo.auth.storage import crypto
if sys.argv[3] == "no-links":
    def refuse(*args, **kwargs):
        raise PermissionError(1, "Operation not permitted")
    crypto.os.link = refuse
base, start = sys.argv[1], float(sys.argv[2])
while time.time() < start:
    pass
keys = [crypto.Crypto(f"{base}/{n}/.key")._load_or_create_key().hex() for n in range(150)]
print(json.dumps(keys))
"""


@pytest.mark.parametrize("links", ["links", "no-links"])
@posix_only
def test_processes_racing_to_create_the_key_end_with_the_same_key(tmp_path, links):
    import time

    start = time.time() + 2
    racers = [subprocess.Popen([sys.executable, "-c", RACING_CREATOR, str(tmp_path), str(start),
                                links], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
              for _ in range(3)]
    results = []
    for racer in racers:
        out, err = racer.communicate(timeout=120)
        assert racer.returncode == 0, err
        results.append(json.loads(out))
    assert results[0] == results[1] == results[2]
    for n in range(150):
        assert (tmp_path / str(n) / ".key").read_bytes().hex() == results[0][n]
        assert os.listdir(tmp_path / str(n)) == [".key"]


NO_LINKS = """
import errno, fcntl, os, sys, time
from ravelo.auth.storage import crypto

def no_link(*args, **kwargs):
    raise PermissionError(errno.EPERM, "Operation not permitted")

crypto.os.link = no_link
"""


@posix_only
def test_a_key_creation_in_place_killed_halfway_does_not_lock_the_store_out(tmp_path):
    directory = tmp_path / "store"
    directory.mkdir()
    killed = subprocess.run([sys.executable, "-c", NO_LINKS + """
real_write, writes = os.write, []

def write_then_die(fd, data):
    writes.append(fd)
    if len(writes) == 2:  # the key file itself, right after its exclusive create
        os.kill(os.getpid(), 9)
    return real_write(fd, data)

crypto.os.write = write_then_die
crypto.Crypto(sys.argv[1] + "/.key")
""", str(directory)], timeout=60)
    assert killed.returncode == -9
    assert (directory / ".key").read_bytes() == b""

    CredentialStore(directory).save_token("erp", "jwt", 60)
    assert len((directory / ".key").read_bytes()) == 32
    assert sorted(os.listdir(directory)) == [".credentials.lock", ".key", "credentials.bin"]


@posix_only
def test_a_reader_waits_for_a_key_whose_creator_stalls_before_it_locks_it(tmp_path):
    key = tmp_path / ".key"
    reader = subprocess.Popen([sys.executable, "-c", NO_LINKS + f"""
print("ready", flush=True)
while not os.path.exists({str(key)!r}):
    pass
print(crypto.Crypto({str(key)!r})._read_key().hex(), flush=True)
"""], stdout=subprocess.PIPE, text=True)
    assert reader.stdout.readline().strip() == "ready"
    creator = subprocess.run([sys.executable, "-c", NO_LINKS + f"""
real_flock = fcntl.flock

def slow_flock(fd, operation):
    if operation == fcntl.LOCK_EX:
        time.sleep(0.5)  # descheduled between the exclusive create and its lock
    return real_flock(fd, operation)

crypto.fcntl = type("Slow", (), {{"flock": staticmethod(slow_flock), "LOCK_EX": fcntl.LOCK_EX,
                                 "LOCK_SH": fcntl.LOCK_SH, "LOCK_NB": fcntl.LOCK_NB}})
print(crypto.Crypto({str(key)!r})._read_key().hex())
"""], capture_output=True, text=True, timeout=60)
    assert creator.returncode == 0, creator.stderr
    assert reader.stdout.readline().strip() == creator.stdout.strip() == key.read_bytes().hex()
    reader.wait(timeout=60)


def _fsync_fails(monkeypatch):
    def fail(fd):
        raise OSError(errno.EIO, "Input/output error")
    monkeypatch.setattr(crypto_module.os, "fsync", fail)


def _write_fails(monkeypatch):
    monkeypatch.setattr(crypto_module.os, "write", lambda fd, data: 0)


def _staging_refused(monkeypatch):
    real_open = os.open

    def refuse_new_files(path, flags, *args, **kwargs):
        if flags & os.O_CREAT:
            raise PermissionError(errno.EACCES, "Permission denied", os.fspath(path))
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(crypto_module.os, "open", refuse_new_files)


@pytest.mark.parametrize(
    ("setup", "error"),
    [(_fsync_fails, OSError), (_write_fails, OSError), (_staging_refused, PermissionError)],
    ids=["fsync", "short write", "create"],
)
def test_errors_of_key_creation_name_the_key_file(tmp_path, monkeypatch, setup, error):
    setup(monkeypatch)
    with pytest.raises(error) as raised:
        CredentialStore(tmp_path / "store")
    assert type(raised.value) is error
    assert raised.value.filename == str(tmp_path / "store" / ".key")
    monkeypatch.undo()
    assert sorted(os.listdir(tmp_path / "store")) == []


# --- the store directory and clear ------------------------------------------------------

@posix_only
def test_the_default_directory_is_created_private_under_any_umask(vault, config_dir):
    old = os.umask(0)
    try:
        CredentialStore()
    finally:
        os.umask(old)
    assert stat.S_IMODE(config_dir.stat().st_mode) == 0o700


@posix_only
@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_clear_syncs_the_directory_after_removing_the_file(tmp_path):
    directory = tmp_path / "store"
    CredentialStore(directory).save_token("erp", "jwt", 60)
    trace = tmp_path / "trace"
    subprocess.run(
        ["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=unlink,unlinkat,openat,fsync",
         sys.executable, "-c",
         "import sys; from ravelo.auth.storage.vaultkeep import CredentialStore; "
         "s = CredentialStore(sys.argv[1]); print('clear', flush=True); s.clear()", str(directory)],
        check=True, timeout=60, capture_output=True)
    calls = trace.read_text().splitlines()
    unlinked = next(i for i, line in enumerate(calls) if "credentials.bin\"" in line and "unlink" in line)
    directory_fds = {line.rsplit("=", 1)[1].strip() for line in calls[unlinked:]
                     if "openat(" in line and f'"{directory}"' in line and "O_DIRECTORY" in line}
    assert any(f"fsync({fd})" in line for line in calls[unlinked:] for fd in directory_fds)
    assert not (directory / "credentials.bin").exists()


AUDITED_READ = """
import json, sys
from pathlib import PosixPath
from ravelo.auth.storage.vaultkeep import CredentialStore

class Substituted(PosixPath):
    pass

events = []
sys.addaudithook(lambda event, args: events.append([event, *map(str, args)]) if event == "open" else None)
store = CredentialStore(sys.argv[1])
if sys.argv[2] == "substituted":
    store._path = Substituted(store._path)
events.clear()
store.load()
print(json.dumps(events))
"""


@posix_only
def test_reading_a_plain_path_is_audited_as_read_bytes_audits_it(tmp_path):
    directory = tmp_path / "store"
    CredentialStore(directory).save_token("erp", "jwt", 60)
    plain = run(AUDITED_READ, directory, "plain")
    substituted = run(AUDITED_READ, directory, "substituted")
    assert plain == substituted
    assert [event[:3] for event in plain] == [["open", str(directory / "credentials.bin"), "r"]]


NOT_OURS_TO_CHANGE = """
import json, os, sys
from ravelo.auth.storage.vaultkeep import CredentialStore
store = CredentialStore.__new__(CredentialStore)
import ravelo.auth.storage.vaultkeep as vaultkeep
from pathlib import Path
from ravelo.auth.storage.crypto import Crypto
store._use_keyring = False
store._dir = Path(sys.argv[1])
store._path = store._dir / "credentials.bin"
store._crypto = Crypto(store._dir / ".key")
os.setgid(4243)
os.setuid(4243)
try:
    store.load()
    print(json.dumps("returned"))
except OSError as error:
    print(json.dumps([type(error).__name__, error.filename]))
"""


@pytest.mark.parametrize("lock_file", ["absent", "present"])
@posix_only
@pytest.mark.skipif(os.geteuid() != 0, reason="a directory one may not change needs another user")
def test_an_unusable_file_in_a_directory_one_may_not_change_is_reported_alike(tmp_path, lock_file):
    # Whether or not the lock file exists yet, unlink's refusal is what the caller sees.
    import tempfile

    outer = pathlib.Path(tempfile.mkdtemp())
    try:
        os.chmod(outer, 0o755)
        directory = outer / "store"
        CredentialStore(directory)
        (directory / "credentials.bin").write_bytes(b"damaged")
        if lock_file == "present":
            (directory / ".credentials.lock").touch()
        for name in os.listdir(directory):
            os.chown(directory / name, 4243, 4243)
        os.chown(directory, 4243, 4243)
        os.chmod(directory, 0o500)
        out = run(NOT_OURS_TO_CHANGE, directory)
    finally:
        os.chmod(outer / "store", 0o700)
        shutil.rmtree(outer)
    assert out == ["PermissionError", str(directory / "credentials.bin")]
