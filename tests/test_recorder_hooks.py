"""Trace, profile and monitoring hooks see the standard library's calls under the recorder
exactly as under its plain-Python twin.

While a trace or profile function is set on the running thread, or a
sys.monitoring tool has events enabled (everywhere, or on code the standard
library's way runs), the recorder takes that way for the host test and for
save_all: the hook sees urlparse, json.dumps and write_text called, and what
it does there (raise, count) acts as it does under the twin. Once the hook
is gone, the native ways come back.
"""

from __future__ import annotations

import json
import json.encoder
import sys
import sysconfig
import urllib.parse
import uuid
from pathlib import Path

import pytest

from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
from conftest import run_python
from recorder_support import URLSPLIT, FakeResponse, run_by_hand, sample, urlsplit_counters
from recorder_twin import RecorderTwin

STDLIB = sysconfig.get_path("stdlib")
MONITORING = sys.monitoring


def unique_service_url() -> str:
    return f"https://www.sellersprite.com/v2/api/{uuid.uuid4().hex}?page=1"


def in_stdlib(code) -> bool:
    return code.co_filename.startswith(STDLIB)


def capture(kind):
    """A capture by `kind` (recorder or twin), ready to be driven by hand: the
    action, which gives its outcome."""
    recorder = kind()
    coro = recorder.capture_json_response(FakeResponse(unique_service_url(), sample("frequency")),
                                          section="frequency", url_keyword="")

    def drive():
        try:
            run_by_hand(coro)
        except Exception as error:  # noqa: BLE001 - the exception is the outcome
            return ("raised", type(error), str(error))
        return ("stored",) if recorder.responses else ("nothing stored",)

    return drive


def save(kind, directory: Path):
    """A save_all by `kind` of one record: the action, which gives its outcome and the file."""
    recorder = kind()
    recorder.responses["keyword_mining"] = {"url": "https://www.sellersprite.com/v2/x", "status": 200,
                                            "payload": {"data": {"items": [1.5, "蓝牙", None]}}}

    def write():
        try:
            index = recorder.save_all(directory)
        except Exception as error:  # noqa: BLE001
            return ("raised", type(error), str(error))
        return ("wrote", list(index), (directory / "keyword_mining.json").read_bytes())

    return write


# ---- the hooks: each installs itself, gathers what it sees, and removes itself ------------


class Hook:
    """A hook on the standard library's calls; `seen` lists them in order."""

    def __init__(self, raise_in: str | None = None):
        self.raise_in = raise_in  # a function whose call the hook answers with KeyError
        self.seen: list[str] = []

    def saw(self, code) -> None:
        if in_stdlib(code):
            self.seen.append(code.co_qualname)
            if code.co_name == self.raise_in:
                raise KeyError(f"hook in {code.co_name}")


class Tracer(Hook):
    def install(self):
        sys.settrace(self.trace)

    def remove(self):
        sys.settrace(None)

    def trace(self, frame, event, arg):
        if event == "call":
            self.saw(frame.f_code)


class Profiler(Hook):
    def install(self):
        sys.setprofile(self.profile)

    def remove(self):
        sys.setprofile(None)

    def profile(self, frame, event, arg):
        if event == "call":
            self.saw(frame.f_code)


TOOL = 4


class MonitoringTool(Hook):
    """A sys.monitoring tool seeing PY_START everywhere, or only on `local_code()`'s
    code objects; `free` gives the tool number back with the events left in place."""

    def __init__(self, raise_in=None, *, local_code=None, free=False):
        super().__init__(raise_in)
        self.local_code = local_code
        self.free = free

    def install(self):
        MONITORING.use_tool_id(TOOL, "recorder test")
        MONITORING.register_callback(TOOL, MONITORING.events.PY_START, self.started)
        if self.local_code is None:
            MONITORING.set_events(TOOL, MONITORING.events.PY_START)
        else:
            for code in self.local_code():
                MONITORING.set_local_events(TOOL, code, MONITORING.events.PY_START)
        if self.free:
            MONITORING.free_tool_id(TOOL)
            # Changes the recorder watches, so that it examines the standard
            # library's ways again: what the freed tool left (where freeing
            # leaves events in place) must be noticed there.
            urllib.parse._noop = urllib.parse._noop
            json.encoder.INFINITY = json.encoder.INFINITY
            Path.write_text = Path.write_text

    def remove(self):
        if MONITORING.get_tool(TOOL) is None:
            MONITORING.use_tool_id(TOOL, "recorder test")
        MONITORING.set_events(TOOL, 0)
        for code in self.local_code() if self.local_code is not None else ():
            MONITORING.set_local_events(TOOL, code, 0)
        MONITORING.register_callback(TOOL, MONITORING.events.PY_START, None)
        MONITORING.free_tool_id(TOOL)

    def started(self, code, offset):
        self.saw(code)


def urlparse_code():
    return [urllib.parse.urlsplit.__wrapped__.__code__]


def save_code():
    return [Path.write_text.__code__]


HOOKS = {
    "trace": Tracer,
    "profile": Profiler,
    "monitoring, everywhere": MonitoringTool,
    "monitoring, on code of the way": lambda raise_in=None: MonitoringTool(
        raise_in, local_code=lambda: urlparse_code() + save_code()),
    "monitoring, by a tool since freed": lambda raise_in=None: MonitoringTool(
        raise_in, local_code=lambda: urlparse_code() + save_code(), free=True),
}


def with_hook(hook, action):
    hook.install()
    try:
        return action()
    finally:
        hook.remove()


@pytest.mark.parametrize("raise_in", [None, "urlsplit", "urlparse"])
@pytest.mark.parametrize("make_hook", list(HOOKS.values()), ids=list(HOOKS))
def test_hooks_see_urlparse_as_under_the_twin(make_hook, raise_in):
    results = {}
    for kind in (SellerSpriteApiRecorder, RecorderTwin):
        hook = make_hook(raise_in)
        action = capture(kind)
        URLSPLIT.cache_clear()
        results[kind] = (with_hook(hook, action), hook.seen)
    assert results[SellerSpriteApiRecorder] == results[RecorderTwin]
    assert results[RecorderTwin][1]  # the hook saw the standard library at work
    # The hook gone, the host test is answered natively again.
    action = capture(SellerSpriteApiRecorder)
    counters = urlsplit_counters()
    assert action() == ("stored",)
    assert urlsplit_counters() == counters


@pytest.mark.parametrize("raise_in", [None, "dumps", "write_text"])
@pytest.mark.parametrize("make_hook", list(HOOKS.values()), ids=list(HOOKS))
def test_hooks_see_save_all_as_under_the_twin(tmp_path, make_hook, raise_in):
    results = {}
    for kind in (SellerSpriteApiRecorder, RecorderTwin):
        hook = make_hook(raise_in)
        action = save(kind, tmp_path / kind.__name__)
        results[kind] = (with_hook(hook, action), hook.seen)
    assert results[SellerSpriteApiRecorder] == results[RecorderTwin]
    assert results[RecorderTwin][1]



def test_a_tracer_sees_the_first_capture_and_save_as_under_the_twin():
    # What the module looks at once per process, on its first use, is out of
    # a tracer's sight: in a process of its own, a tracer sees what it sees
    # under the twin, the twin's own functions aside.
    script = """
        import asyncio, pathlib, sys, tempfile
        sys.path.insert(0, {tests!r})
        from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
        from recorder_support import SERVICE, FakeResponse, sample
        from recorder_twin import RecorderTwin
        seen = set()
        def tracer(frame, event, arg):
            code = frame.f_code
            if event == "call" and not code.co_filename.endswith("recorder_twin.py"):
                seen.add((pathlib.Path(code.co_filename).name, code.co_name))
        recorder = {kind}()
        response = FakeResponse(SERVICE + "/v3/api/keyword", sample("keyword_mining"))
        sys.settrace(tracer)
        asyncio.run(recorder.capture_json_response(
            response, section="keyword_mining", url_keyword="keyword"))
        recorder.save_all(pathlib.Path(tempfile.mkdtemp()))
        sys.settrace(None)
        print(sorted(seen))
        """
    tests = str(Path(__file__).parent)
    native, twin = (run_python(script.format(tests=tests, kind=kind)).stdout.splitlines()[0]
                    for kind in ("SellerSpriteApiRecorder", "RecorderTwin"))
    assert native == twin
    assert "urlparse" in twin and "<literal>" not in native


def test_events_left_by_a_tool_freed_between_two_captures_are_seen_as_under_the_twin():
    # Freeing a tool number leaves its events in place: a tool that came and
    # went between two captures still sees the second one's calls.
    script = """
        import asyncio, sys
        sys.path.insert(0, {tests!r})
        from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
        from recorder_support import SERVICE, FakeResponse, sample
        from recorder_twin import RecorderTwin
        monitoring = sys.monitoring
        seen = []
        def capture():
            response = FakeResponse(SERVICE + "/v3/api/keyword", sample("keyword_mining"))
            asyncio.run({kind}().capture_json_response(
                response, section="keyword_mining", url_keyword="keyword"))
        capture()
        monitoring.use_tool_id(3, "test")
        monitoring.register_callback(
            3, monitoring.events.PY_START,
            lambda code, offset: seen.append(code.co_name) if code.co_name == "urlparse" else None)
        monitoring.set_events(3, monitoring.events.PY_START)
        monitoring.free_tool_id(3)
        capture()
        print(seen)
        """
    tests = str(Path(__file__).parent)
    native, twin = (run_python(script.format(tests=tests, kind=kind)).stdout.splitlines()[0]
                    for kind in ("SellerSpriteApiRecorder", "RecorderTwin"))
    assert native == twin == "['urlparse']"
