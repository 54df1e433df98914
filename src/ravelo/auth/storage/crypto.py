"""AES-256-GCM encryption of the credential file, with a key kept beside it."""

from __future__ import annotations

import errno
import os
import secrets
import stat
import time
from pathlib import Path

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None

if os.name == "nt":
    # Mode bits keep nobody out on Windows: the key is created by the
    # credential store's own file layer, with an access list for the user.
    from ravelo.auth.storage import _store_files
else:
    _store_files = None

_KEY_BYTES = 32  # AES-256
_NONCE_BYTES = 12  # 96-bit GCM nonce
_TAG_BYTES = 16


class Crypto:
    """Encrypts text with the key in ``key_path``, creating the key on first use.

    The encrypted form is the nonce followed by the ciphertext and its tag.
    """

    def __init__(self, key_path: Path | str) -> None:
        self._key_path = Path(key_path)
        self._aead = AESGCM(self._load_or_create_key())

    def encrypt(self, text: str) -> bytes:
        nonce = secrets.token_bytes(_NONCE_BYTES)
        return nonce + self._aead.encrypt(nonce, text.encode("utf-8"), None)

    def decrypt(self, data: bytes) -> str:
        data = bytes(data)
        if len(data) < _NONCE_BYTES + _TAG_BYTES:
            raise InvalidTag()
        nonce, sealed = data[:_NONCE_BYTES], data[_NONCE_BYTES:]
        return self._aead.decrypt(nonce, sealed, None).decode("utf-8")

    def _load_or_create_key(self) -> bytes:
        try:
            return self._read_key()
        except FileNotFoundError:
            pass
        self._key_path.parent.mkdir(parents=True, exist_ok=True)
        try:
            self._create_key()
        except FileExistsError:
            pass  # another process made it first: use theirs
        return self._read_key()

    def _read_key(self) -> bytes:
        key = _read_key_file(self._key_path)
        if len(key) != _KEY_BYTES:
            raise ValueError(f"key file {self._key_path} does not hold a {_KEY_BYTES * 8}-bit key")
        return key

    def _create_key(self) -> None:
        # The key never exists half-written under its name, and an existing key
        # is never replaced: FileExistsError when somebody else created it first.
        try:
            for _ in range(_CREATE_ATTEMPTS):
                if _place_new_key(self._key_path, secrets.token_bytes(_KEY_BYTES)):
                    return
            raise FileNotFoundError(errno.ENOENT, "the new key's file kept vanishing")
        except FileExistsError:
            raise
        except OSError as error:
            raise _naming(error, self._key_path) from error


# On Windows there are no mode bits to set: _store_files gives the key's file
# an access list of its own instead.
_POSIX = os.name == "posix"
_O_BINARY = getattr(os, "O_BINARY", 0)
_O_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
_O_NOCTTY = getattr(os, "O_NOCTTY", 0)
_O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)

# A creation whose new file a concurrent cleanup removed starts again.
_CREATE_ATTEMPTS = 5
# How long a reader waits for a key that is being written in place.
_KEY_WAIT_SECONDS = 2.0
# Errors of os.link on file systems without hard links (FAT, exFAT, some
# network shares).
_NO_HARD_LINKS = frozenset({errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.ENOSYS})
# Windows: how long the new key's file may be held open by another program
# (a scanner looking at a file just written) before its rename gives up, as
# the store waits for a reader of the credential file; and that error.
_RENAME_PATIENCE_SECONDS = 5.0
_ERROR_SHARING_VIOLATION = 32


def _naming(error: OSError, path: Path) -> OSError:
    """The same failure, naming the key file rather than a staging name or none
    (with its Windows error code, where it has one)."""
    code = error.errno if error.errno is not None else errno.EIO
    named = OSError(code, error.strerror or str(error), os.fspath(path))
    # Set afterwards: given to OSError, it would decide the errno.
    winerror = getattr(error, "winerror", None)
    if winerror is not None:
        named.winerror = winerror
    return named


def _read_key_file(path: Path) -> bytes:
    """The key file's bytes, at most one more than a key holds.

    Only a regular file is read (a symbolic link to one is followed); the open
    never blocks, so a FIFO or device at the name fails at once. A key being
    written in place (see `_create_in_place`) is waited for, and an empty key
    file that a killed creation left behind is removed: FileNotFoundError then,
    and the caller makes a new key.
    """
    deadline = time.monotonic() + _KEY_WAIT_SECONDS
    while True:
        key = _try_read_key(path, patient=time.monotonic() < deadline)
        if key is not None:
            return key
        time.sleep(0.005)


def _try_read_key(path: Path, patient: bool) -> bytes | None:
    """One read of the key file; None, while `patient`, for a key being written."""
    fd = os.open(path, os.O_RDONLY | _O_NONBLOCK | _O_NOCTTY | _O_BINARY)
    try:
        status = os.fstat(fd)
        if stat.S_ISDIR(status.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fspath(path))
        if not stat.S_ISREG(status.st_mode):
            raise OSError(errno.EINVAL, "not a regular file", os.fspath(path))
        being_written = not _shared_lock(fd)
        if being_written and patient:
            return None
        key = _read_at_most(fd, _KEY_BYTES + 1)
        if len(key) < _KEY_BYTES and fcntl is not None:
            if patient and time.time() - status.st_ctime < _KEY_WAIT_SECONDS:
                return None  # created a moment ago: its creator may not hold its lock yet
            if not key and not being_written and _remove_abandoned(path, fd):
                raise FileNotFoundError(errno.ENOENT, "an abandoned empty key file was removed",
                                        os.fspath(path))
        return key
    finally:
        os.close(fd)


def _remove_abandoned(path: Path, fd: int) -> bool:
    """Removes the empty key file open as `fd`, if nobody writes it and it is
    still at `path` itself (not behind a link): a creation in place killed
    before it wrote the key. Nothing was ever encrypted with it."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    except OSError:
        pass  # no locks on this file system
    try:
        here, held = os.lstat(path), os.fstat(fd)
        if (not stat.S_ISREG(here.st_mode) or held.st_size
                or (here.st_dev, here.st_ino) != (held.st_dev, held.st_ino)):
            return False
        os.unlink(path)
    except FileNotFoundError:
        pass  # removed by another reader: a new key is made all the same
    return True


def _shared_lock(fd: int) -> bool:
    """False while a writer holds the file's exclusive lock; True otherwise,
    also where the file system has no locks."""
    if fcntl is None:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    except OSError:
        pass
    return True


def _read_at_most(fd: int, size: int) -> bytes:
    chunks = []
    while size > 0:
        chunk = os.read(fd, size)
        if not chunk:
            break
        chunks.append(chunk)
        size -= len(chunk)
    return b"".join(chunks)


def _write_all(fd: int, data: bytes) -> None:
    """os.write until every byte is written: a short write (file-size limit,
    quota, full disk) goes on or fails, never leaves the key cut short."""
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        if written <= 0:
            raise OSError(errno.EIO, f"could not write the key: {len(view)} bytes left")
        view = view[written:]


def _place_new_key(target: Path, key: bytes) -> bool:
    """Puts a new key file holding `key` at `target`: whole, on the disk,
    private, never replacing one there (FileExistsError).

    The key is written into a private file of its own, which is then given
    the key's name. False when that file vanished meanwhile (a concurrent
    cleanup took it for the leftover of a killed creation): try again.
    """
    staging = target.parent / f".{target.name}.{secrets.token_hex(8)}.new"
    _write_private_file(staging, key)
    try:
        return _give_name(staging, target, key)
    finally:
        _remove_quietly(staging)


def _write_private_file(path: Path, data: bytes) -> None:
    """Creates the new file `path` holding `data`, on the disk and private;
    nothing stays at `path` when that fails."""
    if not _POSIX:
        # An access list for the user alone, given at creation, whatever the
        # directory's list would hand down; written and flushed to the disk.
        _store_files.create_private(path, data)
        return
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _O_BINARY, 0o600)
    try:
        try:
            os.fchmod(fd, 0o600)  # whatever the umask
            _write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
    except BaseException:
        _remove_quietly(path)
        raise


def _remove_quietly(path: Path) -> None:
    """Removes a staging file; one held open (by a scanner, say) stays for the
    store's cleanup of leftovers."""
    try:
        path.unlink(missing_ok=True)
    except OSError:
        pass


def _give_name(staging: Path, target: Path, key: bytes) -> bool:
    """Gives `staging` the name `target` unless that is taken; see _place_new_key."""
    if not _POSIX:
        # Windows' rename refuses an existing target, and needs no hard links
        # (which FAT drives and some network shares lack).
        try:
            _rename_patiently(staging, target)
        except FileNotFoundError:
            return False
        # The key's bytes are on the disk already. Windows promises nothing
        # for the rename itself; flushing the directory asks for it, which
        # NTFS accepts and some file systems refuse. Refused, the new name
        # reaches the disk later: never with the key half-written.
        try:
            _store_files.sync_directory_of(target)
        except OSError:
            pass
        return True
    try:
        os.link(staging, target)
    except FileNotFoundError:
        return False
    except OSError as error:
        if error.errno not in _NO_HARD_LINKS:
            raise
        _create_in_place(target, key)
        return True
    _sync_directory(target.parent)  # the new name itself must survive a crash
    return True


def _rename_patiently(staging: Path, target: Path) -> None:
    """os.rename, tried again in growing pauses while another program holds
    `staging` open without sharing its deletion (Windows' sharing violation),
    for _RENAME_PATIENCE_SECONDS; any other failure is raised at once."""
    deadline = time.monotonic() + _RENAME_PATIENCE_SECONDS
    pause = 0.001
    while True:
        try:
            os.rename(staging, target)
            return
        except PermissionError as error:
            if (getattr(error, "winerror", None) != _ERROR_SHARING_VIOLATION
                    or time.monotonic() >= deadline):
                raise
        time.sleep(pause)
        pause = min(pause * 2, 0.05)


def _create_in_place(target: Path, key: bytes) -> None:
    """Creates the key file itself, where the file system has no hard links.

    The exclusive create refuses an existing key. An exclusive lock, taken
    right after the create and held until the key is written and on the
    disk, keeps readers out meanwhile: `_read_key_file` waits for it, and
    for the instant before it is taken. A creation killed before it wrote
    leaves an empty key file, which readers remove (`_remove_abandoned`); one
    killed halfway leaves a key file too short to be a key, which readers
    refuse. Neither can have encrypted anything, so removing it by hand loses
    nothing.
    """
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _O_NOFOLLOW | _O_BINARY, 0o600)
    try:
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
            except OSError:
                pass  # no locks on this file system either: the key is written at once
            os.fchmod(fd, 0o600)
            _write_all(fd, key)
            os.fsync(fd)
        except BaseException:
            os.unlink(target)  # nothing half-made stays under the key's name
            raise
    finally:
        os.close(fd)
    _sync_directory(target.parent)


def _sync_directory(directory: Path) -> None:
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
