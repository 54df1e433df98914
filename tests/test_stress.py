"""Long loops through every method, on success and error paths, watching that
memory and reference counts stay flat.

A reference leaked per call shows as one more allocated block per call (or a
growing reference count on the objects passed in); the loops are long enough
that such a leak stands far above the interpreter's own noise.
RAVELO_STRESS_SCALE shrinks or grows every loop (the sanitizer run shrinks them).
"""

from __future__ import annotations

import asyncio
import gc
import os
import sys
import types
import warnings
import weakref

import pytest

from ravelo.auth.storage import vaultkeep
from ravelo.auth.storage.vaultkeep import CredentialStore
from ravelo.seller_sprite.scraping import tapedeck
from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder

pytestmark = pytest.mark.stress

SCALE = float(os.environ.get("RAVELO_STRESS_SCALE", "1"))


def rounds(count: int) -> int:
    return max(200, int(count * SCALE))


def resident_bytes() -> int | None:
    """Resident memory, where the system shows it (Linux); None elsewhere."""
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        return None


# Allocated blocks are counted by Python's own allocator only. Under the
# sanitizer run (PYTHONMALLOC=malloc) the loops still run, for the sanitizers
# to watch, and reference counts are still compared.
COUNTS_BLOCKS = sys.getallocatedblocks() > 0


def assert_flat(operation, calls: int, *, watched: tuple = ()) -> None:
    """Runs `operation` `calls` times after a warm-up; fails if memory grows.

    The calls run in three windows: a leak grows memory in every window, while
    the interpreter's own caches and free lists settle in some window.
    """
    for _ in range(max(50, calls // 10)):
        operation()
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in watched]
    resident = resident_bytes()
    window = max(1, calls // 3)
    growth = []
    for _ in range(3):
        blocks = sys.getallocatedblocks()
        for _ in range(window):
            operation()
        gc.collect()
        growth.append(sys.getallocatedblocks() - blocks)
    assert [sys.getrefcount(obj) for obj in watched] == counts, "references leaked"
    if not COUNTS_BLOCKS:
        return
    assert min(growth) < window // 100, f"{growth} blocks more in windows of {window} calls"
    # Native memory that is not Python's own shows up here.
    if resident is not None:
        assert resident_bytes() - resident < 4 * 1024 * 1024, "resident memory grew"


def test_the_watch_catches_one_leaked_object_per_call():
    kept = []
    if COUNTS_BLOCKS:
        with pytest.raises(AssertionError, match="blocks more"):
            assert_flat(lambda: kept.append(object()), rounds(20_000))
    held = object()
    with pytest.raises(AssertionError, match="references leaked"):
        assert_flat(lambda: kept.append(held), rounds(20_000), watched=(held,))


def expect(error, function, *args, **kwargs):
    """Calls `function` and swallows the expected failure (and only that)."""
    def operation():
        try:
            function(*args, **kwargs)
        except error:
            pass
        else:
            raise AssertionError(f"{function} did not raise {error}")
    return operation


class Vault:
    """A minimal in-memory vault; its failures are chosen per call."""

    def __init__(self):
        import keyring.errors
        self.errors = keyring.errors
        self.items = {}
        self.error = None

    def get_password(self, service, account):
        if self.error:
            raise self.error
        return self.items.get((service, account))

    def set_password(self, service, account, text):
        if self.error:
            raise self.error
        self.items[(service, account)] = text

    def delete_password(self, service, account):
        if self.error:
            raise self.error
        self.items.pop((service, account), None)


@pytest.fixture
def vault_store(tmp_path, monkeypatch):
    vault = Vault()
    monkeypatch.setattr(vaultkeep, "keyring", vault)
    monkeypatch.setattr(vaultkeep, "_KEYRING_AVAILABLE", True)
    import ravelo.config
    monkeypatch.setattr(ravelo.config, "CONFIG_DIR", tmp_path / "config")
    vaultkeep._logger.disabled = True  # the debug records themselves are not under test
    yield CredentialStore(), vault
    vaultkeep._logger.disabled = False


def test_store_operations_through_the_vault(vault_store):
    store, vault = vault_store
    session, email, expiry, device = "session-1", "ops@example.com", "2030-01-01T00:00:00+00:00", "dev"
    key, jwt = "erp", "jwt-value"
    watched = (store, session, email, expiry, device, key, jwt)

    def cycle():
        store.save_session(session, email, expiry, device)
        store.save_token(key, jwt, 3600)
        store.save_token(key, jwt, 90.5)
        assert store.load()["tokens"][key]["jwt"] == jwt
        assert store.remove_token(key) is True
        assert store.remove_token(key) is False
        store.clear()

    assert_flat(cycle, rounds(30_000), watched=watched)


def test_store_vault_failures_fall_back_quietly(vault_store, tmp_path):
    store, vault = vault_store
    document = {"session_id": "s"}

    def no_backend():
        vault.error = vault.errors.NoKeyringError("no backend")
        store._save(document)  # quietly to the file
        assert store.load() == document
        vault.error = RuntimeError("backend broken")
        assert store.load() == document  # logged, then the file
        store.clear()  # logged and absorbed; the file goes
        assert store.load() is None
        vault.error = None

    assert_flat(no_backend, rounds(3_000), watched=(store, document))


def test_store_refusals(tmp_path):
    store = CredentialStore(tmp_path)
    text_subclass = type("Text", (str,), {})("k")
    map_subclass = type("Map", (dict,), {})()
    calls = [
        expect(TypeError, store.save_token, "k", "j", "3600"),
        expect(TypeError, store.save_token, None, "j", 1),
        expect(TypeError, store.save_token, "k"),
        expect(TypeError, store.save_token, "k", "j", expires_in=1, other=2),
        expect(TypeError, store.save_session, "s", "e", "x", 5),
        expect(TypeError, store.save_session, "s", "e", "x", "d", "extra"),
        expect(TypeError, store.save_session, "s", session_id="s"),
        expect(TypeError, store.remove_token, text_subclass),
        expect(TypeError, store._save, map_subclass),
        expect(TypeError, store._save, {"bad": object()}),  # json.dumps refuses
        expect(ValueError, store.save_token, "k", "j", float("nan")),
        expect(OverflowError, store.save_token, "k", "j", 10**12),
        expect(TypeError, store.load, 1),
    ]

    def refuse():
        for call in calls:
            call()

    assert_flat(refuse, rounds(20_000), watched=(store, text_subclass, map_subclass))


def test_store_files(tmp_path):
    store = CredentialStore(tmp_path)
    document = {"session_id": "s", "tokens": {"erp": {"jwt": "j"}}}
    path = tmp_path / "credentials.bin"

    def cycle():
        store._save(document)
        assert store.load() == document
        path.write_bytes(b"not encrypted")
        assert store.load() is None  # unusable: deleted
        store._save(document)
        store.clear()

    assert_flat(cycle, rounds(3_000), watched=(store, document))


def test_store_construction(tmp_path, monkeypatch):
    import ravelo.config
    monkeypatch.setattr(ravelo.config, "CONFIG_DIR", tmp_path / "config")
    target = tmp_path / "store"
    blocker = tmp_path / "a-file"
    blocker.write_text("")

    def construct():
        CredentialStore(target)
        CredentialStore(str(target))
        CredentialStore()
        try:
            CredentialStore(blocker)
        except FileExistsError:
            pass

    assert_flat(construct, rounds(5_000), watched=(target,))


class Response:
    def __init__(self, url, body, status=200):
        self.url = url
        self.status = status
        self.body = body

    def json(self):
        body = self.body
        if isinstance(body, type) and issubclass(body, BaseException):
            raise body("unreadable body")  # a fresh one: a re-raised one grows its traceback
        return Ready(body)


class Ready:
    """Awaitable that yields once to the loop, then gives the body."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield None
        return self.value


GOOD = {"data": [{"frequency": 3, "keyword": "k"}]}
RESPONSES = [
    ("stored", Response("https://www.sellersprite.com/api/frequency", GOOD), "frequency", "frequency"),
    ("host", Response("https://example.org/api/frequency", GOOD), "frequency", "frequency"),
    ("keyword", Response("https://www.sellersprite.com/api/other", GOOD), "frequency", "frequency"),
    ("shape", Response("https://www.sellersprite.com/api/frequency", {"data": {}}), "frequency", "frequency"),
    ("raises", Response("https://www.sellersprite.com/api/frequency", ValueError),
     "frequency", "frequency"),
    ("not awaitable", Response("https://www.sellersprite.com/api/frequency", None), "frequency", "frequency"),
]


@types.coroutine
def generator_body():
    yield None
    return GOOD


def drive(coroutine):
    try:
        while True:
            coroutine.send(None)
    except StopIteration:
        pass


def test_recorder_captures_by_hand():
    recorder = SellerSpriteApiRecorder()
    broken = Response(None, GOOD)  # urlparse(None) fails inside the body
    not_awaitable = RESPONSES[-1][1]
    not_awaitable.json = lambda: 42
    # A generator-based coroutine as the body: awaited by the capture itself.
    generator = Response("https://www.sellersprite.com/api/frequency", GOOD)
    generator.json = generator_body

    def cycle():
        for _, response, section, keyword in RESPONSES:
            drive(recorder.capture_json_response(response, section=section, url_keyword=keyword))
        drive(recorder.capture_json_response(generator, section="frequency", url_keyword="frequency"))
        try:
            drive(recorder.capture_json_response(broken, section="frequency", url_keyword="x"))
        except (TypeError, AttributeError):
            pass
        try:
            recorder.capture_json_response(broken, section=None, url_keyword="x")
        except TypeError:
            pass
        suspended = recorder.capture_json_response(RESPONSES[0][1], section="frequency", url_keyword="f")
        suspended.send(None)
        suspended.close()
        thrown = recorder.capture_json_response(RESPONSES[0][1], section="frequency", url_keyword="f")
        thrown.send(None)
        try:
            thrown.throw(KeyboardInterrupt())
        except KeyboardInterrupt:
            pass
        recorder.capture_json_response(RESPONSES[0][1], section="frequency", url_keyword="f")  # dropped
        assert recorder._matches_section_payload("frequency", GOOD) is True
        assert recorder.get_payload("frequency") is GOOD
        assert recorder.get_payload("keyword_mining") is None

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert_flat(cycle, rounds(20_000),
                    watched=(recorder, GOOD, broken, generator_body.__code__))


def test_recorder_captures_on_an_event_loop():
    recorder = SellerSpriteApiRecorder()

    async def batch():
        loop = asyncio.get_running_loop()
        tasks = [
            loop.create_task(recorder.capture_json_response(response, section=section, url_keyword=keyword))
            for _, response, section, keyword in RESPONSES[:5]
        ]
        pending = asyncio.get_running_loop().create_future()
        waiting = Response("https://www.sellersprite.com/api/frequency", None)
        waiting.json = lambda: pending
        cancelled = loop.create_task(
            recorder.capture_json_response(waiting, section="frequency", url_keyword="frequency"))
        await asyncio.sleep(0)
        cancelled.cancel()
        await asyncio.gather(*tasks)
        try:
            await cancelled
        except asyncio.CancelledError:
            pass

    loop = asyncio.new_event_loop()
    try:
        assert_flat(lambda: loop.run_until_complete(batch()), rounds(5_000), watched=(recorder, GOOD))
    finally:
        loop.close()


class IteratedRows(list):
    def __iter__(self):
        return list.__iter__(self)


class RefusingRow(dict):
    def __init__(self, error_type):
        super().__init__()
        self.error_type = error_type

    def __contains__(self, key):
        raise self.error_type(key)  # a fresh one each time


class KeywordName(str):
    def __eq__(self, other):
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def test_recorder_frequency_scan_and_keyword_names():
    recorder = SellerSpriteApiRecorder()
    rows = {"data": IteratedRows([{}, {"frequency": 1, "keyword": "k"}])}
    refused = {"data": [RefusingRow(KeyError)]}
    stopped = {"data": IteratedRows([RefusingRow(StopIteration)])}
    section = KeywordName("section")
    function = SellerSpriteApiRecorder._matches_section_payload
    calls = [
        expect(KeyError, recorder._matches_section_payload, "frequency", refused),
        expect(RuntimeError, recorder._matches_section_payload, "frequency", stopped),
        expect(TypeError, recorder._matches_section_payload, **{KeywordName("other"): "frequency"}),
    ]

    def cycle():
        assert recorder._matches_section_payload("frequency", rows) is True
        assert recorder._matches_section_payload(**{section: "frequency", "payload": GOOD}) is True
        for call in calls:
            call()
        assert weakref.ref(function)() is function
        assert function.__globals__ is vars(tapedeck) and function.__type_params__ == ()

    assert_flat(cycle, rounds(20_000), watched=(recorder, rows, refused, stopped, section, function))


def test_recorder_writes_files(tmp_path):
    recorder = SellerSpriteApiRecorder()
    recorder.responses["frequency"] = {"url": "u", "status": 200, "payload": GOOD}
    recorder.responses["keyword_mining"] = {"url": "u", "status": 200, "payload": {"data": {"items": []}}}

    def cycle():
        assert len(recorder.save_all(tmp_path)) == 2
        try:
            recorder.save_all(str(tmp_path))
        except AttributeError:
            pass

    assert_flat(cycle, rounds(5_000), watched=(recorder, tmp_path))
