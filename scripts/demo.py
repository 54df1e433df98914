"""A short tour of both modules, in a temporary directory.

The credential store records a login and two tokens, reads them back, removes
one and clears; the recorder is handed SellerSprite-shaped responses on an
asyncio loop and writes out the sections it kept.
"""

from __future__ import annotations

import asyncio
import json
import tempfile
from pathlib import Path

from ravelo.auth.storage.vaultkeep import CredentialStore
from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder


def show_store(root: Path) -> None:
    print("== credential store ==")
    store = CredentialStore(root / "credentials")  # own directory: the encrypted file, not the vault
    print("store directory:", store.base_dir)
    store.save_session("session-42", "ops@example.com", "2030-01-01T00:00:00+00:00", "device-7")
    store.save_token("erp", "jwt-for-erp", 3600)
    store.save_token("crm", "jwt-for-crm", 7200)
    print("stored:", json.dumps(store.load(), indent=2))
    print("remove crm:", store.remove_token("crm"), "/ again:", store.remove_token("crm"))
    print("tokens left:", sorted(store.load()["tokens"]))
    store.clear()
    print("after clear:", store.load())


class FakeResponse:
    """What the recorder uses of a Playwright response."""

    def __init__(self, url: str, body: object, status: int = 200) -> None:
        self.url = url
        self.status = status
        self._body = body

    async def json(self) -> object:
        await asyncio.sleep(0)  # the body arrives later, as over the network
        if isinstance(self._body, Exception):
            raise self._body
        return self._body


def show_recorder(root: Path) -> None:
    print("== response recorder ==")
    base = "https://www.sellersprite.com/v2"
    traffic = [
        ("frequency", "keyword-frequency", FakeResponse(
            f"{base}/keyword-frequency?asin=B0TEST",
            {"data": [{"keyword": "耳机", "frequency": 12}]})),
        ("keyword_mining", "keyword-miner", FakeResponse(
            f"{base}/keyword-miner?q=earbuds", {"data": {"items": [{"keyword": "earbuds"}]}})),
        ("reverse_stats", "reverse-stats", FakeResponse(
            f"{base}/reverse-stats?asin=B0TEST", {"data": {"statDto": {"total": 3}, "asin": "B0TEST"}})),
        # From another host: ignored without fetching the body.
        ("frequency", "keyword-frequency", FakeResponse(
            "https://analytics.example.org/keyword-frequency", {"data": []})),
        # An auxiliary interface of the page: the wrong shape for its section.
        ("keyword_mining", "keyword-miner", FakeResponse(
            f"{base}/keyword-miner/suggest", {"data": {"items": {"not": "a list"}}})),
        # A body that cannot be parsed.
        ("reverse_monthly", "reverse-monthly", FakeResponse(
            f"{base}/reverse-monthly", ValueError("body is not JSON"))),
    ]
    recorder = SellerSpriteApiRecorder()

    async def scrape() -> None:
        await asyncio.gather(*(
            recorder.capture_json_response(response, section=section, url_keyword=keyword)
            for section, keyword, response in traffic
        ))

    asyncio.run(scrape())
    print("sections kept:", list(recorder.responses))
    print("frequency payload:", recorder.get_payload("frequency"))
    index = recorder.save_all(root / "sections")
    print("files written:", json.dumps(index, indent=2))


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="ravelo-demo-") as tmp:
        show_store(Path(tmp))
        show_recorder(Path(tmp))


if __name__ == "__main__":
    main()
