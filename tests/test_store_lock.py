"""Credential store: the lock between writers under forks, signals, odd lock
files and nested operations.

Each write holds `.credentials.lock` in the store directory from its read to
its write. Children forked meanwhile must not keep it, a Ctrl-C must end the
wait for it, and nothing put at its name may hang, capture or fool the store.
"""

from __future__ import annotations

import json
import os
import signal
import stat
import subprocess
import sys
import time

import pytest

from conftest import posix_only, run_python
from ravelo.auth.storage.vaultkeep import CredentialStore

LOCK = ".credentials.lock"
pytestmark = posix_only

# Runs in a fresh interpreter: forks and signals stay out of pytest's process.
PRELUDE = """
import json, os, sys, threading, time
from pathlib import Path
from ravelo.auth.storage.vaultkeep import CredentialStore

directory = Path(sys.argv[1])
store = CredentialStore(directory)

def tokens():
    return sorted(CredentialStore(directory).load()["tokens"])

# Stops the saves of `store` inside encrypt, with the lock held, until
# released; returns the events (inside, release).
def held_in_encrypt(store):
    inside, release = threading.Event(), threading.Event()
    real_encrypt = store._crypto.encrypt

    def held_encrypt(text):
        inside.set()
        release.wait()
        return real_encrypt(text)

    store._crypto.encrypt = held_encrypt
    return inside, release
"""


def script(body: str, directory, *, timeout: float = 60) -> dict:
    """Runs PRELUDE + body with the store directory; the body prints one JSON line last."""
    result = subprocess.run([sys.executable, "-c", PRELUDE + body, str(directory)],
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def save_elsewhere(directory, key: str) -> float:
    """Saves a token from another process; returns how long that took."""
    return script(f"""
started = time.monotonic()
store.save_token({key!r}, "jwt", 60)
print(json.dumps(time.monotonic() - started))
""", directory)


# --- fork ------------------------------------------------------------------------------------


def test_a_child_forked_while_the_lock_is_held_does_not_keep_it(tmp_path):
    # The child lives on (a worker process), long after the parent's save.
    out = script("""
real_encrypt = store._crypto.encrypt
child = []

def forking_encrypt(text):
    if not child:
        pid = os.fork()
        if pid == 0:
            quiet = os.open(os.devnull, os.O_WRONLY)
            os.dup2(quiet, 1)
            os.dup2(quiet, 2)
            time.sleep(60)
            os._exit(0)
        child.append(pid)
    return real_encrypt(text)

store._crypto.encrypt = forking_encrypt
store.save_token("parent", "jwt", 60)
print(json.dumps(child[0]))
""", tmp_path / "store")
    try:
        assert save_elsewhere(tmp_path / "store", "next") < 5
    finally:
        os.kill(out, signal.SIGKILL)
    assert CredentialStore(tmp_path / "store").load()["tokens"].keys() == {"parent", "next"}


def test_a_child_forked_from_another_thread_saves_once_the_parent_is_done(tmp_path):
    out = script("""
other = CredentialStore(directory)
inside, release = held_in_encrypt(other)
saver = threading.Thread(target=other.save_token, args=("parent", "jwt", 60))
saver.start()
inside.wait()
pid = os.fork()
if pid == 0:
    started = time.monotonic()
    try:
        CredentialStore(directory).save_token("child", "jwt", 60)
    except BaseException as error:
        print(repr(error), file=sys.stderr, flush=True)
        os._exit(1)
    os._exit(0 if time.monotonic() - started < 8 else 2)
time.sleep(0.5)  # the child is waiting for the parent's lock now
release.set()
saver.join()
_, status = os.waitpid(pid, 0)
print(json.dumps([os.waitstatus_to_exitcode(status), tokens()]))
""", tmp_path / "store")
    assert out == [0, ["child", "parent"]]


def test_an_operation_under_way_at_the_fork_cannot_finish_in_the_child(tmp_path):
    out = script("""
real_encrypt = store._crypto.encrypt
child = []

def forking_encrypt(text):
    if not child:
        child.append(os.fork())
    return real_encrypt(text)

store._crypto.encrypt = forking_encrypt
try:
    store.save_token(f"from-{os.getpid()}", "jwt", 60)
    outcome = "saved"
except RuntimeError as error:
    outcome = str(error)
if child[0] == 0:
    print(outcome, file=sys.stderr, flush=True)
    os._exit(0 if "forked" in outcome else 1)
_, status = os.waitpid(child[0], 0)
print(json.dumps([outcome, os.waitstatus_to_exitcode(status), tokens(), os.getpid()]))
""", tmp_path / "store")
    outcome, child_status, saved, parent = out
    assert outcome == "saved" and child_status == 0
    assert saved == [f"from-{parent}"]


# --- waiting ---------------------------------------------------------------------------------

HOLD_LOCK = """
import fcntl, sys, time
with open(sys.argv[1], "a") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    print("held", flush=True)
    time.sleep(float(sys.argv[2]))
"""


@pytest.fixture
def lock_held(tmp_path):
    """The lock of a fresh store directory, held by another process for 30 s."""
    directory = tmp_path / "store"
    CredentialStore(directory).save_token("before", "jwt", 60)
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(directory / LOCK), "30"],
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"
    yield directory
    holder.kill()
    holder.wait()


@pytest.mark.parametrize(
    ("setup", "expected"),
    [
        ("", "KeyboardInterrupt"),
        ("def stop(*_):\n    raise LookupError('stop')\nsignal.signal(signal.SIGINT, stop)",
         "LookupError"),
    ],
    ids=["KeyboardInterrupt", "handler raising"],
)
def test_a_signal_whose_handler_raises_ends_the_wait(lock_held, setup, expected):
    waiter = subprocess.Popen([sys.executable, "-c", PRELUDE + f"""
import signal
{setup}
print("waiting", flush=True)
try:
    store.save_token("during", "jwt", 60)
except BaseException as error:
    print(json.dumps([type(error).__name__, time.monotonic()]), flush=True)
""", str(lock_held)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert waiter.stdout.readline().strip() == "waiting"
    time.sleep(0.5)
    sent = time.monotonic()
    waiter.send_signal(signal.SIGINT)
    out, err = waiter.communicate(timeout=20)
    name, raised = json.loads(out)
    assert name == expected, err
    # Well before the lock's own 10 s timeout (it is meant to take 0.1 s).
    assert raised - sent < 2
    assert "during" not in CredentialStore(lock_held).load()["tokens"]


def test_operations_nest_through_another_spelling_of_the_directory(tmp_path):
    (tmp_path / "w").mkdir()
    out = script("""
other = CredentialStore(directory.parent / ".." / directory.parent.name / directory.name)
real_encrypt = store._crypto.encrypt
nested = []

def encrypt_after_a_nested_save(text):
    if not nested:
        started = time.monotonic()
        other.save_token("inner", "jwt", 60)
        nested.append(time.monotonic() - started)
    return real_encrypt(text)

store._crypto.encrypt = encrypt_after_a_nested_save
store.save_token("outer", "jwt", 60)
print(json.dumps(nested))
""", tmp_path / "w" / "store")
    assert out[0] < 5


# --- what may lie at the lock's name ---------------------------------------------------------


def _symlink_to_a_file(path, tmp_path):
    target = tmp_path / "elsewhere"
    target.write_text("not yours")
    target.chmod(0o644)
    path.symlink_to(target)
    return lambda: target.read_text() == "not yours" and stat.S_IMODE(target.stat().st_mode) != 0o600


def _symlink_to_nowhere(path, tmp_path):
    path.symlink_to(tmp_path / "missing")
    return lambda: not (tmp_path / "missing").exists()


def _fifo(path, tmp_path):
    os.mkfifo(path)
    return lambda: stat.S_ISFIFO(path.lstat().st_mode)


def _directory(path, tmp_path):
    path.mkdir()
    return path.is_dir


@pytest.mark.parametrize("setup", [_symlink_to_a_file, _symlink_to_nowhere, _fifo, _directory],
                         ids=["symlink", "dangling symlink", "FIFO", "directory"])
def test_anything_but_a_regular_lock_file_is_refused_at_once(tmp_path, setup):
    directory = tmp_path / "store"
    directory.mkdir()
    untouched = setup(directory / LOCK, tmp_path)
    # In a child, so that a blocking open fails the test instead of hanging it.
    out = script("""
try:
    store.save_token("erp", "jwt", 60)
    print(json.dumps(None))
except OSError as error:
    print(json.dumps([error.filename, str(error)]))
""", directory, timeout=20)
    assert out is not None and out[0] == str(directory / LOCK)
    assert untouched()
    assert not (directory / "credentials.bin").exists()


def test_a_terminal_at_the_lock_name_never_becomes_the_controlling_terminal(tmp_path):
    directory = tmp_path / "store"
    directory.mkdir()
    out = script(f"""
master, slave = os.openpty()
os.symlink(os.ttyname(slave), {str(directory / LOCK)!r})
if os.fork() == 0:
    os.setsid()  # no controlling terminal: the first terminal opened would become it
    try:
        CredentialStore(directory).save_token("erp", "jwt", 60)
        refused = False
    except OSError:
        refused = True
    try:
        os.close(os.open("/dev/tty", os.O_RDWR))
        captured = True
    except OSError:
        captured = False
    os._exit(0 if refused and not captured else 1)
_, status = os.wait()
print(json.dumps(os.waitstatus_to_exitcode(status)))
""", directory, timeout=20)
    assert out == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_a_lock_file_of_another_user_is_refused(tmp_path):
    store = CredentialStore(tmp_path / "store")
    (store.base_dir / LOCK).touch()
    os.chown(store.base_dir / LOCK, 4242, 4242)
    with pytest.raises(PermissionError) as raised:
        store.save_token("erp", "jwt", 60)
    assert raised.value.filename == str(store.base_dir / LOCK)
    assert not store._path.exists()


@pytest.mark.parametrize("mode", [0o666, 0o644, 0o400, 0o4600])
def test_a_lock_file_with_another_mode_is_made_private_again(tmp_path, mode):
    store = CredentialStore(tmp_path / "store")
    (store.base_dir / LOCK).touch()
    os.chmod(store.base_dir / LOCK, mode)
    store.save_token("erp", "jwt", 60)
    assert stat.S_IMODE((store.base_dir / LOCK).stat().st_mode) == 0o600


# --- descriptors -----------------------------------------------------------------------------

O_CLOEXEC = 0o2000000  # the flags field of /proc/<pid>/fdinfo is octal


def open_descriptors(marker: str) -> dict[int, bool]:
    """Descriptors of this process whose file's path holds `marker`, and
    whether each is close-on-exec."""
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
            with open(f"/proc/self/fdinfo/{name}") as info:
                flags = next(int(line.split()[1], 8) for line in info if line.startswith("flags:"))
        except (OSError, StopIteration):
            continue
        if marker in target:
            found[int(name)] = bool(flags & O_CLOEXEC)
    return found


@pytest.mark.skipif(not os.path.isdir("/proc/self/fdinfo"), reason="needs /proc")
def test_every_descriptor_the_store_opens_is_close_on_exec(tmp_path):
    # A program started by another thread mid-save must not inherit the lock
    # or a writable descriptor to the credentials.
    import threading

    store = CredentialStore(tmp_path / "store")
    seen: dict[str, set[bool]] = {LOCK: set(), ".credentials.bin.": set()}
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            for marker, flags in seen.items():
                flags.update(open_descriptors(marker).values())

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        big = "x" * 4_000_000  # a write that takes a while
        for _ in range(40):
            store.save_token("erp", big, 60)
            if all(seen.values()):
                break
    finally:
        stop.set()
        watcher.join()
    assert seen == {LOCK: {True}, ".credentials.bin.": {True}}


# --- what may happen to the lock while it is held or waited for --------------------------------


def test_a_lock_file_removed_while_held_costs_no_writer_its_update(tmp_path):
    # Somebody tidies a "stale" lock file away while a save holds it.
    out = script("""
first = CredentialStore(directory)
inside, release = held_in_encrypt(first)
outcome = []

def save_first():
    try:
        first.save_token("first", "jwt", 60)
        outcome.append("saved")
    except RuntimeError as error:
        outcome.append(str(error))

saver = threading.Thread(target=save_first)
saver.start()
inside.wait()
os.unlink(directory / ".credentials.lock")
second = threading.Thread(target=CredentialStore(directory).save_token, args=("second", "jwt", 60))
second.start()
time.sleep(0.5)
release.set()
saver.join()
second.join()
print(json.dumps([outcome, tokens()]))
""", tmp_path / "store")
    # The first writer learns that its lock no longer excluded anybody, and
    # writes nothing over what the second one saved meanwhile.
    assert out == [["the credential store's lock file was removed or replaced while it was held: "
                    "nothing was written"], ["second"]]


# Saves that wait for the lock and give up after 30 ms each, stopped by an alarm.
GIVE_UP_WAITS = """
import signal

class Stop(Exception):
    pass

def stop(*_):
    raise Stop

signal.signal(signal.SIGALRM, stop)

def give_up_waits(count):
    for _ in range(count):
        signal.setitimer(signal.ITIMER_REAL, 0.03)
        try:
            store.save_token("never", "jwt", 60)
        except Stop:
            pass
    signal.setitimer(signal.ITIMER_REAL, 0)
"""


def test_waits_given_up_against_a_stuck_holder_leave_a_bounded_number_of_threads(lock_held):
    out = script(GIVE_UP_WAITS + """
def threads_and_descriptors():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

before = threads_and_descriptors()
give_up_waits(40)
print(json.dumps([before, threads_and_descriptors()]))
""", lock_held)
    (threads_before, fds_before), (threads_after, fds_after) = out
    assert threads_after - threads_before <= 16
    assert fds_after - fds_before <= 16


def test_a_child_forked_once_the_parents_waiting_threads_are_used_up_gets_one_of_its_own(lock_held):
    # The parent's waiting threads, stuck behind the holder, stay with the
    # parent: the child's wait gets a thread (and so a place in the queue).
    out = script(GIVE_UP_WAITS + """
give_up_waits(20)
pid = os.fork()
if pid == 0:
    before = len(os.listdir("/proc/self/task"))
    give_up_waits(1)
    os._exit(len(os.listdir("/proc/self/task")) - before)
_, status = os.waitpid(pid, 0)
print(json.dumps(os.waitstatus_to_exitcode(status)))
""", lock_held)
    assert out == 1


def test_a_child_forked_by_a_signal_handler_during_the_wait_gives_up_at_once(lock_held):
    out = script("""
import signal

forked = []

def fork_here(*_):
    forked.append(os.fork())

signal.signal(signal.SIGALRM, fork_here)
signal.setitimer(signal.ITIMER_REAL, 0.2)
started = time.monotonic()
try:
    store.save_token("during", "jwt", 60)
    outcome = "saved"
except BaseException as error:
    outcome = type(error).__name__
if forked and forked[0] == 0:
    os._exit(0 if outcome == "RuntimeError" and time.monotonic() - started < 3 else 1)
_, status = os.waitpid(forked[0], 0)
print(json.dumps([os.waitstatus_to_exitcode(status), outcome]))
""", lock_held, timeout=60)
    # The parent goes on waiting for the lock (held for 30 s: it times out).
    assert out == [0, "TimeoutError"]


def test_load_in_a_child_forked_while_it_decides_deletes_nothing(tmp_path):
    out = script("""
from pathlib import Path
path = directory / "credentials.bin"
path.write_bytes(b"damaged")
real_decrypt = store._crypto.decrypt
child = []

def forking_decrypt(data):
    if not child:
        child.append(os.fork())
        if child[0] == 0:
            time.sleep(1)  # the parent has saved a new login by now
    return real_decrypt(data)

store._crypto.decrypt = forking_decrypt
store.load()
if child[0] == 0:
    os._exit(0)
CredentialStore(directory).save_session("new", "ops@example.com", "2031-01-01T00:00:00+00:00")
os.waitpid(child[0], 0)
print(json.dumps(CredentialStore(directory).load()["session_id"]))
""", tmp_path / "store")
    assert out == "new"
