"""The recorder fed by a real Playwright-driven Chromium.

A local server plays the SellerSprite web service: a report page whose script
loads its panels from several interfaces, an auxiliary interface with another
shape, a panel whose answer is not JSON, an old address that redirects, an
interface on the service's API host, and a tracker on another site.  The
scraping code below hands every browser response to the recorder the way the
tool does and checks what it kept and what it writes out.
"""

from __future__ import annotations

import asyncio
import json
import time
from pathlib import Path

import pytest

from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder

pytestmark = pytest.mark.browser

PAGES = Path(__file__).resolve().parent / "pages"

WWW = "http://www.sellersprite.com"
API = "http://api.sellersprite.com"
TRACKER = "http://analytics.example.org"

PAGE_URL = f"{WWW}/v2/tools/traffic-report?asin=B0C1234567"

# What the scraping code listens for: section -> keyword of its interface.
SECTION_KEYWORDS = {
    "keyword_mining": "keyword-miner",
    "frequency": "/frequency/list",
    "reverse_frequency": "reverse-frequency",
    "reverse_stats": "traffic/stat",
    "reverse_monthly": "traffic/monthly",
    "keyword_reverse": "traffic/keyword",
}

KEYWORD_MINING = {
    "code": "OK",
    "message": "成功",
    "data": {
        "total": 2,
        "items": [
            {"keyword": "蓝牙耳机 降噪", "searches": 120345, "growth": 0.125,
             "brands": ["Sony", "Anker"], "seasonal": None},
            {"keyword": "wireless earbuds", "searches": 98812, "growth": -0.03,
             "brands": [], "seasonal": {"peak": "11月"}},
        ],
        "filters": {},
    },
}
# The filter widget of the same page; its keyword matches too, its shape does not.
KEYWORD_MINING_FILTERS = {
    "code": "OK",
    "data": {"items": {"brand": ["Sony", "Anker"], "category": ["电子产品"]}},
}
FREQUENCY = {
    "code": "OK",
    "data": [
        {"frequency": 1},
        {"keyword": "bluetooth headphones", "frequency": 12, "searches": 352104},
        {"keyword": "蓝牙耳机", "frequency": 7, "searches": None},
    ],
}
REVERSE_STATS = {
    "code": "OK",
    "data": {
        "asin": "B0C1234567",
        "statDto": {"keywords": 1532, "naturalRatio": 0.62, "adRatio": 0.38},
        "updatedAt": "2024-05-01",
    },
}
KEYWORD_REVERSE = {
    "code": "OK",
    "data": {
        "asin": "B0C1234567",
        "total": 1,
        "items": [{"keyword": "降噪耳机", "rank": 3, "trafficShare": 0.041}],
    },
}
# Shaped like a frequency answer, but served by another site.
TRACKER_ANSWER = {"data": [{"keyword": "tracker", "frequency": 1}]}


def _json(obj) -> bytes:
    return json.dumps(obj, ensure_ascii=False).encode("utf-8")


KEYWORD_MINING_URL = f"{WWW}/v3/api/keyword-miner?keyword=%E8%93%9D%E7%89%99%E8%80%B3%E6%9C%BA&market=US&page=1"
FREQUENCY_URL = f"{WWW}/v2/frequency/list?market=US&keyword=bluetooth"
STAT_URL = f"{WWW}/v3/api/traffic/stat?asin=B0C1234567&market=US"
KEYWORD_REVERSE_URL = f"{API}/v3/api/traffic/keyword?asin=B0C1234567&page=1"

# Every address the page makes the browser fetch, with the service's answer.
SITE = {
    PAGE_URL: dict(body=(PAGES / "traffic_report.html").read_bytes(),
                   content_type="text/html;charset=UTF-8"),
    KEYWORD_MINING_URL: dict(body=_json(KEYWORD_MINING)),
    f"{WWW}/v3/api/keyword-miner/filters?market=US": dict(body=_json(KEYWORD_MINING_FILTERS)),
    FREQUENCY_URL: dict(body=_json(FREQUENCY)),
    # A redirect has no body for Playwright to hand over: json() raises.
    f"{WWW}/v3/api/traffic/stat/legacy?asin=B0C1234567": dict(
        status=302, body=b"", content_type="text/plain",
        headers={"Location": "/v3/api/traffic/stat?asin=B0C1234567&market=US"}),
    STAT_URL: dict(body=_json(REVERSE_STATS)),
    f"{WWW}/v3/api/traffic/monthly?asin=B0C1234567&months=12": dict(
        body="<html><body>服务繁忙，请稍后再试</body></html>".encode("utf-8"),
        content_type="text/html;charset=UTF-8"),
    # answered by a cache in front of the API host
    KEYWORD_REVERSE_URL: dict(status=203, body=_json(KEYWORD_REVERSE)),
    f"{TRACKER}/collect/reverse-frequency?asin=B0C1234567": dict(body=_json(TRACKER_ANSWER)),
}

EXPECTED = {
    "keyword_mining": {"url": KEYWORD_MINING_URL, "status": 200, "payload": KEYWORD_MINING},
    "frequency": {"url": FREQUENCY_URL, "status": 200, "payload": FREQUENCY},
    "reverse_stats": {"url": STAT_URL, "status": 200, "payload": REVERSE_STATS},
    "keyword_reverse": {"url": KEYWORD_REVERSE_URL, "status": 203, "payload": KEYWORD_REVERSE},
}
NOT_RECORDED = ("reverse_monthly", "reverse_frequency")


async def _scrape(launch_browser) -> tuple[SellerSpriteApiRecorder, list[str]]:
    recorder = SellerSpriteApiRecorder()
    captures: list[asyncio.Future] = []
    seen: list[str] = []

    def on_response(response):
        seen.append(response.url)
        for section, keyword in SECTION_KEYWORDS.items():
            captures.append(asyncio.ensure_future(
                recorder.capture_json_response(response, section=section, url_keyword=keyword)))

    async with launch_browser() as browser:
        page = await browser.new_page()
        page.on("response", on_response)
        await page.goto(PAGE_URL)
        await page.wait_for_function("window.reportReady === true", timeout=20_000)
        # The page may see its fetches settle a moment before the last
        # response events reach this side.
        deadline = time.monotonic() + 20
        while not set(SITE) <= set(seen) and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        # Bodies are read from the browser, so the captures finish before it closes.
        await asyncio.gather(*captures)
        await page.close()
    return recorder, seen


@pytest.fixture(scope="module")
def scraped(site_server, launch_browser):
    for url, answer in SITE.items():
        site_server.serve(url, **answer)
    return asyncio.run(_scrape(launch_browser))


def test_every_response_of_the_page_reached_the_recorder(scraped, site_server):
    # What the recorder left out, it left out by its own tests: the browser
    # fetched all of it, from the hosts named in the page.
    _, seen = scraped
    assert set(seen) >= set(SITE)
    assert [url for url in SITE if not site_server.was_requested(url)] == []
    assert set(site_server.unknown_requests()) <= {"www.sellersprite.com/favicon.ico"}


def test_responses_hold_exactly_the_service_answers(scraped):
    recorder, _ = scraped
    assert recorder.responses == EXPECTED
    for record in recorder.responses.values():
        assert list(record) == ["url", "status", "payload"]
        assert type(record["status"]) is int


@pytest.mark.parametrize("section", [*EXPECTED, *NOT_RECORDED])
def test_get_payload_returns_the_stored_object(scraped, section):
    recorder, _ = scraped
    payload = recorder.get_payload(section)
    if section in EXPECTED:
        assert payload == EXPECTED[section]["payload"]
        assert payload is recorder.responses[section]["payload"]
    else:
        assert payload is None


def test_save_all_writes_one_file_per_section(scraped, tmp_path):
    recorder, _ = scraped
    target = tmp_path / "exports" / "run-1"

    index = recorder.save_all(target)

    sections = list(recorder.responses)
    assert list(index) == [f"{section}_response" for section in sections]
    assert index == {f"{s}_response": str(target / f"{s}.json") for s in sections}
    assert sorted(p.name for p in target.iterdir()) == sorted(f"{s}.json" for s in EXPECTED)
    for section in sections:
        written = (target / f"{section}.json").read_bytes()
        expected = json.dumps(EXPECTED[section], ensure_ascii=False, indent=2).encode("utf-8")
        assert written == expected
    assert "蓝牙耳机".encode("utf-8") in (target / "frequency.json").read_bytes()
