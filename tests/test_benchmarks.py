"""The benchmark command runs to its end (its timings are never asserted)."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

from conftest import posix_only

ROOT = Path(__file__).resolve().parents[1]


@posix_only  # the twins the benchmarks compare against lock with flock
def test_quick_benchmark_run_reports_every_case():
    sys.path.insert(0, str(ROOT))
    try:
        from benchmarks.__main__ import CASES
    finally:
        sys.path.remove(str(ROOT))
    result = subprocess.run([sys.executable, "-m", "benchmarks", "--quick"], cwd=ROOT,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    for case in CASES:
        line = next((l for l in result.stdout.splitlines() if l.startswith(case.name)), None)
        assert line is not None, f"{case.name!r} missing from:\n{result.stdout}"
        assert re.match(re.escape(case.name) + r"\s+\d+\.\d{3}\s", line), line
    memory_cases = sum(case.memory for case in CASES)
    assert result.stdout.count("peak extra") == 2 * memory_cases
