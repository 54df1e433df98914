"""What the benchmark feeds both implementations: payloads, records, responses."""

from __future__ import annotations

from typing import Any

SERVICE = "https://www.sellersprite.com"

# One answer of the right shape for each section the recorder knows.
SAMPLES: dict[str, dict[str, Any]] = {
    "frequency": {"code": "OK", "data": [{"keyword": "蓝牙耳机", "frequency": 12}]},
    "reverse_frequency": {"code": "OK", "data": [{"keyword": "earbuds", "frequency": 3}]},
    "keyword_mining": {"code": "OK", "data": {"total": 1, "items": [{"keyword": "无线耳机"}]}},
    "keyword_reverse": {"code": "OK", "data": {"asin": "B0C1234567", "items": []}},
    "reverse_monthly": {"code": "OK", "data": {"monthlyDto": None, "variations": None}},
    "reverse_stats": {"code": "OK", "data": {"statDto": {"searches": 1}, "asin": "B0C1234567"}},
}


class Response:
    """A browser response as the recorder uses it: `url`, `status`, awaitable `json()`."""

    __slots__ = ("url", "status", "_payload")

    def __init__(self, url: str, payload: Any, status: int = 200) -> None:
        self.url = url
        self.status = status
        self._payload = payload

    async def json(self) -> Any:
        return self._payload


def responses(count: int, round_number: int) -> list[tuple[Response, str, str]]:
    """`count` responses with URLs not seen before, each with its section and keyword.

    Four in five come from the service and carry the keyword; the rest come
    from an analytics host and are turned away by the host test.
    """
    sections = list(SAMPLES)
    made = []
    for i in range(count):
        section = sections[i % len(sections)]
        if i % 5 == 4:
            url = f"https://analytics.example.net/collect?v=2&r={round_number}&i={i}"
        else:
            url = (f"{SERVICE}/v2/api/{section}/list?marketplace=US&page={i}"
                   f"&round={round_number}&keyword=%E8%93%9D%E7%89%99")
        made.append((Response(url, SAMPLES[section]), section, section))
    return made


def keyword_row(i: int) -> dict[str, Any]:
    """One row of a keyword-mining answer, of the mix of types such answers hold."""
    return {
        "keyword": f"蓝牙耳机 降噪 运动 {i}",
        "keywordEn": f"bluetooth earbuds noise cancelling sport {i}",
        "searches": 123_456 + i,
        "purchases": 1_234 + i % 977,
        "purchaseRate": round(0.0123 + (i % 89) / 1000, 4),
        "monopolyClickRate": round(0.4567 - (i % 41) / 100, 4),
        "products": 4_321 + i % 313,
        "price": round(29.99 + i % 50, 2),
        "rating": 4.5,
        "bidPrice": 1.23 + (i % 7) * 0.1,
        "badges": ["AC", "BS"] if i % 3 == 0 else [],
        "isNew": i % 11 == 0,
        "trend": [1_000 + (i * k) % 997 for k in range(12)],
        "category": None if i % 2 else "Electronics › Headphones › Earbuds",
        "note": "含 \"引号\" 与 \\ 反斜杠\n换行" if i % 97 == 0 else "",
    }


def record(approximate_bytes: int) -> dict[str, Any]:
    """A Response record whose Section file is about `approximate_bytes` long."""
    rows = max(1, approximate_bytes // 780)
    payload = {"code": "OK", "message": "成功",
               "data": {"total": rows, "items": [keyword_row(i) for i in range(rows)]}}
    return {"url": f"{SERVICE}/v2/api/keyword-miner?keyword=耳机", "status": 200, "payload": payload}


def jwt(i: int) -> str:
    return "eyJhbGciOiJIUzI1NiJ9." + f"{i:06d}" * 40 + ".c2lnbmF0dXJl"
