"""The private module through which crypto.py creates the key on Windows:
the same file layer as the credential store's, tried here where it runs."""

from __future__ import annotations

import os
import stat

import pytest

from conftest import posix_only
from ravelo.auth.storage import _store_files


@pytest.mark.parametrize(("name", "data", "as_str"), [
    (".key", b"k" * 32, False),
    ("运营-clé.key", bytearray(b"\x00\xff" * 16), True),
    (".key", memoryview(b""), False),
    (".key", b"x" * 100_000, True),
], ids=["bytes", "non-ASCII name, bytearray, str path", "empty memoryview", "large"])
def test_create_private_makes_the_file_holding_the_data(tmp_path, name, data, as_str):
    path = tmp_path / name
    assert _store_files.create_private(str(path) if as_str else path, data) is None
    assert path.read_bytes() == bytes(data)
    assert os.listdir(tmp_path) == [name]


@posix_only
@pytest.mark.parametrize("umask", [0o000, 0o022, 0o777])
def test_create_private_makes_the_file_private_whatever_the_umask(tmp_path, umask):
    old = os.umask(umask)
    try:
        _store_files.create_private(tmp_path / ".key", b"k" * 32)
    finally:
        os.umask(old)
    status = os.stat(tmp_path / ".key")
    assert stat.S_IMODE(status.st_mode) == 0o600
    assert status.st_uid == os.geteuid()


def _file(path):
    path.write_bytes(b"the key already there")


def _directory(path):
    path.mkdir()


def _dangling_link(path):
    path.symlink_to(path.parent / "elsewhere")


@pytest.mark.parametrize("taken_by", [_file, _directory, pytest.param(_dangling_link, marks=posix_only)])
def test_create_private_refuses_a_taken_name_and_names_it(tmp_path, taken_by):
    path = tmp_path / ".key"
    taken_by(path)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(FileExistsError) as raised:
        _store_files.create_private(path, b"k" * 32)
    assert raised.value.filename == str(path)
    assert sorted(os.listdir(tmp_path)) == before
    if path.is_file():
        assert path.read_bytes() == b"the key already there"


def test_create_private_in_a_missing_directory_names_the_file(tmp_path):
    path = tmp_path / "missing" / ".key"
    with pytest.raises(FileNotFoundError) as raised:
        _store_files.create_private(path, b"k")
    assert raised.value.filename == str(path)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(("args", "error"), [
    ((), TypeError),
    (("path",), TypeError),
    (("path", b"data", b"more"), TypeError),
    ((42, b"data"), TypeError),
    (("path", "text, not bytes"), TypeError),
    (("pa\0th", b"data"), ValueError),
])
def test_create_private_refuses_wrong_arguments_and_creates_nothing(tmp_path, monkeypatch, args, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        _store_files.create_private(*args)
    assert os.listdir(tmp_path) == []


def test_sync_directory_of_needs_the_directory(tmp_path):
    assert _store_files.sync_directory_of(tmp_path / "anything") is None
    missing = tmp_path / "missing" / "anything"
    with pytest.raises(FileNotFoundError) as raised:
        _store_files.sync_directory_of(missing)
    assert raised.value.filename == str(missing)
    with pytest.raises(TypeError):
        _store_files.sync_directory_of()
