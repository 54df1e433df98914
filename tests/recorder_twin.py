"""The recorder written in plain Python, step by step as the native one works.

Its module namespace is bound like the native module's (`json`, `Path`, `Any`,
`urlparse`), when it is imported: whatever the standard library holds then is
what it uses, looked up as the native code looks it up.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any
from urllib.parse import urlparse


class RecorderTwin:
    def __init__(self) -> None:
        self.responses = {}

    async def capture_json_response(self, response, *, section: str, url_keyword: str) -> None:
        parsed_url = urlparse(response.url)
        if "sellersprite.com" not in parsed_url.netloc.lower():
            return
        if url_keyword not in response.url:
            return
        try:
            payload = await response.json()
        except Exception:
            return
        if not self._matches_section_payload(section, payload):
            return
        self.responses[section] = {"url": response.url, "status": response.status, "payload": payload}

    def _matches_section_payload(self, section: str, payload: Any) -> bool:
        if not isinstance(payload, dict):
            return False
        data = payload.get("data")
        if section in ("frequency", "reverse_frequency"):
            return isinstance(data, list) and any(
                isinstance(item, dict) and "frequency" in item and "keyword" in item for item in data)
        if section == "keyword_mining":
            return isinstance(data, dict) and isinstance(data.get("items"), list)
        if section == "keyword_reverse":
            return isinstance(data, dict) and isinstance(data.get("items"), list) and "asin" in data
        if section == "reverse_monthly":
            return isinstance(data, dict) and "monthlyDto" in data and "variations" in data
        if section == "reverse_stats":
            return isinstance(data, dict) and "statDto" in data and "asin" in data
        return False

    def save_all(self, target_dir: Path) -> dict[str, str]:
        target_dir.mkdir(parents=True, exist_ok=True)
        files = {}
        for section, record in self.responses.items():
            path = target_dir / f"{section}.json"
            path.write_text(json.dumps(record, ensure_ascii=False, indent=2), encoding="utf-8")
            files[f"{section}_response"] = str(path)
        return files
