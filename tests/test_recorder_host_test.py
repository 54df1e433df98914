"""The host test of a capture answers exactly as `urlparse(url).netloc.lower()` does.

Plain URLs are answered without calling `urlparse` (watched with
``sys.setprofile``); everything else, and everything once `urlparse` or what
it goes through has been replaced, is `urlparse`'s to answer.
"""

from __future__ import annotations

import urllib.parse
import uuid

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from ravelo.seller_sprite.scraping import tapedeck
from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
from recorder_support import FakeResponse, python_calls, run_by_hand, sample, watched

DOMAIN = "sellersprite.com"


def expected_outcome(url) -> tuple:
    """The host test written out with the module's `urlparse`."""
    try:
        on_service = DOMAIN in tapedeck.urlparse(url).netloc.lower()
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return ("raised", type(error), str(error))
    return ("fetched",) if on_service else ("skipped",)


def capture_outcome(url) -> tuple[tuple, list[str]]:
    """What a capture of a response from `url` does, and the Python functions it called."""
    recorder = SellerSpriteApiRecorder()
    response = FakeResponse(url, sample("frequency"))
    coro = recorder.capture_json_response(response, section="frequency", url_keyword="")
    with python_calls() as called:
        try:
            run_by_hand(coro)
        except Exception as error:  # noqa: BLE001
            return ("raised", type(error), str(error)), called
    return (("fetched",) if response.json_calls else ("skipped",)), called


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
    got, called = capture_outcome(url)
    assert got == expected_outcome(url)
    assert "urlparse" not in called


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
    got, called = capture_outcome(url)
    assert got == expected_outcome(url)
    assert "urlparse" in called


def unique_service_url() -> str:
    # Fresh each time, so that urlsplit's cache cannot answer for a stand-in.
    return f"https://www.sellersprite.com/v2/api/{uuid.uuid4().hex}?page=1"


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
}

URLSPLIT = urllib.parse.urlsplit  # the cached original, whatever stands in for it


@pytest.mark.parametrize("install", list(STAND_INS.values()), ids=list(STAND_INS))
def test_stand_ins_along_urlparse_are_used(monkeypatch, install):
    url = unique_service_url()
    calls = []
    install(monkeypatch, calls)
    URLSPLIT.cache_clear()
    expected = expected_outcome(url)
    expected_calls = list(calls)
    calls.clear()
    URLSPLIT.cache_clear()  # so that the stand-ins decide again
    got, called = capture_outcome(url)
    assert got == expected
    assert calls == expected_calls
    assert "urlparse" in called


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
