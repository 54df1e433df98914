"""Times the native modules against their plain-Python twins, side by side.

    python -m benchmarks                # every case, 7 rounds
    python -m benchmarks --rounds 11    # more rounds
    python -m benchmarks --only save    # the cases whose name contains "save"
    python -m benchmarks --quick        # tiny sizes, one round: only shows that it runs

Each round runs every case once with the native class and once with its twin,
in alternating order, in this one process; a case's figure is the median over
the rounds of native time ÷ twin time (below 1: the native code is faster).
The save_all cases also report the peak memory that one call allocates on top
of what was allocated before it, traced with tracemalloc (which sees the
interpreter's allocators, used by the native code as well), and the growth of
the process's resident high-water mark where the system lets it be reset.

Last, "lock fairness" shows how long one save of the store waits while another
process saves in a loop: a waiting writer must be served within 0.5 s.
"""

from __future__ import annotations

import argparse
import asyncio
import builtins
import gc
import itertools
import re
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

from ravelo.auth.storage.vaultkeep import CredentialStore
from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder

from . import data
from .twins import CheckedRecorderTwin, CredentialStoreTwin, RecorderTwin


@dataclass(frozen=True)
class Kind:
    name: str
    recorder: type
    store: type


KINDS = (
    Kind("native", SellerSpriteApiRecorder, CredentialStore),
    Kind("twin", RecorderTwin, CredentialStoreTwin),
)

UNROLL = 10  # statements per loop turn, so that the loop itself weighs little


def compiled_loop(statement: str, unroll: int = UNROLL, **names: Any) -> Callable[[int], None]:
    """`run(n)`: `statement` n × `unroll` times, in code of its own.

    Every implementation gets freshly compiled code, so that the interpreter's
    per-site caches specialise for it alone.
    """
    body = "\n".join("        " + line for line in statement.splitlines())
    source = "def run(n):\n    for _ in _repeat(None, n):\n" + "\n".join([body] * unroll) + "\n"
    namespace = {"_repeat": itertools.repeat, **names}
    exec(compile(source, f"<benchmark loop: {statement.splitlines()[0]}>", "exec"), namespace)
    return namespace["run"]


def timed(run: Callable[[], Any]) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


# ---- the cases: each builds, for one implementation, a batch to time ---------------------
#
# A case function gets the implementation, the size setting and a scratch
# directory of its own, and returns (batch, operations per batch).


def get_payload_hit(kind: Kind, quick: bool, workdir: Path):
    recorder = kind.recorder()
    recorder.responses["frequency"] = {"url": data.SERVICE, "status": 200,
                                       "payload": data.SAMPLES["frequency"]}
    n = 10 if quick else 20_000
    run = compiled_loop('recorder.get_payload("frequency")', recorder=recorder)
    return (lambda: timed(lambda: run(n))), n * UNROLL


def matches_reverse_stats(kind: Kind, quick: bool, workdir: Path):
    recorder = kind.recorder()
    payload = data.SAMPLES["reverse_stats"]
    n = 10 if quick else 20_000
    run = compiled_loop('recorder._matches_section_payload("reverse_stats", payload)',
                        recorder=recorder, payload=payload)
    return (lambda: timed(lambda: run(n))), n * UNROLL


def refused_call(call: str):
    def case(kind: Kind, quick: bool, workdir: Path):
        # The twin checks the argument type in its own code, as the method must.
        recorder = (CheckedRecorderTwin if kind.recorder is RecorderTwin else kind.recorder)()
        n = 100 if quick else 50_000
        # Raising outweighs the loop by far: one statement a turn.
        run = compiled_loop(f"try:\n    recorder.{call}\nexcept TypeError:\n    pass",
                            unroll=1, recorder=recorder)
        return (lambda: timed(lambda: run(n))), n
    return case


def capture_batches(kind: Kind, count: int, label: str, driver: str, namespace: dict, per_batch: int):
    """Batches of `count` captures of URLs never parsed before, each run by the
    coroutine function `drive(recorder, batch)` that `driver` defines."""
    loop = asyncio.new_event_loop()
    rounds = itertools.count()
    exec(compile(driver, f"<benchmark {label}: {kind.name}>", "exec"), namespace)
    drive = namespace["drive"]

    def batch() -> float:
        responses = data.responses(count, next(rounds))
        recorder = kind.recorder()
        elapsed = timed(lambda: loop.run_until_complete(drive(recorder, responses)))
        assert len(recorder.responses) == len(data.SAMPLES), recorder.responses.keys()
        return elapsed

    return batch, per_batch


def captures_under_gather(kind: Kind, quick: bool, workdir: Path):
    return capture_batches(
        kind, 60 if quick else 10_000, "gather",
        "async def drive(recorder, batch):\n"
        "    await asyncio.gather(*[recorder.capture_json_response(response, section=section,\n"
        "                                                          url_keyword=keyword)\n"
        "                           for response, section, keyword in batch])\n",
        {"asyncio": asyncio}, per_batch=1)


def captures_after_builtins_writes(kind: Kind, quick: bool, workdir: Path):
    # Each capture follows a write to builtins that concerns none of them: the
    # `_` that the interactive prompt sets after every result.
    count = 20 if quick else 2_000
    return capture_batches(
        kind, count, "prompt",
        "async def drive(recorder, batch):\n"
        "    for n, (response, section, keyword) in enumerate(batch):\n"
        "        prompt_namespace['_'] = n\n"
        "        await recorder.capture_json_response(response, section=section, url_keyword=keyword)\n",
        {"prompt_namespace": builtins.__dict__}, per_batch=count)


def save_all_of(size: int, quick_size: int, calls: int):
    def case(kind: Kind, quick: bool, workdir: Path):
        recorder = kind.recorder()
        recorder.responses["keyword_mining"] = data.record(quick_size if quick else size)
        target = workdir / "out"
        n = 1 if quick else calls

        def batch() -> float:
            start = time.perf_counter()
            for _ in range(n):
                recorder.save_all(target)
            return time.perf_counter() - start

        # One call, for the memory it takes.
        batch.once = lambda: recorder.save_all(target)
        return batch, n
    return case


def save_token_file_store(kind: Kind, quick: bool, workdir: Path):
    tokens = 5 if quick else 200
    store = kind.store(workdir / "store")
    store._save({"tokens": {f"system-{i}": {"jwt": data.jwt(i), "expires_at": "2030-01-01T00:00:00+00:00",
                                             "saved_at": 1_900_000_000} for i in range(tokens)}})
    n = 2 if quick else 20
    keys = itertools.cycle([f"system-{i}" for i in range(tokens)])

    def batch() -> float:
        start = time.perf_counter()
        for _ in range(n):
            store.save_token(next(keys), data.jwt(7), 3600)
        return time.perf_counter() - start

    return batch, n


@dataclass(frozen=True)
class Case:
    name: str
    build: Callable
    memory: bool = False


CASES = (
    Case("get_payload (hit)", get_payload_hit),
    Case("_matches_section_payload (reverse_stats)", matches_reverse_stats),
    Case("refused call (argument missing)", refused_call("get_payload()")),
    Case("refused call (argument type)", refused_call("get_payload(None)")),
    Case("10k capture_json_response under gather", captures_under_gather),
    Case("capture after a write to builtins", captures_after_builtins_writes),
    Case("save_all, one 40 MB record", save_all_of(40_000_000, 40_000, 1), memory=True),
    Case("save_all, one 10 KB record", save_all_of(10_000, 2_000, 200), memory=True),
    Case("save_token, 200-token file store", save_token_file_store),
)


# ---- memory ------------------------------------------------------------------------------


def resident_high_water_growth(run: Callable[[], Any]) -> int | None:
    """Growth of the resident high-water mark over `run`, where it can be reset (Linux)."""
    def status(field: str) -> int:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise LookupError(field)

    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the high-water mark to the present size
        before = status("VmRSS")
    except (OSError, LookupError):
        return None
    run()
    return status("VmHWM") - before


def traced_peak(run: Callable[[], Any]) -> int:
    """Peak bytes allocated during `run` beyond those allocated before it."""
    gc.collect()
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        run()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak - before


def file_size(workdir: Path) -> int:
    return sum(p.stat().st_size for p in (workdir / "out").glob("*.json"))


# ---- lock fairness -----------------------------------------------------------------------

ROOT = Path(__file__).resolve().parents[1]
FAIRNESS = "lock fairness"
SERVED_WITHIN = 0.5  # seconds

HAMMER = """
import sys
from pathlib import Path
sys.path.insert(0, sys.argv[3])
if sys.argv[1] == "native":
    from ravelo.auth.storage.vaultkeep import CredentialStore as Store
else:
    from benchmarks.twins import CredentialStoreTwin as Store
store = Store(Path(sys.argv[2]))
store.save_token("hammer", "jwt", 3600)
print("saving", flush=True)
i = 0
while True:
    store.save_token(f"hammer-{i % 50}", "jwt", 3600)
    i += 1
"""


def lock_fairness(kind: Kind, quick: bool, root: Path) -> str:
    """How long saves of this process take while another process saves in a loop."""
    directory = root / "fairness" / kind.name
    store = kind.store(directory)
    hammer = subprocess.Popen([sys.executable, "-c", HAMMER, kind.name, str(directory), str(ROOT)],
                              stdout=subprocess.PIPE, text=True)
    waits = []
    try:
        if hammer.stdout.readline().strip() != "saving":
            raise RuntimeError("the saving process did not start")
        for i in range(3 if quick else 40):
            waits.append(timed(lambda: store.save_token(f"waiter-{i}", "jwt", 3600)))
            time.sleep(0.01)
    finally:
        hammer.kill()
        hammer.wait()
    verdict = "within" if max(waits) <= SERVED_WITHIN else "NOT within"
    return (f"    {kind.name:>6}: one save while another process saves in a loop: "
            f"median {format_time(statistics.median(waits))}, longest {format_time(max(waits))}"
            f" ({verdict} {SERVED_WITHIN} s, {len(waits)} saves)")


# ---- running -----------------------------------------------------------------------------


def run_case(case: Case, rounds: int, quick: bool, root: Path) -> list[str]:
    batches = {}
    for kind in KINDS:
        # One directory per case: cases of one method must not share their files.
        workdir = root / re.sub(r"\W+", "_", case.name).strip("_") / kind.name
        workdir.mkdir(parents=True, exist_ok=True)
        batches[kind.name] = (kind, workdir, *case.build(kind, quick, workdir))

    lines = []
    if case.memory:
        for name, (kind, workdir, batch, _) in batches.items():
            # One call, untimed, before the timing rounds.
            traced = traced_peak(batch.once)
            size = file_size(workdir)
            resident = resident_high_water_growth(batch.once)
            shown = f"{name:>6}: peak extra {traced / 1e6:8.2f} MB traced = {traced / size:5.2f} × file"
            if resident is not None:
                shown += f", resident high-water +{resident / 1e6:.2f} MB"
            lines.append(f"    {shown} ({size / 1e6:.2f} MB file)")

    times: dict[str, list[float]] = {name: [] for name in batches}
    ratios = []
    for r in range(rounds):
        order = list(batches) if r % 2 == 0 else list(reversed(batches))
        this_round = {}
        for name in order:
            gc.collect()
            this_round[name] = batches[name][2]()
            times[name].append(this_round[name])
        ratios.append(this_round["native"] / this_round["twin"])

    per_op = {name: statistics.median(t) / batches[name][3] for name, t in times.items()}
    head = (f"{case.name:<44} {statistics.median(ratios):6.3f}"
            f"   native {format_time(per_op['native'])}  twin {format_time(per_op['twin'])}"
            f"   (ratios {min(ratios):.3f}–{max(ratios):.3f})")
    return [head, *lines]


def format_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.3f} {unit:<2}"
    return f"{seconds / 1e-9:8.1f} ns"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m benchmarks", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7, help="rounds per case (default 7)")
    parser.add_argument("--quick", action="store_true",
                        help="tiny sizes and one round: checks that every case runs")
    parser.add_argument("--only", metavar="TEXT", help="only the cases whose name contains TEXT")
    args = parser.parse_args(argv)
    rounds = 1 if args.quick else max(1, args.rounds)

    cases = [c for c in CASES if args.only is None or args.only in c.name]
    print(f"native ÷ twin: median over {rounds} round(s); time per call: median")
    print(f"{'case':<44} {'ratio':>6}")
    with tempfile.TemporaryDirectory(prefix="ravelo-bench-") as root:
        for case in cases:
            for line in run_case(case, rounds, args.quick, Path(root)):
                print(line, flush=True)
        if args.only is None or args.only in FAIRNESS:
            print(FAIRNESS, flush=True)
            for kind in KINDS:
                print(lock_fairness(kind, args.quick, Path(root)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
