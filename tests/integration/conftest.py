"""Fixtures that run the extension modules against the real things they serve.

Two groups live here:

* ``vault``: a private D-Bus session bus with gnome-keyring's Secret Service
  daemon in it, unlocked with a throw-away password and kept in a temporary
  home, so the user's own keyring is never touched.  ``keyring`` is pointed at
  its SecretService backend, in this process and in the child processes the
  tests start.
* ``browser``: a local HTTP server that plays the SellerSprite web service and
  a headless Chromium driven by Playwright, with the service's host names
  resolved to that server and every other name resolved to nothing.

Missing prerequisites skip a group on a developer machine.  Under CI (``CI``
set) they fail instead, so that a broken install cannot pass as a run of skips.
"""

from __future__ import annotations

import contextlib
import http.server
import importlib.util
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import urlsplit

import pytest

KEYRING_SERVICE = "ravelo-auth"
KEYRING_ACCOUNT = "credentials"
SECRET_SERVICE_BACKEND = "keyring.backends.SecretService.Keyring"

# Host names Chromium sends to the local server: the service's own and, for
# the third-party requests that its pages make, example.org's.
SITE_HOST_PATTERNS = ("sellersprite.com", "*.sellersprite.com", "*.example.org")


def _in_ci() -> bool:
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no")


def unavailable(reason: str):
    """Skip on a developer machine; fail under CI."""
    if _in_ci():
        pytest.fail(f"{reason} (CI is set: integration prerequisites must be installed)",
                    pytrace=False)
    pytest.skip(reason)


def _terminate(proc: subprocess.Popen | None, timeout: float = 5.0) -> None:
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout)


# --------------------------------------------------------------------------
# Secret Service
# --------------------------------------------------------------------------

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
# No <servicedir>: nothing is started on demand, so a daemon that a test stops
# stays stopped until the fixture starts it again.


class SecretServiceSession:
    """A private session bus with gnome-keyring's Secret Service in it."""

    password = "throw-away-test-password"
    secrets_name = "org.freedesktop.secrets"

    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.xdg = {
            "XDG_DATA_HOME": root / "data",
            "XDG_CONFIG_HOME": root / "config",
            "XDG_CACHE_HOME": root / "cache",
        }
        # Unix socket paths are short-lived and length-limited: keep the
        # runtime directory (bus socket, keyring control socket) short.
        self.runtime = Path(tempfile.mkdtemp(prefix="rv-bus-"))
        self.runtime.chmod(0o700)
        self.socket = self.runtime / "bus"
        self.address = f"unix:path={self.socket}"
        self.log = root / "daemons.log"
        self._bus: subprocess.Popen | None = None
        self._daemon: subprocess.Popen | None = None

    # environment --------------------------------------------------------

    def env(self) -> dict[str, str]:
        """Environment for every process that should see this vault only."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                            "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK")}
        env["HOME"] = str(self.home)
        env.update({k: str(v) for k, v in self.xdg.items()})
        env["XDG_RUNTIME_DIR"] = str(self.runtime)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        env["PYTHON_KEYRING_BACKEND"] = SECRET_SERVICE_BACKEND
        return env

    # processes ----------------------------------------------------------

    def start(self) -> None:
        for d in (self.home, *self.xdg.values()):
            d.mkdir(parents=True, exist_ok=True)
        config = self.root / "session-bus.conf"
        config.write_text(_BUS_CONFIG.format(socket=self.socket))
        with open(self.log, "ab") as log:
            self._bus = subprocess.Popen(
                ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"],
                env=self.env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True,
            )
        self._wait(lambda: self._ask_bus("GetId") is not None, self._bus,
                   "dbus-daemon did not come up")
        self.start_daemon()

    def start_daemon(self) -> None:
        if self.daemon_running:
            return
        with open(self.log, "ab") as log:
            self._daemon = subprocess.Popen(
                ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                env=self.env(), stdin=subprocess.PIPE, stdout=log, stderr=log,
                start_new_session=True,
            )
        # --unlock reads the password from stdin up to end-of-file; it unlocks
        # the login keyring, creating it (as the default collection) at first.
        self._daemon.stdin.write(self.password.encode())
        self._daemon.stdin.close()
        self._wait(lambda: self._ask_bus("NameHasOwner", self.secrets_name), self._daemon,
                   "gnome-keyring-daemon did not claim org.freedesktop.secrets")

    def stop_daemon(self) -> None:
        _terminate(self._daemon)
        self._daemon = None
        self._wait(lambda: not self._ask_bus("NameHasOwner", self.secrets_name), None,
                   "org.freedesktop.secrets still owned after the daemon stopped")

    @property
    def daemon_running(self) -> bool:
        return self._daemon is not None and self._daemon.poll() is None

    def close(self) -> None:
        try:
            _terminate(self._daemon)
            _terminate(self._bus)
        finally:
            self._daemon = self._bus = None
            shutil.rmtree(self.runtime, ignore_errors=True)

    def _ask_bus(self, method: str, *args):
        from jeepney.bus_messages import message_bus
        from jeepney.io.blocking import open_dbus_connection

        try:
            with open_dbus_connection(bus=self.address) as conn:
                msg = getattr(message_bus, method)(*args)
                return conn.send_and_get_reply(msg, timeout=5).body[0]
        except (OSError, ConnectionError):
            return None

    def _wait(self, ready, proc, what: str, timeout: float = 15.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if ready():
                return
            if proc is not None and proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"{what}; log:\n{self.log_text()}")

    def log_text(self) -> str:
        try:
            return self.log.read_text(errors="replace")
        except OSError:
            return ""

    # the entry, as other programs see it -------------------------------

    def _secret_tool(self, *args: str, stdin: str | None = None) -> subprocess.CompletedProcess:
        return subprocess.run(
            ["secret-tool", *args], input=stdin, env=self.env(),
            capture_output=True, text=True, timeout=30,
        )

    def lookup(self) -> str | None:
        """The stored text of the credentials entry, read by secret-tool."""
        res = self._secret_tool("lookup", "service", KEYRING_SERVICE, "username", KEYRING_ACCOUNT)
        if res.returncode != 0:
            assert res.stderr == "", res.stderr
            return None
        return res.stdout

    def store(self, text: str) -> None:
        """Put ``text`` into the credentials entry from another process.

        keyring in a child process writes it, so the item carries the same
        attributes as the one the store writes and replaces it, rather than
        standing beside it as a second match.
        """
        res = self.python(
            "import sys, keyring\n"
            f"keyring.set_password({KEYRING_SERVICE!r}, {KEYRING_ACCOUNT!r}, sys.stdin.read())\n",
            stdin=text)
        assert res.returncode == 0, res.stderr

    def forget(self) -> None:
        self._secret_tool("clear", "service", KEYRING_SERVICE, "username", KEYRING_ACCOUNT)

    def python(self, code: str, *, stdin: str | None = None) -> subprocess.CompletedProcess:
        """Run Python code in a child process that sees this vault.

        The child gets this interpreter and this process's ``sys.path`` so it
        imports the same build of the modules under test.
        """
        env = self.env()
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        return subprocess.run([sys.executable, "-c", code], env=env, input=stdin,
                              capture_output=True, text=True, timeout=60)


def _vault_prerequisites() -> str | None:
    missing = [b for b in ("dbus-daemon", "gnome-keyring-daemon", "secret-tool")
               if shutil.which(b) is None]
    if missing:
        return ("no Secret Service to test against: missing " + ", ".join(missing)
                + " (Debian: dbus, gnome-keyring, libsecret-tools; "
                  "see scripts/install-debian-packages)")
    for mod in ("keyring", "secretstorage", "jeepney"):
        if importlib.util.find_spec(mod) is None:
            return f"Python package {mod!r} is not installed (keyring's SecretService backend)"
    return None


@pytest.fixture(scope="module")
def secret_service(tmp_path_factory):
    """A running private Secret Service, used by this process's ``keyring``."""
    problem = _vault_prerequisites()
    if problem:
        unavailable(problem)

    import keyring
    from keyring.backends import SecretService

    session = SecretServiceSession(tmp_path_factory.mktemp("secret-service"))
    try:
        try:
            session.start()
        except (OSError, RuntimeError) as exc:
            unavailable(f"could not start the private Secret Service: {exc}")
        previous = keyring.get_keyring()
        with pytest.MonkeyPatch.context() as mp:
            # secretstorage opens a new connection to the session bus named
            # here on every call, so this one variable reroutes the backend.
            mp.setenv("DBUS_SESSION_BUS_ADDRESS", session.address)
            keyring.set_keyring(SecretService.Keyring())
            try:
                yield session
            finally:
                keyring.set_keyring(previous)
    finally:
        session.close()


@pytest.fixture
def real_vault(secret_service):
    """The Secret Service, running, with no credentials entry in it."""
    secret_service.start_daemon()
    secret_service.forget()
    yield secret_service
    if secret_service.daemon_running:
        secret_service.forget()


# --------------------------------------------------------------------------
# Local web service and browser
# --------------------------------------------------------------------------

@dataclass
class Route:
    status: int = 200
    body: bytes = b""
    content_type: str = "application/json;charset=UTF-8"
    headers: dict[str, str] = field(default_factory=dict)


def _route_key(url: str) -> tuple[str, str]:
    parts = urlsplit(url)
    path = parts.path or "/"
    return parts.hostname or "", f"{path}?{parts.query}" if parts.query else path


class SiteServer:
    """A threaded HTTP server on 127.0.0.1 that answers for several hosts.

    Answers are registered by full URL (host, path and query); every request
    is logged, and unknown ones get a 404.
    """

    def __init__(self):
        self.routes: dict[tuple[str, str], Route] = {}
        self.requests: list[tuple[str, str]] = []
        self._lock = threading.Lock()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                host = (self.headers.get("Host") or "").split(":")[0].lower()
                with site._lock:
                    site.requests.append((host, self.path))
                route = site.routes.get((host, self.path)) or Route(
                    404, b"not found", "text/plain")
                self.send_response(route.status)
                self.send_header("Content-Type", route.content_type)
                self.send_header("Content-Length", str(len(route.body)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Cache-Control", "no-store")
                for k, v in route.headers.items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(route.body)

            def log_message(self, format, *args):
                pass

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        name="site-server", daemon=True)

    def serve(self, url: str, body: bytes, *, status: int = 200,
              content_type: str = "application/json;charset=UTF-8",
              headers: dict[str, str] | None = None) -> None:
        self.routes[_route_key(url)] = Route(status, body, content_type, dict(headers or {}))

    def was_requested(self, url: str) -> bool:
        with self._lock:
            return _route_key(url) in self.requests

    def unknown_requests(self) -> list[str]:
        with self._lock:
            return [f"{host}{path}" for host, path in self.requests
                    if (host, path) not in self.routes]

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(10)


def _chromium_path() -> str | None:
    for candidate in ("/usr/bin/chromium", shutil.which("chromium")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


@pytest.fixture(scope="module")
def site_server():
    with SiteServer() as server:
        yield server


@pytest.fixture(scope="module")
def chromium_launch(site_server):
    """Keyword arguments for ``playwright.chromium.launch``.

    Chromium resolves the site's host names to the local server and every
    other name to nothing; with background networking, component updates and
    proxies off it has no reason to reach anything but 127.0.0.1.
    """
    if importlib.util.find_spec("playwright") is None:
        unavailable("Python package 'playwright' is not installed (pip install playwright)")
    executable = _chromium_path()
    if executable is None:
        unavailable("no chromium binary (Debian: chromium; see scripts/install-debian-packages)")
    rules = ", ".join(
        [f"MAP {host} 127.0.0.1:{site_server.port}" for host in SITE_HOST_PATTERNS]
        + ["MAP * ~NOTFOUND"]
    )
    return {
        "executable_path": executable,
        "headless": True,
        "args": [
            f"--host-resolver-rules={rules}",
            "--no-proxy-server",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-domain-reliability",
            "--disable-sync",
            "--no-first-run",
        ],
    }


@pytest.fixture(scope="module")
def launch_browser(chromium_launch):
    """``async with launch_browser() as browser:`` gives a launched Chromium,
    closed (with all its processes) on exit."""

    @contextlib.asynccontextmanager
    async def launch():
        from playwright.async_api import async_playwright

        async with async_playwright() as pw:
            try:
                browser = await pw.chromium.launch(**chromium_launch)
            except Exception as exc:  # a broken binary, missing libraries …
                unavailable(f"Chromium did not start under Playwright: {exc}")
            try:
                yield browser
            finally:
                await browser.close()

    return launch
