"""Parts of the standard library substituted before the recorder is imported.

Each case runs in a fresh interpreter (tests/substitution_child.py): it makes
its substitutions first (wrappers, replaced classes, changed constants,
defaults and code, a stale cache), then imports the recorder, whose module
body binds whatever is there by then, and plays the same captures and saves
on the recorder and on its plain-Python twin. The fast paths must tell that
what they stand in for is no longer the standard library's own, and step
aside: results, files, exceptions and the calls of the substitutes the same.

The default run takes every substitution alone and a fixed set of random
combinations; RAVELO_FUZZ_SCALE multiplies the combinations and draws them
afresh.
"""

from __future__ import annotations

import ast
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

CHILD = Path(__file__).with_name("substitution_child.py")
SCALE = float(os.environ.get("RAVELO_FUZZ_SCALE", "0") or 0)


def substitution_names() -> list[str]:
    listing = subprocess.run(
        [sys.executable, "-c", "import substitution_child as c; print('\\n'.join(c.SUBSTITUTIONS))"],
        cwd=CHILD.parent, capture_output=True, text=True, check=True)
    return listing.stdout.splitlines()


NAMES = substitution_names()


def run_child(substitutions: list[str], seed: int) -> list[str]:
    plan = json.dumps({"substitutions": substitutions, "seed": seed})
    done = subprocess.run([sys.executable, str(CHILD), plan], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return ast.literal_eval(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("name", NAMES)
def test_each_substitution_made_before_import(name):
    assert run_child([name], seed=len(name)) == []


def combinations() -> list[tuple[int, list[str]]]:
    rng = random.Random() if SCALE else random.Random(14)
    drawn = []
    for _ in range(max(1, int(6 * (SCALE or 1)))):
        seed = rng.randrange(2**32)
        drawn.append((seed, rng.sample(NAMES, rng.randint(2, 4))))
    return drawn


@pytest.mark.parametrize("seed, substitutions", combinations(),
                         ids=lambda value: "+".join(value) if isinstance(value, list) else str(value))
def test_substitutions_combined_before_import(seed, substitutions):
    assert run_child(substitutions, seed) == []
