"""Shared fixtures: keep every test away from the real home directory and vault."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

# A loaded machine generates examples slowly; that says nothing of the code.
settings.register_profile("ravelo", suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("ravelo")

# Before anything imports ravelo.config: the default store directory lives
# under a throw-away home, never under the user's own.
_HOME = tempfile.mkdtemp(prefix="ravelo-test-home-")
_HOME_OWNER = os.getpid()
os.environ["HOME"] = _HOME
os.environ["XDG_CONFIG_HOME"] = os.path.join(_HOME, ".config")
os.environ["XDG_DATA_HOME"] = os.path.join(_HOME, ".local", "share")
# keyring must never reach the machine's own vault from the unit tests; the
# integration tests set up a vault of their own.
os.environ["PYTHON_KEYRING_BACKEND"] = "keyring.backends.fail.Keyring"


def pytest_unconfigure(config):
    # Only by the process that made it: forked children of the tests end too.
    if os.getpid() == _HOME_OWNER:
        shutil.rmtree(_HOME, ignore_errors=True)


# Mode bits, umasks, signals and flock are POSIX things; on Windows access lists
# keep the store's files private, and tests/platform_layer checks them.
posix_only = pytest.mark.skipif(os.name != "posix", reason="POSIX-only behaviour")


class MemoryVault:
    """Stands in for the `keyring` package: get/set/delete_password and `errors`."""

    def __init__(self) -> None:
        import keyring.errors

        self.errors = keyring.errors
        self.items: dict[tuple[str, str], str] = {}
        self.calls: list[tuple] = []
        # An exception (instance) to raise from the named call instead of working.
        self.fail: dict[str, BaseException] = {}

    def _enter(self, name: str, *args) -> None:
        self.calls.append((name, *args))
        if name in self.fail:
            raise self.fail[name]

    def get_password(self, service: str, account: str) -> str | None:
        self._enter("get_password", service, account)
        return self.items.get((service, account))

    def set_password(self, service: str, account: str, password: str) -> None:
        self._enter("set_password", service, account, password)
        self.items[(service, account)] = password

    def delete_password(self, service: str, account: str) -> None:
        self._enter("delete_password", service, account)
        try:
            del self.items[(service, account)]
        except KeyError:
            raise self.errors.PasswordDeleteError("Password not found") from None


@pytest.fixture
def vault(monkeypatch):
    """A memory vault in place of `keyring`, with the vault in use."""
    from ravelo.auth.storage import vaultkeep

    memory = MemoryVault()
    monkeypatch.setattr(vaultkeep, "keyring", memory)
    monkeypatch.setattr(vaultkeep, "_KEYRING_AVAILABLE", True)
    return memory


@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    """CONFIG_DIR pointed at a fresh directory for this test."""
    import ravelo.config

    directory = tmp_path / "config"
    monkeypatch.setattr(ravelo.config, "CONFIG_DIR", directory)
    return directory


def run_python(code: str, *, env: dict[str, str] | None = None, cwd: Path | None = None,
               check: bool = True) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter (for what only happens once per process)."""
    result = subprocess.run(
        [sys.executable, "-X", "dev", "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env={**os.environ, **(env or {})}, cwd=cwd, timeout=120,
    )
    if check and result.returncode != 0:
        raise AssertionError(f"subprocess failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result
