"""SellerSpriteApiRecorder: the module's shape, and capturing responses.

Covers the URL tests, the body fetch and its failures, the structure test,
how records are filed and replaced, concurrent captures, and the argument
and error behaviour of `capture_json_response`.
"""

from __future__ import annotations

import asyncio
import asyncio.coroutines
import gc
import inspect
import json
import pathlib
import traceback
import typing
import urllib.parse
import warnings
from types import SimpleNamespace

import pytest

from ravelo.seller_sprite.scraping import tapedeck
from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
from recorder_support import (
    SECTIONS,
    SERVICE,
    FakeResponse,
    Step,
    WatchedResponse,
    capture,
    released,
    run_by_hand,
    sample,
)
from recorder_twin import RecorderTwin

SOURCE = "ravelo/seller_sprite/scraping/tapedeck.py"


@pytest.fixture
def recorder() -> SellerSpriteApiRecorder:
    return SellerSpriteApiRecorder()


# ---------------------------------------------------------------------------
# Module and class shape


def test_module_namespace_and_docstring():
    assert tapedeck.__doc__ == "卖家精灵接口响应记录器。"
    public = [name for name in vars(tapedeck) if not (name.startswith("__") and name.endswith("__"))]
    assert public == ["json", "Path", "Any", "urlparse", "SellerSpriteApiRecorder"]
    assert tapedeck.json is json
    assert tapedeck.Path is pathlib.Path
    assert tapedeck.Any is typing.Any
    assert tapedeck.urlparse is urllib.parse.urlparse


def test_class_shape():
    cls = SellerSpriteApiRecorder
    assert cls.__bases__ == (object,)
    assert cls.__doc__ == "记录 Playwright 捕获到的 JSON 响应。"
    assert cls.__module__ == "ravelo.seller_sprite.scraping.tapedeck"
    assert not hasattr(cls, "__slots__")
    own = [name for name in vars(cls) if not (name.startswith("__") and name.endswith("__"))]
    assert own == ["capture_json_response", "_matches_section_payload", "get_payload", "save_all"]
    assert "__init__" in vars(cls)

    recorder = cls()
    assert vars(recorder) == {"responses": {}}
    assert type(recorder.responses) is dict
    assert cls().responses is not recorder.responses
    recorder.extra = 1  # an ordinary instance dictionary


CAPTURE_DOC = (
    "按 URL 关键词捕获 JSON 响应。\n"
    "\n"
    "        Args:\n"
    "            response: Playwright response 对象。\n"
    "            section: 响应所属业务分区，例如 frequency 或 keyword_mining。\n"
    "            url_keyword: URL 中用于匹配接口的关键词。\n"
    "        "
)

MEMBERS = [
    # name, docstring, annotations, signature text
    ("__init__", None, {"return": "None"}, "(self) -> 'None'"),
    ("capture_json_response", CAPTURE_DOC,
     {"section": "str", "url_keyword": "str", "return": "None"},
     "(self, response, *, section: 'str', url_keyword: 'str') -> 'None'"),
    ("_matches_section_payload", "按响应结构识别目标接口，避免误收页面辅助接口。",
     {"section": "str", "payload": "Any", "return": "bool"},
     "(self, section: 'str', payload: 'Any') -> 'bool'"),
    ("get_payload", "读取指定分区的响应 payload。",
     {"section": "str", "return": "dict[str, Any] | None"},
     "(self, section: 'str') -> 'dict[str, Any] | None'"),
    ("save_all", "将已捕获响应写入目录，返回文件索引。",
     {"target_dir": "Path", "return": "dict[str, str]"},
     "(self, target_dir: 'Path') -> 'dict[str, str]'"),
]


@pytest.mark.parametrize("name, doc, annotations, signature", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_member_attributes(name, doc, annotations, signature):
    func = vars(SellerSpriteApiRecorder)[name]
    assert func.__name__ == name
    assert func.__qualname__ == f"SellerSpriteApiRecorder.{name}"
    assert func.__module__ == "ravelo.seller_sprite.scraping.tapedeck"
    assert func.__doc__ == doc
    assert func.__annotations__ == annotations
    assert all(type(value) is str for value in func.__annotations__.values())
    assert func.__defaults__ is None
    assert func.__kwdefaults__ is None
    assert str(inspect.signature(func)) == signature
    # Bound to the instance on attribute access, like a function written in Python.
    recorder = SellerSpriteApiRecorder()
    bound = getattr(recorder, name)
    assert bound.__self__ is recorder
    assert bound.__func__ is func

    is_coroutine = name == "capture_json_response"
    assert inspect.iscoroutinefunction(func) is is_coroutine
    assert asyncio.iscoroutinefunction(func) is is_coroutine
    assert inspect.iscoroutinefunction(bound) is is_coroutine
    assert asyncio.iscoroutinefunction(bound) is is_coroutine
    if is_coroutine:
        assert func._is_coroutine is asyncio.coroutines._is_coroutine
    else:
        assert func._is_coroutine is False


def test_code_first_lines():
    lines = {name: vars(SellerSpriteApiRecorder)[name].__code__.co_firstlineno
             for name in ("__init__", "capture_json_response", "_matches_section_payload",
                          "get_payload", "save_all")}
    assert lines == {"__init__": 14, "capture_json_response": 17, "_matches_section_payload": 40,
                     "get_payload": 59, "save_all": 67}
    code = SellerSpriteApiRecorder.capture_json_response.__code__
    assert code.co_flags & inspect.CO_COROUTINE
    assert code.co_argcount == 2
    assert code.co_kwonlyargcount == 2


# ---------------------------------------------------------------------------
# URL tests

URL_CASES = [
    # url, url_keyword, stored
    (f"{SERVICE}/v2/api/keyword-miner?asin=B0C1", "keyword-miner", True),
    ("https://WWW.SellerSprite.COM/v2/api/keyword-miner", "keyword-miner", True),
    ("https://api.sellersprite.com/v2/api/keyword-miner", "keyword-miner", True),
    ("https://sellersprite.com/v2/api/keyword-miner", "keyword-miner", True),
    ("https://www.sellersprite.com:8443/v2/api/keyword-miner", "keyword-miner", True),
    # Substring rule over the whole network location (user info and port included).
    ("https://sellersprite.com.example.org/api", "api", True),
    ("https://notsellersprite.community/api", "api", True),
    ("https://sellersprite.com@cdn.example.org/api", "api", True),
    # The domain outside the network location does not count.
    ("https://www.google-analytics.com/collect?ref=sellersprite.com", "collect", False),
    ("https://example.org/sellersprite.com/api", "api", False),
    ("https://www.sellersprite.co/api", "api", False),
    ("https://www.seller-sprite.com/api", "api", False),
    ("/v2/api/keyword-miner", "", False),
    # The keyword: case-sensitive, over the whole URL text.
    (f"{SERVICE}/v2/api/keyword-miner", "Keyword-Miner", False),
    ("https://WWW.SELLERSPRITE.COM/api", "sellersprite", False),
    (f"{SERVICE}/v2/api/report?panel=keyword-miner&page=2", "panel=keyword-miner", True),
    (f"{SERVICE}/v2/api/report", "https://www.", True),
    (f"{SERVICE}/v2/api/report", "sellersprite.com/v2", True),
    (f"{SERVICE}/v2/api/report", "", True),
    (f"{SERVICE}/v2/api/report", "keyword-miner", False),
]


@pytest.mark.parametrize("url, url_keyword, stored", URL_CASES)
def test_url_tests(recorder, url, url_keyword, stored):
    payload = sample("keyword_mining")
    response = FakeResponse(url, payload)
    assert capture(recorder, response, "keyword_mining", url_keyword) is None
    if stored:
        assert response.json_calls == 1
        assert recorder.responses == {"keyword_mining": {"url": url, "status": 200, "payload": payload}}
    else:
        # The body of a response that fails a URL test is never fetched.
        assert response.json_calls == 0
        assert recorder.responses == {}


def test_url_failure_finishes_without_suspending(recorder):
    response = WatchedResponse("https://analytics.example.org/collect", sample("frequency"))
    coro = recorder.capture_json_response(response, section="frequency", url_keyword="")
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value is None
    assert response.json_calls == 0
    assert response.reads == ["url"]

    response = WatchedResponse(f"{SERVICE}/v2/api/report", sample("frequency"))
    coro = recorder.capture_json_response(response, section="frequency", url_keyword="frequency")
    with pytest.raises(StopIteration):
        coro.send(None)
    assert response.json_calls == 0
    assert response.reads == ["url", "url"]
    assert recorder.responses == {}


def test_urlparse_is_looked_up_as_module_global(recorder, monkeypatch):
    seen = []

    def fake_urlparse(text):
        seen.append(text)
        return SimpleNamespace(netloc="WWW.SELLERSPRITE.COM")

    monkeypatch.setattr(tapedeck, "urlparse", fake_urlparse)
    response = FakeResponse("https://elsewhere.example.org/api", sample("frequency"))
    capture(recorder, response, "frequency", "api")
    assert seen == ["https://elsewhere.example.org/api"]
    assert recorder.get_payload("frequency") is response.payload


def test_stored_record_and_order_of_reads():
    class Recorder(SellerSpriteApiRecorder):
        def _matches_section_payload(self, section, payload):
            response.reads.append("structure test")
            return super()._matches_section_payload(section, payload)

    recorder = Recorder()
    payload = sample("frequency")
    response = WatchedResponse(f"{SERVICE}/v2/api/frequency/list?page=1", payload, status=203)
    capture(recorder, response, "frequency", "frequency/list")
    record = recorder.responses["frequency"]
    assert type(record) is dict
    assert list(record) == ["url", "status", "payload"]
    assert record["url"] == f"{SERVICE}/v2/api/frequency/list?page=1"
    assert record["status"] == 203
    assert record["payload"] is payload
    # url for parsing, for the keyword test and for the record; status once, last.
    assert response.reads == ["url", "url", "json()", "structure test", "url", "status"]

    # A body of the wrong shape: nothing is read after the structure test.
    response = WatchedResponse(f"{SERVICE}/v2/api/frequency/list?page=2", {"data": []})
    capture(recorder, response, "frequency", "frequency/list")
    assert response.reads == ["url", "url", "json()", "structure test"]
    assert recorder.responses["frequency"] is record


# ---------------------------------------------------------------------------
# Body failures


class PlaywrightLikeError(Exception):
    pass


def _raise(exc):
    raise exc


class BadAwait:
    """`__await__` gives something that is not an iterator."""

    def __await__(self):
        return 42


async def _failing_body():
    await asyncio.sleep(0)
    raise json.JSONDecodeError("Expecting value", "<html>", 0)


BODY_FAILURES = {
    "json raises on call": lambda: _raise(PlaywrightLikeError("Response body is unavailable")),
    "json raises ValueError": lambda: _raise(ValueError("not json")),
    "result not awaitable": lambda: 42,
    "result a plain dict": lambda: sample("frequency"),
    "__await__ not an iterator": BadAwait,
    "await raises": _failing_body,
    "step raises": lambda: Step(on_next=lambda: _raise(json.JSONDecodeError("Expecting value", "x", 0))),
}


@pytest.mark.parametrize("body", BODY_FAILURES.values(), ids=BODY_FAILURES.keys())
def test_body_failure_is_swallowed(recorder, body):
    first = FakeResponse(f"{SERVICE}/v2/api/frequency/list", sample("frequency"))
    capture(recorder, first, "frequency", "frequency")
    before = recorder.responses["frequency"]

    response = FakeResponse(f"{SERVICE}/v2/api/frequency/list?page=2", body=body)
    assert capture(recorder, response, "frequency", "frequency") is None
    assert response.json_calls == 1
    assert recorder.responses == {"frequency": before}
    assert recorder.responses["frequency"] is before


@pytest.mark.parametrize("body", [[{"keyword": "k", "frequency": 1}], "data", 12, 1.5, None, True],
                         ids=["array", "string", "int", "float", "null", "bool"])
def test_non_object_body_never_stored(recorder, body):
    first = FakeResponse(f"{SERVICE}/v2/api/frequency/list", sample("frequency"))
    capture(recorder, first, "frequency", "")
    before = recorder.responses["frequency"]
    response = FakeResponse(f"{SERVICE}/v2/api/frequency/list", body)
    capture(recorder, response, "frequency", "")
    assert response.json_calls == 1
    assert recorder.responses == {"frequency": before}


class Halt(BaseException):
    pass


@pytest.mark.parametrize("where", ["on call", "when awaited"])
def test_body_base_exception_passes_through(recorder, where):
    if where == "on call":
        body = lambda: _raise(Halt("stop"))  # noqa: E731
    else:
        body = lambda: Step(on_next=lambda: _raise(Halt("stop")))  # noqa: E731
    response = FakeResponse(f"{SERVICE}/v2/api/frequency/list", body=body)
    coro = recorder.capture_json_response(response, section="frequency", url_keyword="")
    with pytest.raises(Halt, match="stop"):
        run_by_hand(coro)
    assert recorder.responses == {}


# ---------------------------------------------------------------------------
# Structure test

FREQ = {"frequency": 3, "keyword": "耳机"}


class Bag(dict):
    pass


class Rows(list):
    pass


STRUCTURE_CASES = [
    # section, payload, expected
    # Not a dict at all.
    ("frequency", [FREQ], False),
    ("frequency", None, False),
    ("frequency", "data", False),
    ("keyword_mining", [{"data": {"items": []}}], False),
    # frequency / reverse_frequency: a list with a dict holding both keys.
    ("frequency", {"data": [FREQ]}, True),
    ("reverse_frequency", {"data": [FREQ]}, True),
    ("frequency", {"data": []}, False),
    ("frequency", {}, False),
    ("frequency", {"data": None}, False),
    ("frequency", {"data": FREQ}, False),
    ("frequency", {"data": (FREQ,)}, False),
    ("frequency", {"data": [{"frequency": 1}]}, False),
    ("frequency", {"data": [{"keyword": "k"}]}, False),
    ("frequency", {"data": [{"frequency": 1}, {"frequency": 2, "keyword": "k"}]}, True),
    ("frequency", {"data": ["text", 3, None, [FREQ], FREQ]}, True),
    ("frequency", {"data": [{"frequency": None, "keyword": None}]}, True),
    ("frequency", {"data": [{"Frequency": 1, "Keyword": "k"}]}, False),
    ("reverse_frequency", {"data": [{"keyword": "k"}, Bag(FREQ)]}, True),
    ("frequency", {"data": Rows([FREQ])}, True),
    ("frequency", Bag(data=[FREQ]), True),
    ("frequency", {"data": [[("frequency", 1), ("keyword", "k")]]}, False),
    # keyword_mining: data dict whose "items" is a list.
    ("keyword_mining", {"data": {"items": []}}, True),
    ("keyword_mining", {"data": {"items": [], "asin": "B0"}}, True),
    ("keyword_mining", {"data": {"items": Rows()}}, True),
    ("keyword_mining", Bag(data=Bag(items=[])), True),
    ("keyword_mining", {"data": {"items": {}}}, False),
    ("keyword_mining", {"data": {"items": None}}, False),
    ("keyword_mining", {"data": {"items": ()}}, False),
    ("keyword_mining", {"data": {}}, False),
    ("keyword_mining", {"data": [{"items": []}]}, False),
    ("keyword_mining", {"items": []}, False),
    # keyword_reverse: as keyword_mining, and data has "asin".
    ("keyword_reverse", {"data": {"items": [], "asin": "B0"}}, True),
    ("keyword_reverse", {"data": {"items": [], "asin": None}}, True),
    ("keyword_reverse", {"data": {"items": []}}, False),
    ("keyword_reverse", {"data": {"items": {}, "asin": "B0"}}, False),
    ("keyword_reverse", {"data": {"asin": "B0"}}, False),
    ("keyword_reverse", {"data": [], "asin": "B0"}, False),
    # reverse_monthly: data dict with "monthlyDto" and "variations", whatever their values.
    ("reverse_monthly", {"data": {"monthlyDto": None, "variations": None}}, True),
    ("reverse_monthly", {"data": {"monthlyDto": {"m": [1]}, "variations": [], "x": 1}}, True),
    ("reverse_monthly", {"data": {"monthlyDto": {}}}, False),
    ("reverse_monthly", {"data": {"variations": []}}, False),
    ("reverse_monthly", {"data": [{"monthlyDto": 1, "variations": 2}]}, False),
    # reverse_stats: data dict with "statDto" and "asin".
    ("reverse_stats", {"data": {"statDto": None, "asin": None}}, True),
    ("reverse_stats", {"data": {"statDto": {}}}, False),
    ("reverse_stats", {"data": {"asin": "B0"}}, False),
    ("reverse_stats", {"data": None}, False),
    # Each section only accepts its own shape.
    ("keyword_mining", {"data": [FREQ]}, False),
    ("frequency", {"data": {"items": []}}, False),
    ("reverse_stats", {"data": {"monthlyDto": 1, "variations": 2}}, False),
    ("reverse_monthly", {"data": {"statDto": 1, "asin": 2}}, False),
    # Section names are compared exactly.
    ("Frequency", {"data": [FREQ]}, False),
    ("FREQUENCY", {"data": [FREQ]}, False),
    ("frequency ", {"data": [FREQ]}, False),
    ("reverse-frequency", {"data": [FREQ]}, False),
    ("Keyword_Mining", {"data": {"items": []}}, False),
    ("keywords", {"data": {"items": []}}, False),
    ("", {"data": [FREQ]}, False),
    ("other", {"data": {"items": [], "asin": 1, "statDto": 1, "monthlyDto": 1, "variations": 1}}, False),
]


@pytest.mark.parametrize("section, payload, expected", STRUCTURE_CASES)
def test_structure_table(recorder, section, payload, expected):
    assert recorder._matches_section_payload(section, payload) is expected


@pytest.mark.parametrize("section, payload, expected", STRUCTURE_CASES)
def test_structure_decides_what_is_stored(recorder, section, payload, expected):
    response = FakeResponse(f"{SERVICE}/v2/api/x", payload)
    capture(recorder, response, section, "")
    if expected:
        assert recorder.responses == {section: {"url": f"{SERVICE}/v2/api/x", "status": 200, "payload": payload}}
        assert recorder.responses[section]["payload"] is payload
    else:
        assert recorder.responses == {}


class Watched(dict):
    """A dict that logs its membership tests and `get` calls into `log`."""

    def __init__(self, log, tag, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.log = log
        self.tag = tag

    def __contains__(self, key):
        self.log.append((self.tag, "in", key))
        return super().__contains__(key)

    def get(self, key, default=None):
        self.log.append((self.tag, "get", key))
        return super().get(key, default)


class Untouchable(dict):
    def __contains__(self, key):
        raise AssertionError("element after the first qualifying one was tested")

    def get(self, key, default=None):
        raise AssertionError("element after the first qualifying one was read")


def test_frequency_scan_order_and_stop(recorder):
    log = []
    data = [
        Watched(log, 0, keyword="k"),
        "not a dict",
        Watched(log, 2, frequency=1),
        Watched(log, 3, frequency=1, keyword="k"),
        Untouchable(frequency=1, keyword="k"),
        Watched(log, 5, frequency=1, keyword="k"),
    ]
    assert recorder._matches_section_payload("reverse_frequency", {"data": data}) is True
    assert log == [
        (0, "in", "frequency"),
        (2, "in", "frequency"), (2, "in", "keyword"),
        (3, "in", "frequency"), (3, "in", "keyword"),
    ]


def test_frequency_scan_stops_at_first_element(recorder):
    log = []
    data = [Watched(log, 0, frequency=1, keyword="k"), Untouchable()]
    assert recorder._matches_section_payload("frequency", {"data": data}) is True
    assert log == [(0, "in", "frequency"), (0, "in", "keyword")]


@pytest.mark.parametrize("section, data, expected, calls", [
    ("keyword_reverse", {"items": {}, "asin": "B0"}, False, [("get", "items")]),
    ("keyword_reverse", {"items": [], "asin": "B0"}, True, [("get", "items"), ("in", "asin")]),
    ("keyword_mining", {"items": []}, True, [("get", "items")]),
    ("reverse_monthly", {"variations": 1}, False, [("in", "monthlyDto")]),
    ("reverse_monthly", {"monthlyDto": 1, "variations": 1}, True, [("in", "monthlyDto"), ("in", "variations")]),
    ("reverse_stats", {"asin": 1}, False, [("in", "statDto")]),
    ("reverse_stats", {"statDto": 1, "asin": 1}, True, [("in", "statDto"), ("in", "asin")]),
])
def test_row_conditions_left_to_right(recorder, section, data, expected, calls):
    log = []
    payload = Watched(log, "payload", data=Watched(log, "data", data))
    assert recorder._matches_section_payload(section, payload) is expected
    assert log == [("payload", "get", "data")] + [("data", *call) for call in calls]


class Listed(list):
    """A list whose iteration yields `shown` instead of its own items, logging each one."""

    def __init__(self, items, shown):
        super().__init__(items)
        self.shown = shown
        self.pulled = []

    def __iter__(self):
        for item in self.shown:
            self.pulled.append(item)
            yield item


class Indexed(list):
    """A list that hides its items from indexing but not from its own iterator."""

    def __getitem__(self, index):
        return {}


@pytest.mark.parametrize("make, expected, pulled", [
    (lambda: Listed([], [FREQ]), True, [FREQ]),
    (lambda: Listed([FREQ], []), False, []),
    (lambda: Listed([FREQ], [{}, "row", FREQ, "never read"]), True, [{}, "row", FREQ]),
    (lambda: Indexed([FREQ]), True, None),
    (lambda: Rows([{"frequency": 1}, FREQ]), True, None),
], ids=["shown", "hidden", "stops at the first", "own storage", "plain subclass"])
def test_frequency_scan_iterates_like_a_generator_expression(recorder, make, expected, pulled):
    ours, python = make(), make()
    assert recorder._matches_section_payload("frequency", {"data": ours}) is expected
    assert RecorderTwin()._matches_section_payload("frequency", {"data": python}) is expected
    if pulled is not None:
        assert ours.pulled == python.pulled == pulled


class RaisingRow(dict):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def __contains__(self, key):
        raise self.error


class FailingIteration(list):
    def __init__(self, where):
        super().__init__([{}])
        self.where = where

    def __iter__(self):
        if self.where == "iter":
            raise ValueError("no iterator")
        return self

    def __next__(self):
        raise ValueError("no next item")


def _entry_kinds(entries):
    """Traceback entries as kinds that both implementations share."""
    kinds = []
    for entry in entries:
        if entry.name.endswith(("genexpr", "<genexpr>")):
            kinds.append("genexpr")
        elif entry.name.endswith("_matches_section_payload"):
            kinds.append("method")
        else:
            kinds.append(entry.name)
    return kinds


def _chain_kinds(error):
    """The kinds of the entries below the test's own, then those of the cause."""
    kinds = [_entry_kinds(traceback.extract_tb(error.__traceback__)[1:])]
    if error.__cause__ is not None:
        kinds.append(_entry_kinds(traceback.extract_tb(error.__cause__.__traceback__)))
    return kinds


@pytest.mark.parametrize("make_data, kinds", [
    (lambda: [{}, RaisingRow(KeyError("row"))], [["method", "genexpr", "__contains__"]]),
    (lambda: [RaisingRow(StopIteration("row"))], [["method"], ["genexpr", "__contains__"]]),
    (lambda: FailingIteration("next"), [["method", "genexpr", "__next__"]]),
    (lambda: FailingIteration("iter"), [["method", "__iter__"]]),
], ids=["membership test", "StopIteration", "next item", "iter()"])
def test_frequency_scan_failure_has_the_entries_of_a_generator_expression(recorder, make_data, kinds):
    with pytest.raises(Exception) as ours:
        recorder._matches_section_payload("frequency", {"data": make_data()})
    with pytest.raises(Exception) as python:
        RecorderTwin()._matches_section_payload("frequency", {"data": make_data()})
    ours, python = ours.value, python.value
    assert (type(ours), str(ours)) == (type(python), str(python))
    assert type(ours.__cause__) is type(python.__cause__)
    assert (ours.__context__ is ours.__cause__, ours.__suppress_context__) == (
        python.__context__ is python.__cause__, python.__suppress_context__)
    assert _chain_kinds(ours) == _chain_kinds(python) == kinds

    # Outermost first: the method's entry, then its generator expression's.
    method = "ravelo.seller_sprite.scraping.tapedeck.SellerSpriteApiRecorder._matches_section_payload"
    own = [(e.name, e.lineno) for error in (ours, ours.__cause__) if error is not None
           for e in traceback.extract_tb(error.__traceback__) if e.filename == SOURCE]
    genexpr = [(method + ".<locals>.genexpr", 47)] if "genexpr" in sum(kinds, []) else []
    assert own == [(method, 47)] + genexpr


def test_structure_arguments(recorder):
    assert recorder._matches_section_payload(section="frequency", payload={"data": [FREQ]}) is True
    assert SellerSpriteApiRecorder._matches_section_payload(recorder, "frequency", {"data": []}) is False
    for bad, type_name in [(None, "NoneType"), (b"frequency", "bytes"), (1, "int")]:
        with pytest.raises(TypeError) as info:
            recorder._matches_section_payload(bad, {"data": [FREQ]})
        assert str(info.value) == f"Argument 'section' has incorrect type (expected str, got {type_name})"
    with pytest.raises(TypeError) as info:
        recorder._matches_section_payload("frequency")
    assert str(info.value) == "_matches_section_payload() takes exactly 3 positional arguments (2 given)"


# ---------------------------------------------------------------------------
# Filing records


def test_replacement_keeps_first_position(recorder):
    first = FakeResponse(f"{SERVICE}/v2/api/keyword-miner?page=1", sample("keyword_mining"))
    freq = FakeResponse(f"{SERVICE}/v2/api/frequency/list", sample("frequency"))
    second = FakeResponse(f"{SERVICE}/v2/api/keyword-miner?page=2", sample("keyword_mining", page=2), status=201)
    capture(recorder, first, "keyword_mining", "keyword-miner")
    old = recorder.responses["keyword_mining"]
    capture(recorder, freq, "frequency", "frequency")
    capture(recorder, second, "keyword_mining", "keyword-miner")
    assert list(recorder.responses) == ["keyword_mining", "frequency"]
    record = recorder.responses["keyword_mining"]
    assert record is not old
    assert record == {"url": second.url, "status": 201, "payload": second.payload}
    assert record["payload"] is second.payload
    # The replaced record itself is left as it was.
    assert old == {"url": first.url, "status": 200, "payload": first.payload}


def test_every_section_filed_under_its_name(recorder):
    for section in SECTIONS:
        capture(recorder, FakeResponse(f"{SERVICE}/v2/api/{section}", sample(section)), section, section)
    assert list(recorder.responses) == list(SECTIONS)
    for section in SECTIONS:
        assert recorder.responses[section]["payload"] == sample(section)


@pytest.mark.parametrize("last", ["first arrival", "second arrival"])
def test_concurrent_captures_last_to_finish_wins(recorder, last):
    async def main():
        gates = [asyncio.Event(), asyncio.Event()]
        done = []
        payloads = [sample("frequency", page=i) for i in range(2)]
        responses = [
            FakeResponse(f"{SERVICE}/v2/api/frequency/list?page={i}", payloads[i],
                         body=lambda i=i: released(gates[i], payloads[i], done, i))
            for i in range(2)
        ]
        order = [1, 0] if last == "first arrival" else [0, 1]

        async def release():
            for i in order:
                gates[i].set()
                while i not in done:
                    await asyncio.sleep(0)

        results = await asyncio.gather(
            *(recorder.capture_json_response(r, section="frequency", url_keyword="frequency") for r in responses),
            release(),
        )
        assert results == [None, None, None]
        assert done == order
        return responses[order[-1]]

    winner = asyncio.run(main())
    assert list(recorder.responses) == ["frequency"]
    assert recorder.responses["frequency"]["payload"] is winner.payload
    assert recorder.responses["frequency"]["url"] == winner.url


def test_concurrent_sections_recorded_in_finishing_order(recorder):
    finish = ["reverse_stats", "keyword_mining", "frequency"]

    async def main():
        gates = {section: asyncio.Event() for section in finish}
        responses = {section: FakeResponse(f"{SERVICE}/v2/api/{section}",
                                           body=lambda s=section: released(gates[s], sample(s)))
                     for section in ["frequency", "keyword_mining", "reverse_stats"]}

        async def release():
            for section in finish:
                gates[section].set()
                while section not in recorder.responses:
                    await asyncio.sleep(0)

        await asyncio.gather(
            *(recorder.capture_json_response(r, section=s, url_keyword=s) for s, r in responses.items()),
            release(),
        )

    asyncio.run(main())
    assert list(recorder.responses) == finish


def test_structure_test_called_through_instance():
    calls = []

    class Lenient(SellerSpriteApiRecorder):
        def _matches_section_payload(self, *args, **kwargs):
            calls.append((self, args, kwargs))
            return "yes"

    recorder = Lenient()
    payload = ["not", "an", "object"]
    response = FakeResponse(f"{SERVICE}/v2/api/anything", payload)
    capture(recorder, response, "made_up", "anything")
    assert calls == [(recorder, ("made_up", payload), {})]
    assert recorder.responses["made_up"]["payload"] is payload

    # An attribute on the instance itself is found first as well.
    plain = SellerSpriteApiRecorder()
    plain._matches_section_payload = lambda section, payload: 0
    capture(plain, FakeResponse(f"{SERVICE}/v2/api/x", sample("frequency")), "frequency")
    assert plain.responses == {}


# ---------------------------------------------------------------------------
# Arguments of capture_json_response

RESPONSE = FakeResponse(f"{SERVICE}/v2/api/x", sample("frequency"))


class Name(str):
    pass


ARGUMENT_ERRORS = [
    ((RESPONSE,), {}, "capture_json_response() needs keyword-only argument section"),
    ((RESPONSE,), {"url_keyword": "x"}, "capture_json_response() needs keyword-only argument section"),
    ((RESPONSE,), {"section": "frequency"}, "capture_json_response() needs keyword-only argument url_keyword"),
    ((RESPONSE, "frequency"), {"url_keyword": "x"},
     "capture_json_response() takes exactly 2 positional arguments (3 given)"),
    ((RESPONSE, "frequency", "x"), {},
     "capture_json_response() takes exactly 2 positional arguments (4 given)"),
    ((), {"section": "frequency", "url_keyword": "x"},
     "capture_json_response() takes exactly 2 positional arguments (1 given)"),
    ((RESPONSE,), {"section": "frequency", "url_keyword": "x", "keyword": "x"},
     "capture_json_response() got an unexpected keyword argument 'keyword'"),
    ((RESPONSE,), {"response": RESPONSE, "section": "frequency", "url_keyword": "x"},
     "capture_json_response() got multiple values for keyword argument 'response'"),
    ((RESPONSE,), {"section": None, "url_keyword": "x"},
     "Argument 'section' has incorrect type (expected str, got NoneType)"),
    ((RESPONSE,), {"section": "frequency", "url_keyword": None},
     "Argument 'url_keyword' has incorrect type (expected str, got NoneType)"),
    ((RESPONSE,), {"section": "frequency", "url_keyword": b"x"},
     "Argument 'url_keyword' has incorrect type (expected str, got bytes)"),
    ((RESPONSE,), {"section": None, "url_keyword": None},
     "Argument 'section' has incorrect type (expected str, got NoneType)"),
]


@pytest.mark.parametrize("args, kwargs, message", ARGUMENT_ERRORS)
def test_argument_errors_raised_at_the_call(recorder, args, kwargs, message):
    response = WatchedResponse(f"{SERVICE}/v2/api/x", sample("frequency"))
    args = tuple(response if a is RESPONSE else a for a in args)
    kwargs = {k: response if v is RESPONSE else v for k, v in kwargs.items()}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as info:
            recorder.capture_json_response(*args, **kwargs)
        gc.collect()
    assert str(info.value) == message
    # No coroutine was made (nothing left to warn about) and nothing ran.
    assert [w for w in caught if issubclass(w.category, RuntimeWarning)] == []
    assert response.reads == [] and response.json_calls == 0
    assert recorder.responses == {}


@pytest.mark.parametrize("field", ["section", "url_keyword"])
def test_str_subclass_refused_with_note(recorder, field):
    kwargs = {"section": "frequency", "url_keyword": "x", field: Name("x")}
    with pytest.raises(TypeError) as info:
        recorder.capture_json_response(RESPONSE, **kwargs)
    assert str(info.value) == f"Argument '{field}' has incorrect type (expected str, got Name)"
    notes = getattr(info.value, "__notes__", [])
    assert len(notes) == 1 and type(notes[0]) is str and notes[0]


def test_argument_refusal_has_no_entry_of_the_method(recorder):
    with pytest.raises(TypeError) as info:
        recorder.capture_json_response(RESPONSE, section=None, url_keyword="x")
    assert all(entry.filename != SOURCE for entry in traceback.extract_tb(info.value.__traceback__))


# ---------------------------------------------------------------------------
# Exceptions from the capture's own steps propagate


class NoUrl:
    status = 200

    def json(self):
        raise AssertionError("body fetched")


class UrlTwice(FakeResponse):
    """A URL that can be read once; the second read fails."""

    def __init__(self, *args, **kwargs):
        self._reads = 0
        super().__init__(*args, **kwargs)

    def __setattr__(self, name, value):
        object.__setattr__(self, "_url" if name == "url" else name, value)

    @property
    def url(self):
        self._reads += 1
        if self._reads > 1:
            raise LookupError("url gone")
        return self._url


class NoStatus(FakeResponse):
    def __getattribute__(self, name):
        if name == "status":
            raise AttributeError("'Response' object has no attribute 'status'")
        return super().__getattribute__(name)


class FrozenResponses(dict):
    def __setitem__(self, key, value):
        raise PermissionError("read-only")


class Falsy:
    def __bool__(self):
        raise ArithmeticError("no truth value")


def _step1(recorder, monkeypatch):
    return NoUrl(), AttributeError


def _step1_urlparse(recorder, monkeypatch):
    monkeypatch.setattr(tapedeck, "urlparse", lambda text: _raise(ValueError("bad url")))
    return FakeResponse(f"{SERVICE}/v2/api/x", sample("frequency")), ValueError


def _step2(recorder, monkeypatch):
    monkeypatch.setattr(tapedeck, "urlparse", lambda text: SimpleNamespace(netloc=None))
    return FakeResponse(f"{SERVICE}/v2/api/x", sample("frequency")), AttributeError


def _step3(recorder, monkeypatch):
    return UrlTwice(f"{SERVICE}/v2/api/x", sample("frequency")), LookupError


def _step5_raises(recorder, monkeypatch):
    recorder._matches_section_payload = lambda section, payload: _raise(KeyError("shape"))
    return FakeResponse(f"{SERVICE}/v2/api/x", sample("frequency")), KeyError


def _step5_truth(recorder, monkeypatch):
    recorder._matches_section_payload = lambda section, payload: Falsy()
    return FakeResponse(f"{SERVICE}/v2/api/x", sample("frequency")), ArithmeticError


def _step6_status(recorder, monkeypatch):
    return NoStatus(f"{SERVICE}/v2/api/x", sample("frequency")), AttributeError


def _step6_store(recorder, monkeypatch):
    recorder.responses = FrozenResponses()
    return FakeResponse(f"{SERVICE}/v2/api/x", sample("frequency")), PermissionError


STEP_FAILURES = [_step1, _step1_urlparse, _step2, _step3, _step5_raises, _step5_truth, _step6_status, _step6_store]


@pytest.mark.parametrize("setup", STEP_FAILURES, ids=[f.__name__.lstrip("_") for f in STEP_FAILURES])
def test_step_failures_propagate_with_entry(recorder, monkeypatch, setup):
    response, expected = setup(recorder, monkeypatch)
    with pytest.raises(expected) as info:
        capture(recorder, response, "frequency", "")
    entries = [e for e in traceback.extract_tb(info.value.__traceback__) if e.filename == SOURCE]
    assert entries, traceback.format_exception(info.value)
    entry = entries[-1]
    assert entry.name == "capture_json_response"
    assert 17 <= entry.lineno <= 39
    assert dict(recorder.responses) == {}


def _stop_in_url(recorder):
    class Response(FakeResponse):
        url = property(lambda self: _raise(StopIteration("url")), lambda self, value: None)

    return Response(f"{SERVICE}/v2/api/x", sample("frequency"))


def _stop_in_structure_test(recorder):
    recorder._matches_section_payload = lambda section, payload: _raise(StopIteration("shape"))
    return FakeResponse(f"{SERVICE}/v2/api/x", sample("frequency"))


def _stop_in_status(recorder):
    class Response(FakeResponse):
        status = property(lambda self: _raise(StopIteration("status")), lambda self, value: None)

    return Response(f"{SERVICE}/v2/api/x", sample("frequency"))


@pytest.mark.parametrize("setup", [_stop_in_url, _stop_in_structure_test, _stop_in_status],
                         ids=["url", "structure test", "status"])
def test_stop_iteration_from_a_step_reaches_the_caller(recorder, setup):
    # A StopIteration escaping the body must not pass for the coroutine's own
    # return: the caller gets a RuntimeError caused by it.
    response = setup(recorder)
    coro = recorder.capture_json_response(response, section="frequency", url_keyword="")
    with pytest.raises(RuntimeError, match="StopIteration") as info:
        run_by_hand(coro)
    assert type(info.value.__cause__) is StopIteration
    assert recorder.responses == {}


@pytest.mark.parametrize("call", [
    lambda r: r.capture_json_response(RESPONSE),
    lambda r: r.capture_json_response(RESPONSE, "frequency", url_keyword="x"),
    lambda r: r._matches_section_payload("frequency", {}, 1),
], ids=["capture keyword-only", "capture count", "structure count"])
def test_binding_failure_entry_at_first_line(recorder, call):
    with pytest.raises(TypeError) as info:
        call(recorder)
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    func = info.value.args[0].split("(")[0]
    code = getattr(SellerSpriteApiRecorder, func).__code__
    assert (entry.filename, entry.name, entry.lineno) == (
        SOURCE, f"ravelo.seller_sprite.scraping.tapedeck.SellerSpriteApiRecorder.{func}", code.co_firstlineno)


def test_structure_test_failure_entry(recorder):
    class Broken(dict):
        def __contains__(self, key):
            raise KeyError(key)

    with pytest.raises(KeyError) as info:
        recorder._matches_section_payload("reverse_stats", {"data": Broken()})
    entries = [e for e in traceback.extract_tb(info.value.__traceback__) if e.filename == SOURCE]
    assert entries[0].name == "ravelo.seller_sprite.scraping.tapedeck.SellerSpriteApiRecorder._matches_section_payload"
    assert 40 <= entries[0].lineno <= 58


class Claims:
    """Not a dict or list, but says it is one through `__class__`, as a mock made
    with spec= does; isinstance believes it."""

    def __init__(self, claimed, mapping=None):
        self._claimed = claimed
        self.mapping = mapping or {}

    @property
    def __class__(self):
        return self._claimed

    def get(self, key, default=None):
        return self.mapping.get(key, default)

    def __contains__(self, key):
        return key in self.mapping

    def __iter__(self):
        return iter(self.mapping)


class SaysFalse:
    """Anything asking its __class__ gets an error."""

    @property
    def __class__(self):
        raise LookupError("no class")


@pytest.mark.parametrize("section, make", [
    ("reverse_stats", lambda: Claims(dict, {"data": {"statDto": 1, "asin": "B0"}})),
    ("reverse_stats", lambda: {"data": Claims(dict, {"statDto": 1, "asin": "B0"})}),
    ("keyword_mining", lambda: {"data": {"items": Claims(list)}}),
    ("frequency", lambda: {"data": Claims(list, {"frequency": 1})}),
    ("frequency", lambda: {"data": [Claims(dict, {"frequency": 1, "keyword": "k"})]}),
    ("frequency", lambda: {"data": [Claims(list, {"frequency": 1, "keyword": "k"})]}),
    ("reverse_stats", lambda: SaysFalse()),
    ("keyword_mining", lambda: {"data": SaysFalse()}),
    ("frequency", lambda: {"data": [SaysFalse()]}),
], ids=["payload", "data", "items", "data list", "row", "row claims list", "payload raises",
        "data raises", "row raises"])
def test_structure_test_asks_isinstance_as_python_does(recorder, section, make):
    def outcome(owner):
        try:
            return owner._matches_section_payload(section, make())
        except Exception as error:  # noqa: BLE001 - the exception is the outcome
            return type(error), str(error)

    assert outcome(recorder) == outcome(RecorderTwin())


@pytest.mark.parametrize("make, outcome", [
    (lambda: Claims(dict, {"data": 1}), (TypeError, "Expected dict, got Claims")),
    (lambda: Claims(list), (None, None)),
    (lambda: SaysFalse(), (LookupError, "no class")),
], ids=["claims dict", "claims list", "raises"])
def test_get_payload_asks_isinstance_as_python_does(recorder, make, outcome):
    recorder.responses["frequency"] = {"url": "u", "status": 200, "payload": make()}
    try:
        got = (None, recorder.get_payload("frequency"))
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        got = (type(error), str(error))
    assert got == outcome
