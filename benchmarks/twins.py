"""Plain-Python twins of the native classes, written from the same steps.

Each method makes the same Python calls, in the same order, as the native
method it stands beside, so that a timing of the two shows what the native
code itself costs or saves. Only the parts the benchmark exercises are here:
the recorder whole, and the credential store on its file storage (a store
given its own directory never uses the vault).
"""

from __future__ import annotations

import fcntl
import json
import os
import re
import stat
import tempfile
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any
from urllib.parse import urlparse

from cryptography.exceptions import InvalidTag

from ravelo.auth.storage.crypto import Crypto


class RecorderTwin:
    """The recorder, as it reads written in Python."""

    def __init__(self) -> None:
        self.responses = {}

    async def capture_json_response(self, response, *, section: str, url_keyword: str) -> None:
        parsed_url = urlparse(response.url)
        if "sellersprite.com" not in parsed_url.netloc.lower():
            return
        if url_keyword not in response.url:
            return
        try:
            payload = await response.json()
        except Exception:
            return
        if not self._matches_section_payload(section, payload):
            return
        self.responses[section] = {"url": response.url, "status": response.status, "payload": payload}

    def _matches_section_payload(self, section: str, payload: Any) -> bool:
        if not isinstance(payload, dict):
            return False
        data = payload.get("data")
        if section in ("frequency", "reverse_frequency"):
            return isinstance(data, list) and any(
                isinstance(item, dict) and "frequency" in item and "keyword" in item for item in data
            )
        if section == "keyword_mining":
            return isinstance(data, dict) and isinstance(data.get("items"), list)
        if section == "keyword_reverse":
            return isinstance(data, dict) and isinstance(data.get("items"), list) and "asin" in data
        if section == "reverse_monthly":
            return isinstance(data, dict) and "monthlyDto" in data and "variations" in data
        if section == "reverse_stats":
            return isinstance(data, dict) and "statDto" in data and "asin" in data
        return False

    def get_payload(self, section: str) -> dict[str, Any] | None:
        item = self.responses.get(section)
        if not item:
            return None
        payload = item.get("payload")
        return payload if isinstance(payload, dict) else None

    def save_all(self, target_dir: Path) -> dict[str, str]:
        target_dir.mkdir(parents=True, exist_ok=True)
        files = {}
        for section, record in self.responses.items():
            path = target_dir / f"{section}.json"
            path.write_text(json.dumps(record, ensure_ascii=False, indent=2), encoding="utf-8")
            files[f"{section}_response"] = str(path)
        return files


class CheckedRecorderTwin(RecorderTwin):
    """The recorder with the argument check of `get_payload` written out in Python."""

    def get_payload(self, section: str) -> dict[str, Any] | None:
        if type(section) is not str:
            raise TypeError(
                f"Argument 'section' has incorrect type (expected str, got {type(section).__name__})"
            )
        return super().get_payload(section)


def _replace_privately(path: Path, data: bytes, mode: int) -> None:
    """Writes `data` beside `path`, flushes it to disk and renames it over `path`."""
    target = os.fspath(path)
    directory, name = os.path.split(target)
    fd, staging = tempfile.mkstemp(prefix=f".{name}.", dir=directory or ".")
    try:
        try:
            os.fchmod(fd, mode)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(staging, target)
    except BaseException:
        os.unlink(staging)
        raise
    dir_fd = os.open(directory or ".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def _remove_leftovers(path: Path) -> None:
    """Removes the new files of replacements of `path` that never completed."""
    directory, name = os.path.split(os.fspath(path))
    pattern = re.compile(re.escape(f".{name}.") + r"[A-Za-z0-9]{6}\Z")
    for entry in os.listdir(directory or "."):
        if pattern.match(entry):
            try:
                os.unlink(os.path.join(directory, entry))
            except FileNotFoundError:
                pass


class _StoreLock:
    """The store's lock file, held by one writer at a time; a thread may nest it."""

    held: dict[str, list] = {}

    def __init__(self, path: Path) -> None:
        self.key = str(path)

    def __enter__(self) -> None:
        held = _StoreLock.held.get(self.key)
        if held is not None:
            held[1] += 1
            return
        try:
            fd = os.open(self.key, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            os.fchmod(fd, 0o600)
        except FileExistsError:
            fd = os.open(self.key, os.O_RDWR | os.O_CLOEXEC)
        fcntl.flock(fd, fcntl.LOCK_EX)
        _StoreLock.held[self.key] = [fd, 1]

    def __exit__(self, *exc_info) -> None:
        held = _StoreLock.held[self.key]
        held[1] -= 1
        if held[1] == 0:
            del _StoreLock.held[self.key]
            os.close(held[0])


class CredentialStoreTwin:
    """The credential store on its encrypted file, as it reads written in Python.

    Like the native store, it holds its lock file from the read to the write
    and clears away what interrupted writes left.
    """

    def __init__(self, base_dir: Path) -> None:
        self._use_keyring = False
        self._dir = Path(base_dir)
        self._dir.mkdir(parents=True, exist_ok=True)
        self._dir.chmod(stat.S_IRUSR | stat.S_IWUSR | stat.S_IXUSR)
        self._path = self._dir / "credentials.bin"
        self._crypto = Crypto(self._dir / ".key")

    def load(self) -> dict | None:
        if not self._path.exists():
            return None
        try:
            data = json.loads(self._crypto.decrypt(self._path.read_bytes()))
            if data is not None and type(data) is not dict:
                raise TypeError(f"Expected dict, got {type(data).__name__}")
            return data
        except (InvalidTag, Exception):
            self._path.unlink(missing_ok=True)
            return None

    def _save(self, data: dict) -> None:
        with _StoreLock(self._dir / ".credentials.lock"):
            text = json.dumps(data)
            _replace_privately(self._path, self._crypto.encrypt(text), stat.S_IRUSR | stat.S_IWUSR)
            _remove_leftovers(self._path)

    def save_token(self, system_key: str, jwt: str, expires_in: int) -> None:
        with _StoreLock(self._dir / ".credentials.lock"):
            data = self.load() or {}
            data.setdefault("tokens", {})
            expires_at = (datetime.now(timezone.utc) + timedelta(seconds=expires_in)).isoformat()
            entry = {"jwt": jwt, "expires_at": expires_at, "saved_at": int(time.time())}
            data["tokens"][system_key] = entry
            self._save(data)
