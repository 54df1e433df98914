"""Stand-ins for what the browser hands the recorder, shared by the recorder tests.

`FakeResponse` plays a Playwright response (`url`, `status`, `json()`); `Step` is
an awaitable body that suspends once and keeps a log of how it is driven, so a
test can see exactly what the capture coroutine delegates to it.
"""

from __future__ import annotations

import asyncio
import copy
import types
import urllib.parse
from typing import Any, Callable

SERVICE = "https://www.sellersprite.com"

# One answer of the right shape for each section the recorder knows.
_SAMPLES: dict[str, dict[str, Any]] = {
    "frequency": {"code": "OK", "data": [{"keyword": "蓝牙耳机", "frequency": 12}]},
    "reverse_frequency": {"code": "OK", "data": [{"keyword": "earbuds", "frequency": 3}]},
    "keyword_mining": {"code": "OK", "data": {"total": 1, "items": [{"keyword": "无线耳机"}]}},
    "keyword_reverse": {"code": "OK", "data": {"asin": "B0C1234567", "items": []}},
    "reverse_monthly": {"code": "OK", "data": {"monthlyDto": None, "variations": None}},
    "reverse_stats": {"code": "OK", "data": {"statDto": {}, "asin": "B0C1234567"}},
}

SECTIONS = tuple(_SAMPLES)

URLSPLIT = urllib.parse.urlsplit  # the standard library's, with its cache


def sample(section: str, **extra: Any) -> dict[str, Any]:
    """A fresh payload that passes the structure test of `section`."""
    payload = copy.deepcopy(_SAMPLES[section])
    payload.update(extra)
    return payload


def thrown_exception(args: tuple) -> BaseException:
    """The exception that throw(*args) names, as the interpreter makes it."""
    first = args[0]
    if isinstance(first, BaseException):
        return first
    value = args[1] if len(args) > 1 else None
    if isinstance(value, first):
        return value
    if value is None:
        return first()
    return first(*value) if isinstance(value, tuple) else first(value)


class Step:
    """Awaitable body: its iterator yields `token` once, then returns `result`.

    The object is its own iterator.  `log` records every call made on it:
    ("next",), ("send", value), ("throw", args, exception), ("close",).
    `on_next` runs at every resume (from `__next__` or `send`); `on_throw`,
    when given, receives the exception thrown in and its return value is
    yielded again (the body stays suspended); without it the exception is
    raised back.
    """

    def __init__(self, result: Any = None, *, token: Any = None,
                 on_next: Callable[[], None] | None = None,
                 on_throw: Callable[[BaseException], Any] | None = None) -> None:
        self.result = result
        self.token = token
        self.on_next = on_next
        self.on_throw = on_throw
        self.log: list[tuple] = []
        self._yielded = False

    def __await__(self) -> "Step":
        return self

    def __iter__(self) -> "Step":
        return self

    def __next__(self) -> Any:
        self.log.append(("next",))
        return self._advance()

    def send(self, value: Any) -> Any:
        self.log.append(("send", value))
        return self._advance()

    def _advance(self) -> Any:
        if self.on_next is not None:
            self.on_next()
        if not self._yielded:
            self._yielded = True
            return self.token
        raise StopIteration(self.result)

    def throw(self, *args: Any) -> Any:
        exc = thrown_exception(args)
        self.log.append(("throw", args, exc))
        if self.on_throw is not None:
            return self.on_throw(exc)
        raise exc

    def close(self) -> None:
        self.log.append(("close",))

    def calls(self, name: str) -> list[tuple]:
        return [entry for entry in self.log if entry[0] == name]


async def through_async_def(inner: Any) -> Any:
    """Awaits `inner` from an `async def`."""
    return await inner


@types.coroutine
def through_generator(inner: Any) -> Any:
    """Hands on to `inner` from a generator-based coroutine."""
    return (yield from inner)


class FakeResponse:
    """A Playwright response: `url`, `status` and an awaitable `json()`.

    By default `json()` returns a `Step` that suspends once and then gives
    `payload`; `body`, when given, is called instead and its result returned
    (it may raise, return a coroutine, a future, anything).  Every call of
    `json()` is counted in `json_calls`; the last `Step` handed out is `step`.
    """

    def __init__(self, url: str, payload: Any = None, *, status: Any = 200,
                 body: Callable[[], Any] | None = None) -> None:
        self.url = url
        self.status = status
        self.payload = payload
        self.body = body
        self.json_calls = 0
        self.step: Step | None = None

    def json(self) -> Any:
        self.json_calls += 1
        if self.body is not None:
            return self.body()
        self.step = Step(self.payload)
        return self.step


class WatchedResponse(FakeResponse):
    """A response that logs reads of `url` and `status` and calls of `json()` in `reads`."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self.reads: list[str] = []
        super().__init__(*args, **kwargs)

    def __setattr__(self, name: str, value: Any) -> None:
        if name in ("url", "status"):
            name = "_" + name
        object.__setattr__(self, name, value)

    def json(self) -> Any:
        self.reads.append("json()")
        return super().json()

    @property
    def url(self) -> str:
        self.reads.append("url")
        return self._url

    @property
    def status(self) -> Any:
        self.reads.append("status")
        return self._status


def capture(recorder: Any, response: Any, section: str, url_keyword: str = "") -> Any:
    """Runs one capture to its end on a fresh event loop and returns its result."""
    return asyncio.run(recorder.capture_json_response(response, section=section, url_keyword=url_keyword))


def run_by_hand(coro: Any) -> tuple[list[Any], Any]:
    """Drives a coroutine with send(None) until it finishes.

    Returns what it yielded on the way and the value it finished with.
    """
    yielded = []
    while True:
        try:
            yielded.append(coro.send(None))
        except StopIteration as stop:
            return yielded, stop.value


async def released(event: asyncio.Event, payload: Any, log: list | None = None, tag: Any = None) -> Any:
    """A body that becomes ready only once `event` is set."""
    await event.wait()
    if log is not None:
        log.append(tag)
    return payload


def urlsplit_counters() -> list[tuple[int, int]]:
    """The hits and misses of urlsplit's cache (of the original, and of the one
    urllib.parse holds now if that is another): urlparse asks it at every call."""
    caches = {id(cache): cache for cache in (URLSPLIT, urllib.parse.urlsplit)
              if hasattr(cache, "cache_info")}
    return [cache.cache_info()[:2] for cache in caches.values()]


def recording(calls: list, name: str, function):
    """`function`, noting `name` in `calls` at each call: a stand-in that still works."""
    def stand_in(*args, **kwargs):
        calls.append(name)
        return function(*args, **kwargs)
    return stand_in


def watched(owner: Any, attr: str):
    """Installs a `recording` stand-in for `owner.attr` that notes `attr` in `calls`."""
    return lambda mp, calls: mp.setattr(owner, attr, recording(calls, attr, getattr(owner, attr)))


def same_characters(name: str) -> str:
    """`name` as a str object of its own, not the interned one the namespaces hold."""
    copy = "".join(list(name))
    assert copy == name and copy is not name
    return copy


class NotingName(str):
    """A namespace key that looks like a name (same hash) but equals none,
    and notes each comparison made with it: lookups of that name run it."""

    def __new__(cls, name, calls):
        key = super().__new__(cls, name)
        key.calls = calls
        return key

    def __eq__(self, other):
        self.calls.append("__eq__")
        return False

    __hash__ = str.__hash__


async def twin_capture(self, response, *, section, url_keyword):
    """capture_json_response written as an `async def`, with the same steps."""
    parsed_url = urllib.parse.urlparse(response.url)
    if "sellersprite.com" not in parsed_url.netloc.lower():
        return None
    if url_keyword not in response.url:
        return None
    try:
        payload = await response.json()
    except Exception:
        return None
    if not self._matches_section_payload(section, payload):
        return None
    record = {"url": response.url, "status": response.status, "payload": payload}
    self.responses[section] = record
    return None


twin_capture.__name__ = "capture_json_response"
twin_capture.__qualname__ = "SellerSpriteApiRecorder.capture_json_response"


def await_line(make: Callable) -> int:
    """The line of the await in the body that `make` runs, as the traceback
    entry of a failure there names it."""
    from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder

    class Failing:
        url = f"{SERVICE}/v2/api/frequency/list"

        def json(self):
            raise KeyboardInterrupt

    coro = make(SellerSpriteApiRecorder(), Failing(), section="frequency", url_keyword="frequency")
    try:
        coro.send(None)
    except KeyboardInterrupt as error:
        traceback = error.__traceback__
    code = make.__code__
    while (traceback.tb_frame.f_code.co_filename, traceback.tb_frame.f_code.co_name) != (
            code.co_filename, code.co_name):
        traceback = traceback.tb_next
    return traceback.tb_lineno


def frame_place(frame: Any, make: Callable) -> str:
    """Where the frame of a coroutine of `make` stands, in terms that compare
    across the native coroutine and its twin: its first line, its await's, or
    another."""
    line = frame.f_lineno
    if line == frame.f_code.co_firstlineno:
        return "first line"
    return "await" if line == await_line(make) else "another line"


def twin_save_all(responses: Any, target_dir: Any) -> dict:
    """save_all written in Python, with `json` as the native module sees it."""
    from ravelo.seller_sprite.scraping import tapedeck

    target_dir.mkdir(parents=True, exist_ok=True)
    files = {}
    for section, record in responses.items():
        path = target_dir / f"{section}.json"
        path.write_text(tapedeck.json.dumps(record, ensure_ascii=False, indent=2), encoding="utf-8")
        files[f"{section}_response"] = str(path)
    return files


def sorted_dumps(obj, *, skipkeys=False, ensure_ascii=True, check_circular=True, allow_nan=True,
                 cls=None, indent=None, separators=None, default=None, sort_keys=False, **kw):
    # Only ever given to json.dumps as its code: JSONEncoder is read from json's namespace.
    return JSONEncoder(skipkeys=skipkeys, ensure_ascii=ensure_ascii,  # noqa: F821
                       check_circular=check_circular, allow_nan=allow_nan, indent=indent,
                       separators=separators, default=default, sort_keys=True, **kw).encode(obj)


class Float(float):
    """Stands in for the built-in float."""

    def __repr__(self):
        return "float"
