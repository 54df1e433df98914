"""Crypto: the key file beside the credential file and the AES-256-GCM layout."""

from __future__ import annotations

import os
import stat

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from conftest import posix_only
from ravelo.auth.storage.crypto import Crypto

NONCE = 12
TAG = 16


def mode_of(path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("umask", [0o000, 0o022, 0o077, 0o777])
@posix_only
def test_new_key_is_private_whatever_the_umask(tmp_path, umask):
    key_path = tmp_path / "nested" / "deeper" / ".key"
    old = os.umask(umask)
    try:
        Crypto(key_path)
    finally:
        os.umask(old)
    assert mode_of(key_path) == 0o600
    assert len(key_path.read_bytes()) == 32
    # Nothing but the key itself is left behind in its directory.
    assert os.listdir(key_path.parent) == [".key"]


def test_accepts_a_str_path(tmp_path):
    key_path = tmp_path / ".key"
    Crypto(str(key_path))
    assert key_path.is_file()


def test_existing_key_is_reused(tmp_path):
    key_path = tmp_path / ".key"
    first = Crypto(key_path)
    key = key_path.read_bytes()
    sealed = first.encrypt("hello")

    second = Crypto(key_path)
    assert key_path.read_bytes() == key
    assert second.decrypt(sealed) == "hello"
    assert first.decrypt(second.encrypt("back")) == "back"


def test_layout_is_nonce_ciphertext_tag_under_the_stored_key(tmp_path):
    key_path = tmp_path / ".key"
    crypto = Crypto(key_path)
    text = '{"email": "\\u8fd0\\u8425@example.cn"}'
    sealed = crypto.encrypt(text)

    assert isinstance(sealed, bytes)
    assert len(sealed) == NONCE + len(text.encode()) + TAG
    assert text.encode() not in sealed
    plain = AESGCM(key_path.read_bytes()).decrypt(sealed[:NONCE], sealed[NONCE:], None)
    assert plain == text.encode()


@pytest.mark.parametrize("text", ["", "{}", "运营 non-ASCII ✓", "x" * 10_000])
def test_round_trip(tmp_path, text):
    crypto = Crypto(tmp_path / ".key")
    assert crypto.decrypt(crypto.encrypt(text)) == text


def test_every_encryption_takes_a_fresh_nonce(tmp_path):
    crypto = Crypto(tmp_path / ".key")
    nonces = {crypto.encrypt("same text")[:NONCE] for _ in range(50)}
    assert len(nonces) == 50


def test_wrong_key_is_refused(tmp_path):
    sealed = Crypto(tmp_path / "a" / ".key").encrypt("secret")
    with pytest.raises(InvalidTag):
        Crypto(tmp_path / "b" / ".key").decrypt(sealed)


@pytest.mark.parametrize("where", ["nonce", "ciphertext", "tag"])
def test_altered_data_is_refused(tmp_path, where):
    crypto = Crypto(tmp_path / ".key")
    sealed = bytearray(crypto.encrypt("secret text"))
    index = {"nonce": 0, "ciphertext": NONCE + 2, "tag": len(sealed) - 1}[where]
    sealed[index] ^= 0x01
    with pytest.raises(InvalidTag):
        crypto.decrypt(bytes(sealed))


@pytest.mark.parametrize("length", [0, 1, NONCE, NONCE + TAG - 1])
def test_data_too_short_is_refused(tmp_path, length):
    crypto = Crypto(tmp_path / ".key")
    with pytest.raises(InvalidTag):
        crypto.decrypt(b"\0" * length)


def test_truncated_encryption_is_refused(tmp_path):
    crypto = Crypto(tmp_path / ".key")
    sealed = crypto.encrypt("secret text")
    with pytest.raises(InvalidTag):
        crypto.decrypt(sealed[:-1])


class _Recording:
    """Stands in for the module `_store_files`, calling the real one and
    noting each call."""

    def __init__(self, real):
        self.real = real
        self.calls = []

    def __getattr__(self, name):
        def call(*args):
            self.calls.append((name, *args))
            return getattr(self.real, name)(*args)
        return call


def test_the_windows_way_creates_the_key_through_the_private_create_and_syncs_its_name(tmp_path, monkeypatch):
    # Windows' own branch, run here: the one place it runs outside Windows.
    import ravelo.auth.storage.crypto as crypto
    from ravelo.auth.storage import _store_files

    recording = _Recording(_store_files)
    monkeypatch.setattr(crypto, "_POSIX", False)
    monkeypatch.setattr(crypto, "_store_files", recording)
    key_path = tmp_path / ".key"
    first = Crypto(key_path)

    (create, staging, key), (sync, synced) = recording.calls
    assert (create, sync, synced) == ("create_private", "sync_directory_of", key_path)
    assert staging.parent == tmp_path and staging.name.startswith("..key.") and staging.name.endswith(".new")
    assert key_path.read_bytes() == key and len(key) == 32
    assert os.listdir(tmp_path) == [".key"]
    # Made once: the next instance reads it.
    assert Crypto(key_path).decrypt(first.encrypt("same key")) == "same key"
    assert len(recording.calls) == 2


def _refusal(winerror):
    """What os.rename raises on Windows when it is refused with `winerror`."""
    error = PermissionError(13, "refused", "staging", None, "target")
    error.winerror = winerror  # an attribute of every OSError on Windows
    return error


@pytest.mark.parametrize(
    ("refusals", "raised"),
    [([32, 32, 32], None),   # a scanner holds the new file open a moment: waited for
     ([5], 5),               # access denied: raised at once
     ([32] * 1000, 32)],     # held open for longer than the patience
    ids=["held a moment", "denied", "held too long"],
)
def test_the_windows_way_waits_for_a_program_holding_the_new_key_open_and_no_longer(
        tmp_path, monkeypatch, refusals, raised):
    import ravelo.auth.storage.crypto as crypto
    from ravelo.auth.storage import _store_files

    real_rename = os.rename
    left = list(refusals)

    def rename(source, destination):
        if left:
            raise _refusal(left.pop(0))
        real_rename(source, destination)

    monkeypatch.setattr(crypto, "_POSIX", False)
    monkeypatch.setattr(crypto, "_store_files", _store_files)
    monkeypatch.setattr(crypto, "_RENAME_PATIENCE_SECONDS", 0.2)
    monkeypatch.setattr(crypto.os, "rename", rename)
    key_path = tmp_path / ".key"
    if raised is None:
        Crypto(key_path)
        assert len(key_path.read_bytes()) == 32
        assert os.listdir(tmp_path) == [".key"]
        return
    with pytest.raises(PermissionError) as caught:
        Crypto(key_path)
    # Named after the key file, with the Windows code kept; nothing left.
    assert (caught.value.filename, caught.value.winerror) == (str(key_path), raised)
    assert os.listdir(tmp_path) == []
    if raised == 5:
        assert not left  # tried once: nothing to wait for
    else:
        assert left  # given up at the patience, while the file was still held
