"""The host test of a capture answers exactly as `urlparse(url).netloc.lower()` does.

Plain URLs are answered without calling `urlparse`; everything else, and
everything once `urlparse` or what it goes through has been replaced, is
`urlparse`'s to answer. Which of the two answered shows in urlsplit's cache:
urlparse always asks it (its counters move), the native test never touches
it. (No trace or profile hook can tell: under one, urlparse always answers.)
"""

from __future__ import annotations

import builtins
import functools
import urllib.parse
import uuid

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from ravelo.seller_sprite.scraping import tapedeck
from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
from recorder_support import (FakeResponse, NotingName, recording, run_by_hand, same_characters, sample,
                              urlsplit_counters, watched)

DOMAIN = "sellersprite.com"


def expected_outcome(url) -> tuple:
    """The host test written out with the module's `urlparse`."""
    try:
        on_service = DOMAIN in tapedeck.urlparse(url).netloc.lower()
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return ("raised", type(error), str(error))
    return ("fetched",) if on_service else ("skipped",)


def capture_outcome(url) -> tuple[tuple, bool]:
    """What a capture of a response from `url` does, and whether urlparse answered."""
    recorder = SellerSpriteApiRecorder()
    response = FakeResponse(url, sample("frequency"))
    coro = recorder.capture_json_response(response, section="frequency", url_keyword="")
    counters = urlsplit_counters()
    try:
        run_by_hand(coro)
    except Exception as error:  # noqa: BLE001 - only urlparse raises in the host test
        return ("raised", type(error), str(error)), True
    return (("fetched",) if response.json_calls else ("skipped",)), urlsplit_counters() != counters


PRINTABLE = "".join(chr(c) for c in range(0x21, 0x7F))

plain_urls = st.builds(
    lambda scheme, userinfo, host, port, rest: f"{scheme}://{userinfo}{host}{port}{rest}",
    scheme=st.from_regex(r"\A[A-Za-z][A-Za-z0-9+.\-]{0,7}\Z"),
    userinfo=st.sampled_from(["", "user@", "user:secret@", "@", "sellersprite.com@", "a%40b@"]),
    host=st.sampled_from(["www.sellersprite.com", "SellerSprite.COM", "api.SELLERSPRITE.com",
                          "sellersprite.com.example.org", "notsellersprite.community",
                          "sellersprite.co", "example.org", "", "sellersprite.com."])
    | st.text(alphabet=PRINTABLE.translate({ord(c): None for c in "/?#[]"}), max_size=24),
    port=st.sampled_from(["", ":443", ":8443", ":", ":x"]),
    rest=st.sampled_from(["", "/", "?", "#"]).flatmap(
        lambda lead: st.text(alphabet=PRINTABLE, max_size=30).map(lambda tail: lead + tail if lead else "")),
)


@settings(max_examples=400, deadline=None)
@given(url=plain_urls)
def test_plain_urls_answered_without_urlparse(url):
    urllib.parse.urlsplit.cache_clear()  # an answer kept there would be urlparse's to give
    got, by_urlparse = capture_outcome(url)
    assert got == expected_outcome(url)
    assert not by_urlparse


FRAGMENTS = [
    "https", "HTTP", "h+t-t.p", "1http", "://", ":", "//", "/", "?", "#", "@", ";", "%", ".", "-",
    "www.", "sellersprite", ".com", "SellerSprite.COM", "sellersprite.com", ":8080", "user:pw@",
    "[", "]", "[::1]", "::1", "[v1.fe]", "[1.2.3.4]", "v1.x", "1.2.3.4",
    " ", "\t", "\n", "\r", "\x00", "\x1f", "\x7f", "\x0c",
    "é", "ｓ", "。", "℀", "\u2100", "蓝牙", "😀", "\ud800",
]

any_urls = (
    st.lists(st.sampled_from(FRAGMENTS), max_size=12).map("".join)
    | st.text(max_size=40)
    | st.builds(lambda lead, url: lead + url, st.sampled_from(["", " ", "\t\n", "\x00", "\x7f"]), plain_urls)
)


@settings(max_examples=600, deadline=None)
@given(url=any_urls)
def test_any_url_answered_as_urlparse_answers(url):
    got, _ = capture_outcome(url)
    assert got == expected_outcome(url)


class Url(str):
    pass


@pytest.mark.parametrize("url", [
    b"https://www.sellersprite.com/api",
    Url("https://www.sellersprite.com/api"),
    None,
    42,
    "https://[::1]/api",
    "https://[sellersprite.com]/api",
    "https://www.sellersprite.com]/api",
    "https://[v1.sellersprite.com]/api",
], ids=["bytes", "str subclass", "None", "int", "IPv6", "bracketed name", "unbalanced bracket",
        "IPvFuture"])
def test_other_urls_go_to_urlparse(url):
    got, by_urlparse = capture_outcome(url)
    assert got == expected_outcome(url)
    assert by_urlparse


def unique_service_url() -> str:
    # Fresh each time, so that urlsplit's cache cannot answer for a stand-in.
    return f"https://www.sellersprite.com/v2/api/{uuid.uuid4().hex}?page=1"


class Recorded:
    """An item that notes every comparison made with it."""

    def __init__(self, calls):
        self.calls = calls

    def __eq__(self, other):
        self.calls.append("__eq__")
        return False

    __hash__ = object.__hash__


class Contents:
    """A list's contents as one item, for monkeypatch.setitem: replaced in place, put back on undo."""

    def __init__(self, items: list):
        self.items = items

    def get(self, key, default=None):
        return list(self.items)

    def __setitem__(self, key, value):
        self.items[:] = value


def _no_netloc(url, start=0):
    return "", url[start:]


def swapped_code(owner, name, replacement):
    """Gives the function `owner.name` the code of `replacement`, in place."""
    return lambda mp, calls: mp.setattr(getattr(owner, name), "__code__", replacement.__code__)


def property_of(owner, name, value):
    return lambda mp, calls: mp.setattr(owner, name, property(recording(calls, name, lambda self: value)))


STAND_INS = {
    "module urlparse": watched(tapedeck, "urlparse"),
    "urlsplit": watched(urllib.parse, "urlsplit"),
    "_splitnetloc": watched(urllib.parse, "_splitnetloc"),
    "_checknetloc": watched(urllib.parse, "_checknetloc"),
    "_coerce_args": watched(urllib.parse, "_coerce_args"),
    "ParseResult": watched(urllib.parse, "ParseResult"),
    "scheme_chars": lambda mp, calls: mp.setattr(urllib.parse, "scheme_chars", "abc"),
    "characters removed": lambda mp, calls: mp.setattr(
        urllib.parse, "_UNSAFE_URL_BYTES_TO_REMOVE", ["\t", "\r", "\n", "s"]),
    # Changed in place, after the module was imported.
    "_noop": watched(urllib.parse, "_noop"),
    "_splitnetloc's code": swapped_code(urllib.parse, "_splitnetloc", _no_netloc),
    # The code of another function of the standard library is not its own.
    "_splitnetloc given _splitparams's code": swapped_code(urllib.parse, "_splitnetloc",
                                                           urllib.parse._splitparams),
    "urlparse's defaults": lambda mp, calls: mp.setattr(urllib.parse.urlparse, "__defaults__", ("x", True)),
    "netloc of ParseResult": property_of(urllib.parse.ParseResult, "netloc", "elsewhere.example"),
    "netloc of the field class": property_of(urllib.parse._ParseResultBase, "netloc", "elsewhere.example"),
    "netloc reading another field": lambda mp, calls: mp.setattr(
        urllib.parse._ParseResultBase, "netloc", urllib.parse._ParseResultBase.scheme),
    "global min shadowing the builtin": lambda mp, calls: mp.setattr(
        urllib.parse, "min", recording(calls, "min", min), raising=False),
    "global bool shadowing the builtin": lambda mp, calls: mp.setattr(
        urllib.parse, "bool", recording(calls, "bool", bool), raising=False),
    "uses_params holding a non-str": lambda mp, calls: mp.setitem(
        Contents(urllib.parse.uses_params), "all", [Recorded(calls), *urllib.parse.uses_params]),
    "SplitResult.__iter__": lambda mp, calls: mp.setattr(
        urllib.parse.SplitResult, "__iter__", recording(calls, "__iter__", tuple.__iter__)),
    "SplitResult's constructor": lambda mp, calls: mp.setattr(
        urllib.parse._SplitResultBase, "__new__",
        staticmethod(recording(calls, "__new__", urllib.parse._SplitResultBase.__new__))),
    "ParseResult.__init__": lambda mp, calls: mp.setattr(
        urllib.parse.ParseResult, "__init__", recording(calls, "__init__", lambda self, *args: None)),
    "ParseResult.__del__": lambda mp, calls: mp.setattr(
        urllib.parse.ParseResult, "__del__", recording(calls, "__del__", lambda self: None),
        raising=False),
    # Namespaces written under keys that are equal to a name read, but not the same object.
    "builtin min replaced under an equal key": lambda mp, calls: mp.setitem(
        builtins.__dict__, same_characters("min"), recording(calls, "min", min)),
    "global len added under an equal key": lambda mp, calls: mp.setitem(
        vars(urllib.parse), same_characters("len"), recording(calls, "len", len)),
    "a key other than a str, compared with the name min": lambda mp, calls: mp.setitem(
        vars(urllib.parse), NotingName("min", calls), None),
    "tuple.__new__ of ParseResult's constructor": lambda mp, calls: mp.setitem(
        urllib.parse.ParseResult.__new__.__globals__, "_tuple_new",
        recording(calls, "_tuple_new", tuple.__new__)),
}

URLSPLIT = urllib.parse.urlsplit  # the cached original, whatever stands in for it


@pytest.mark.parametrize("install", list(STAND_INS.values()), ids=list(STAND_INS))
def test_stand_ins_along_urlparse_are_used(monkeypatch, install):
    # Examined and found to be the standard library's before the change.
    assert capture_outcome(unique_service_url())[0] == ("fetched",)
    url = unique_service_url()
    calls = []
    install(monkeypatch, calls)
    URLSPLIT.cache_clear()
    expected = expected_outcome(url)
    expected_calls = list(calls)
    calls.clear()
    URLSPLIT.cache_clear()  # so that the stand-ins decide again
    got, by_urlparse = capture_outcome(url)
    assert got == expected
    assert calls == expected_calls
    assert by_urlparse
    # Once the standard library's own is back, so is the native test.
    monkeypatch.undo()
    got, by_urlparse = capture_outcome(unique_service_url())
    assert got == ("fetched",)
    assert not by_urlparse


def test_writes_to_other_names_leave_the_native_test_in_place(monkeypatch):
    # The interactive prompt sets `_` in builtins after each result; a module
    # may get names urlparse never reads. Neither concerns the host test.
    assert capture_outcome(unique_service_url())[0] == ("fetched",)
    for n in range(3):
        monkeypatch.setitem(builtins.__dict__, "_", n)
        monkeypatch.setattr(urllib.parse, "_unrelated", n, raising=False)
        got, by_urlparse = capture_outcome(unique_service_url())
        assert got == ("fetched",)
        assert not by_urlparse


def scheme_chars_without_s(mp):
    mp.setattr(urllib.parse, "scheme_chars", urllib.parse.scheme_chars.replace("s", ""))


def removing_s_in_place(mp):
    mp.setitem(Contents(urllib.parse._UNSAFE_URL_BYTES_TO_REMOVE), "all",
               [*urllib.parse._UNSAFE_URL_BYTES_TO_REMOVE, "s"])


@pytest.mark.parametrize("change", [
    scheme_chars_without_s,
    removing_s_in_place,
    lambda mp: swapped_code(urllib.parse, "_splitnetloc", _no_netloc)(mp, []),
], ids=["scheme characters", "characters removed, in place", "_splitnetloc's code"])
def test_urlsplit_cache_answers_for_the_urls_it_holds(monkeypatch, change):
    # An answer computed under other settings and kept by urlsplit's cache is
    # what urlparse gives for that URL, after the settings are back.
    url = unique_service_url()
    URLSPLIT.cache_clear()
    with monkeypatch.context() as mp:
        change(mp)
        stale = expected_outcome(url)
    assert stale == ("skipped",)
    assert expected_outcome(url) == stale
    assert capture_outcome(url)[0] == stale
    assert capture_outcome(unique_service_url())[0] == ("fetched",)


@pytest.mark.parametrize("in_place", [False, True], ids=["list replaced", "list changed in place"])
def test_removed_characters_change_the_answer(monkeypatch, in_place):
    # urlsplit deletes them from the URL: "www.sellersprite.com" loses its s's.
    removed = urllib.parse._UNSAFE_URL_BYTES_TO_REMOVE
    if in_place:
        removed.append("s")
    else:
        monkeypatch.setattr(urllib.parse, "_UNSAFE_URL_BYTES_TO_REMOVE", ["s"])
    try:
        url = unique_service_url()
        assert capture_outcome(url)[0] == expected_outcome(url) == ("skipped",)
    finally:
        if in_place:
            removed.remove("s")


@pytest.mark.parametrize("typed", [False, True], ids=["keys by value", "keys by value and type"])
def test_urlsplit_cache_of_either_kind_answers_unasked(monkeypatch, typed):
    # urlsplit wrapped by a cache of its own, keying by value alone (as
    # lru_cache does unless asked for typed keys) or by value and type: still
    # the standard library's urlsplit, and the answers it holds are found
    # without asking the wrapper's cache_parameters, a replaceable attribute
    # (here one that would say the opposite).
    asked = []
    wrapper = functools.lru_cache(maxsize=128, typed=typed)(urllib.parse.urlsplit.__wrapped__)
    wrapper.cache_parameters = recording(asked, "cache_parameters",
                                         lambda: {"maxsize": 128, "typed": not typed})
    monkeypatch.setattr(urllib.parse, "urlsplit", wrapper)
    url = unique_service_url()
    with monkeypatch.context() as mp:
        scheme_chars_without_s(mp)
        stale = expected_outcome(url)
    assert stale == ("skipped",)
    assert capture_outcome(url)[0] == stale
    got, by_urlparse = capture_outcome(unique_service_url())
    assert got == ("fetched",)
    assert not by_urlparse
    assert asked == []
