"""AES-256-GCM encryption of the credential file, with a key kept beside it."""

from __future__ import annotations

import os
import secrets
from pathlib import Path

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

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
        key = self._key_path.read_bytes()
        if len(key) != _KEY_BYTES:
            raise ValueError(f"key file {self._key_path} does not hold a {_KEY_BYTES * 8}-bit key")
        return key

    def _create_key(self) -> None:
        # The key is written whole into a private file that is then put into
        # place without replacing anything: the key file never exists
        # half-written, and the move fails if somebody else created it first.
        parent = self._key_path.parent
        staging = parent / f".{self._key_path.name}.{secrets.token_hex(8)}.new"
        fd = os.open(staging, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _O_BINARY, 0o600)
        try:
            try:
                if _POSIX:
                    os.fchmod(fd, 0o600)  # whatever the umask
                _write_all(fd, secrets.token_bytes(_KEY_BYTES))
                os.fsync(fd)
            finally:
                os.close(fd)
            _place_exclusively(staging, self._key_path)
        finally:
            try:
                staging.unlink(missing_ok=True)
            except OSError:
                pass  # a scanner holding the spent name open: the key is in place


# On Windows the key lives in the user's profile, whose access list already
# keeps other users out: there are no mode bits to set.
_POSIX = os.name == "posix"
_O_BINARY = getattr(os, "O_BINARY", 0)


def _write_all(fd: int, data: bytes) -> None:
    """os.write until every byte is written: a short write (file-size limit,
    quota, full disk) goes on or fails, never leaves the key cut short."""
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        if written <= 0:
            raise OSError(f"could not write the key: {len(view)} bytes left")
        view = view[written:]


def _place_exclusively(staging: Path, target: Path) -> None:
    """Gives `staging` the name `target`; FileExistsError if `target` exists."""
    if not _POSIX:
        # Windows' rename refuses an existing target, and needs no hard links
        # (which FAT drives and some network shares lack).
        os.rename(staging, target)
        return
    os.link(staging, target)
    # The new name itself must survive a crash.
    directory = os.open(target.parent, os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)
