"""save_all writes exactly what the standard library would, whichever way it takes.

The reference is always computed with the standard library itself:
``path.write_text(json.dumps(record, ensure_ascii=False, indent=2), encoding="utf-8")``,
with ``json`` as the module sees it.
Which way save_all took shows in the memory one save takes (see
`native_way_taken`); no trace or profile hook can tell, since under one
save_all always takes the standard library's way.
"""

from __future__ import annotations

import builtins
import collections
import enum
import gc
import inspect
import itertools
import io
import json
import json.encoder
import math
import os
import sys
import threading
import tracemalloc
from pathlib import Path
from types import ModuleType

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import run_python
from ravelo.seller_sprite.scraping import tapedeck
from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
from recorder_support import (Float, NotingName, recording, same_characters, sorted_dumps,
                              twin_save_all, watched)

SECTION = "keyword_mining"


def record_of(payload) -> dict:
    return {"url": "https://www.sellersprite.com/v2/api/keyword-miner", "status": 200, "payload": payload}


def outcome(action):
    """What `action()` leaves behind: the Section file's bytes, or the exception."""
    try:
        path = action()
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return ("raised", type(error), str(error))
    return ("wrote", path.read_bytes())


def stdlib_outcome(directory: Path, record) -> tuple:
    path = directory / "expected" / f"{SECTION}.json"
    path.parent.mkdir(parents=True, exist_ok=True)

    def write():
        # json as the module sees it: the standard library's, unless a test put a stand-in there.
        path.write_text(tapedeck.json.dumps(record, ensure_ascii=False, indent=2), encoding="utf-8")
        return path

    return outcome(write)


def native_outcome(directory: Path, record, target_type=Path) -> tuple:
    recorder = SellerSpriteApiRecorder()
    recorder.responses[SECTION] = record
    target = target_type(directory / "native")

    def save():
        assert recorder.save_all(target) == {f"{SECTION}_response": str(target / f"{SECTION}.json")}
        return Path(target / f"{SECTION}.json")

    return outcome(save)


def native_way_taken(directory: Path, record) -> bool:
    """Whether save_all encodes and writes `record` natively, told by the memory
    one save takes: the native way holds the text once, in a buffer a quarter
    larger than the file at most, where json.dumps and write_text hold at least
    two copies of it at once. A padding string makes that show above the rest."""
    recorder = SellerSpriteApiRecorder()
    recorder.responses[SECTION] = {**record, "padding": "x" * 65536}
    target = directory / "way"
    try:
        recorder.save_all(target)  # once, so that lazily made objects exist before measuring
        gc.collect()
        taken = memory_taken(lambda: recorder.save_all(target))
    except Exception:  # noqa: BLE001 - the native way writes whatever it takes
        return False
    return taken < 1.75 * (target / f"{SECTION}.json").stat().st_size


def memory_taken(action) -> int:
    """The most memory `action()` holds at once beyond what was held before it."""
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        action()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak - before


def assert_same_as_stdlib(tmp_path: Path, record, *, native: bool | None = None, target_type=Path):
    expected = stdlib_outcome(tmp_path, record)
    assert native_outcome(tmp_path, record, target_type) == expected
    if native is not None:
        assert native_way_taken(tmp_path, record) == native


# ---------------------------------------------------------------------------
# The native encoder: byte for byte the standard library's text


def nested_empty(depth: int, empty):
    value = empty
    for _ in range(depth):
        value = [value, {"k": value}]
    return value


TRICKY = {
    # floats: shortest round trip, exponents, signs, the names for non-numbers
    "1/3": 1 / 3,
    "2/3 (17 digits)": 2 / 3,
    "0.1+0.2": 0.1 + 0.2,
    "17 digits": 1.0000000000000002,
    "tiny subnormal": 5e-324,
    "largest": 1.7976931348623157e308,
    "smallest normal": 2.2250738585072014e-308,
    "1e16": 1e16,
    "just below 1e16": 9999999999999998.0,
    "1e15": 1e15,
    "1e-4": 1e-4,
    "just below 1e-4": 9.999999999999999e-05,
    "1e-5": 1e-5,
    "1e22": 1e22,
    "negative exponents": [-1.5e-300, 1.25e-7, -3.0e-10],
    "large exponents": [6.02214076e23, -1.2e100, 1e300],
    "-0.0": -0.0,
    "0.0": 0.0,
    "whole floats": [1.0, -2.0, 100.0, 123456789.0, 2.0**52, 2.0**53 + 2],
    "nan and infinities": [math.nan, math.inf, -math.inf],
    # ints: machine words and beyond
    "int edges": [0, -1, 2**31, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64],
    "ints beyond 64 bits": [10**30, -(10**50), 2**200 + 1],
    # strings: every control character and the other escapes
    "control characters": "".join(chr(c) for c in range(0x20)),
    "each control character": [chr(c) for c in range(0x20)],
    "quotes and backslashes": "\"quoted\" \\path\\ /slash/ '",
    "delete and latin-1": "\x7f\x80\xa0éÿ",
    "line and paragraph separators": "a\u2028b\u2029c",
    "CJK": "蓝牙耳机 降噪",
    "non-BMP": "emoji 😀 and 𝄞 and 𠀀",
    "mixed kinds": ["ascii", "é", "中", "😀", ""],
    "empty string": "",
    # keys need the same escapes
    "escaped keys": {"": 0, "a\"b": 1, "\n": 2, "键": 3, "😀": 4, "\x00": 5},
    # containers
    "empty containers": [[], {}, (), [[]], [{}], {"a": []}, {"b": {}}],
    "empties at every depth": nested_empty(6, []),
    "empty dicts at every depth": nested_empty(6, {}),
    "tuples": (1, (2, (3, ())), {"t": (None, True, False)}),
    "literals": [None, True, False],
    "shared (not circular) lists": [[1, 2]] * 3,
}


@pytest.mark.parametrize("payload", list(TRICKY.values()), ids=list(TRICKY))
def test_native_text_is_byte_identical(tmp_path, payload):
    assert_same_as_stdlib(tmp_path, record_of({"value": payload}), native=True)


@pytest.mark.parametrize("record", [
    {},
    {"payload": []},
    record_of({}),
], ids=["empty record", "empty list", "empty payload"])
def test_native_text_of_small_records(tmp_path, record):
    assert_same_as_stdlib(tmp_path, record, native=True)


json_values = st.recursive(
    st.none() | st.booleans()
    | st.integers() | st.integers(min_value=-(2**200), max_value=2**200)
    | st.floats(allow_nan=True, allow_infinity=True)
    | st.text(),
    lambda children: st.lists(children, max_size=5)
    | st.lists(children, max_size=3).map(tuple)
    | st.dictionaries(st.text(max_size=8), children, max_size=5),
    max_leaves=30,
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(payload=json_values)
def test_native_text_matches_stdlib_on_random_records(tmp_path, payload):
    assert_same_as_stdlib(tmp_path, record_of(payload), native=True)


# Any character at all, lone surrogates included: those go the standard
# library's way, which fails on writing them.
@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(payload=st.dictionaries(st.text(st.characters(codec=None), max_size=6),
                               st.text(st.characters(codec=None)), max_size=4))
def test_any_text_matches_stdlib(tmp_path, payload):
    assert_same_as_stdlib(tmp_path, record_of(payload))


# ---------------------------------------------------------------------------
# Everything else goes the standard library's way, with its result or exception


class Text(str):
    pass


class Number(int):
    pass


class Real(float):
    def __repr__(self):
        return "not-used"


class Color(enum.IntEnum):
    RED = 1


class Items(list):
    def __iter__(self):
        return iter(reversed(list(super().__iter__())))


class Mapping(dict):
    def items(self):
        return reversed(list(super().items()))


Point = collections.namedtuple("Point", "x y")


def circular_list():
    value = [1]
    value.append(value)
    return value


def circular_dict():
    value = {"a": 1}
    value["self"] = {"again": value}
    return value


def deep(depth: int):
    value = []
    for _ in range(depth):
        value = [value]
    return value


OUTSIDE = {
    "str subclass value": Text("text"),
    "str subclass key": {Text("key"): 1},
    "int subclass": Number(7),
    "IntEnum": Color.RED,
    "float subclass": Real(1.5),
    "list subclass": Items([1, 2, 3]),
    "dict subclass": Mapping(a=1, b=2),
    "OrderedDict": collections.OrderedDict(b=1, a=2),
    "namedtuple": Point(1, 2),
    "int key": {1: "one", 2.5: "float", True: "bool", None: "null"},
    "tuple key": {(1, 2): "refused"},
    "circular list": circular_list(),
    "circular dict": circular_dict(),
    "nesting beyond the recursion limit": deep(sys.getrecursionlimit() + 10),
    "lone surrogate": "a\ud800b",
    "surrogate pair as two": "\ud83d\ude00",
    "lone surrogate key": {"\udfff": 1},
    "int with too many digits": 10**5000,
    "object": object(),
    "bytes": b"bytes",
    "set": {1, 2},
    "complex": 1j,
}


@pytest.mark.parametrize("payload", list(OUTSIDE.values()), ids=list(OUTSIDE))
def test_outside_the_plain_types_stdlib_decides(tmp_path, payload):
    assert_same_as_stdlib(tmp_path, record_of({"before": [1.5, "x"], "value": payload}), native=False)


def test_stdlib_failure_leaves_no_file_and_keeps_earlier_ones(tmp_path):
    recorder = SellerSpriteApiRecorder()
    recorder.responses["first"] = record_of({"ok": 1.5})
    recorder.responses["broken"] = record_of({"bad": "\ud800"})
    recorder.responses["after"] = record_of({})
    with pytest.raises(UnicodeEncodeError):
        recorder.save_all(tmp_path)
    assert (tmp_path / "first.json").read_bytes() == json.dumps(
        recorder.responses["first"], ensure_ascii=False, indent=2).encode()
    assert not (tmp_path / "after.json").exists()


def stack_depth() -> int:
    return len(inspect.stack(0))


@pytest.mark.parametrize("nesting", range(1, 40, 3))
def test_nesting_near_the_recursion_limit(tmp_path, nesting):
    # The standard library's encoder takes a frame per nested container: a
    # record it cannot encode under this limit must not be encoded natively.
    record = record_of(deep(nesting))
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(stack_depth() + 35)
    try:
        expected = stdlib_outcome(tmp_path, record)
        got = native_outcome(tmp_path, record)
    finally:
        sys.setrecursionlimit(limit)
    assert got[:2] == expected[:2]


def native_save_all(responses, target_dir) -> dict:
    recorder = SellerSpriteApiRecorder()
    recorder.responses = responses
    return recorder.save_all(target_dir)


def saved(save, responses, target_dir) -> tuple:
    """What a save_all leaves: its error, or the files it wrote, by name."""
    try:
        save(responses, target_dir)
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return ("raised", type(error))
    return ("wrote", {p.name: p.read_bytes() for p in sorted(target_dir.iterdir())})


class LimitLowered(dict):
    """Responses whose second section is reached only after the recursion limit was lowered."""

    def __init__(self, limit, record):
        super().__init__(first=record_of({}), second=record)
        self.limit = limit

    def items(self):
        items = iter(list(super().items()))
        yield next(items)
        sys.setrecursionlimit(self.limit)
        yield next(items)


def test_recursion_limit_lowered_between_sections(tmp_path):
    record = record_of(deep(80))
    outcomes = {}
    for name, save in [("twin", twin_save_all), ("native", native_save_all)]:
        limit = sys.getrecursionlimit()
        try:
            outcomes[name] = saved(save, LimitLowered(stack_depth() + 40, record), tmp_path / name)
        finally:
            sys.setrecursionlimit(limit)
    assert outcomes["native"] == outcomes["twin"]
    if sys.version_info < (3, 13):  # the Python encoder takes a frame per level
        assert outcomes["twin"] == ("raised", RecursionError)


class Trigger:
    """Runs an action from inside `repr`, below `levels` nested lists: each
    level takes one unit of the interpreter's C recursion budget."""

    def __init__(self, action):
        self.action = action
        self.result = None

    def __repr__(self):
        self.result = self.action()
        return "trigger"

    def run_below(self, levels):
        nested = self
        for _ in range(levels):
            nested = [nested]
        try:
            repr(nested)
        except RecursionError:
            pass
        return self.result


def in_big_thread(action):
    """Runs `action` on a thread with room for the deepest C recursion the budget allows."""
    result = []
    previous = threading.stack_size(256 << 20)
    try:
        thread = threading.Thread(target=lambda: result.append(action()))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
    return result[0]


def test_c_recursion_budget_spent_by_callers(tmp_path):
    count = itertools.count()

    def outcome_below(save, levels, record):
        target = tmp_path / f"out{next(count)}"
        return Trigger(lambda: saved(save, {"section": record}, target)).run_below(levels)

    def search():
        # The deepest caller under which the twin still writes a flat record.
        low, high = 0, 40_000
        while high - low > 1:
            middle = (low + high) // 2
            result = outcome_below(twin_save_all, middle, record_of({}))
            low, high = (middle, high) if result and result[0] == "wrote" else (low, middle)
        deep_record = record_of(deep(60))
        return [(levels, outcome_below(twin_save_all, levels, deep_record),
                 outcome_below(native_save_all, levels, deep_record))
                for levels in (low - 25, low - 300)]

    (spent, twin_spent, native_spent), (room, twin_room, native_room) = in_big_thread(search)
    assert native_spent == twin_spent
    assert native_room == twin_room
    assert twin_room[0] == "wrote"
    if sys.version_info >= (3, 13):  # the C encoder takes a unit per level
        assert twin_spent == ("raised", RecursionError)


# ---------------------------------------------------------------------------
# Stand-ins for json or along json.dumps's way are called, as they would be


def stand_in_json_module(monkeypatch, calls):
    module = ModuleType("json")
    module.dumps = recording(calls, "dumps", json.dumps)
    monkeypatch.setattr(tapedeck, "json", module)


def encoder_call_recorded(mp, calls):
    # On 3.13 the C encoder's type can be changed from Python.
    encoder = json.encoder.c_make_encoder
    mp.setattr(encoder, "__call__", recording(calls, "__call__", encoder.__call__))


STAND_INS = {
    "json module": stand_in_json_module,
    "json.dumps": watched(json, "dumps"),
    "JSONEncoder": lambda mp, calls: mp.setattr(
        json, "JSONEncoder", type("Encoder", (json.JSONEncoder,), {
            "__init__": recording(calls, "__init__", json.JSONEncoder.__init__)})),
    "JSONEncoder.iterencode": watched(json.JSONEncoder, "iterencode"),
    "JSONEncoder.encode": watched(json.JSONEncoder, "encode"),
    "encode_basestring": watched(json.encoder, "encode_basestring"),
    "_make_iterencode": watched(json.encoder, "_make_iterencode"),
    "c_make_encoder": watched(json.encoder, "c_make_encoder"),
    # Changed in place, after the module was imported.
    "key_separator of the class": lambda mp, calls: mp.setattr(json.JSONEncoder, "key_separator", " = "),
    "item_separator of the class": lambda mp, calls: mp.setattr(json.JSONEncoder, "item_separator", ";"),
    "INFINITY": lambda mp, calls: mp.setattr(json.encoder, "INFINITY", 1.5),
    "sort_keys default of dumps": lambda mp, calls: mp.setitem(json.dumps.__kwdefaults__, "sort_keys", True),
    "indent default of the encoder": lambda mp, calls: mp.setitem(
        json.JSONEncoder.__init__.__kwdefaults__, "indent", 4),
    "dumps's code": lambda mp, calls: mp.setattr(json.dumps, "__code__", sorted_dumps.__code__),
    "iterencode's defaults": lambda mp, calls: mp.setattr(json.JSONEncoder.iterencode, "__defaults__", (True,)),
    # The code of another function of the standard library is not its own.
    "iterencode given encode's code": lambda mp, calls: mp.setattr(
        json.JSONEncoder.iterencode, "__code__", json.JSONEncoder.encode.__code__),
    "encoder's __setattr__": lambda mp, calls: mp.setattr(
        json.JSONEncoder, "__setattr__", recording(calls, "__setattr__", object.__setattr__)),
    "encoder's default": lambda mp, calls: mp.setattr(
        json.JSONEncoder, "default", property(recording(calls, "default", lambda self: None))),
    "no C encoder": lambda mp, calls: mp.setattr(json.encoder, "c_make_encoder", None),
    "global isinstance shadowing the builtin": lambda mp, calls: mp.setattr(
        json.encoder, "isinstance", recording(calls, "isinstance", isinstance), raising=False),
    "builtin float replaced": lambda mp, calls: mp.setattr(builtins, "float", Float),
    "builtin float replaced under an equal key": lambda mp, calls: mp.setitem(
        builtins.__dict__, same_characters("float"), Float),
    "a key other than a str, compared with the name float": lambda mp, calls: mp.setitem(
        vars(json.encoder), NotingName("float", calls), None),
    **({"C encoder's call": encoder_call_recorded} if sys.version_info >= (3, 13) else {}),
}


def assert_stand_in_used_as_by_stdlib(tmp_path, monkeypatch, install, record):
    """With the stand-in in place, save_all calls it just as the standard library does;
    once the standard library's own is back, save_all writes natively again."""
    native_outcome(tmp_path, record)  # examined and found to be the standard library's first
    calls = []
    install(monkeypatch, calls)
    expected = stdlib_outcome(tmp_path, record)
    expected_calls = list(calls)
    calls.clear()
    assert native_outcome(tmp_path, record) == expected
    assert calls == expected_calls
    monkeypatch.undo()
    expected = stdlib_outcome(tmp_path, record)
    assert native_outcome(tmp_path, record) == expected
    assert native_way_taken(tmp_path, record)


@pytest.mark.parametrize("install", list(STAND_INS.values()), ids=list(STAND_INS))
def test_stand_ins_along_dumps_are_used(tmp_path, monkeypatch, install):
    assert_stand_in_used_as_by_stdlib(tmp_path, monkeypatch, install,
                                      record_of({"value": [1.5, "蓝牙", None], "b": {"a": 1}}))


def test_stand_in_installed_while_dumps_is_examined_is_used(tmp_path):
    # The first examination reads the standard library's source, which an
    # audit hook sees: a stand-in it installs then, for what the examination
    # had already looked at, is used by that very save.
    script = """
        import json, os, pathlib, sys
        from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder

        class Sorting(json.JSONEncoder):
            def __init__(self, **kwargs):
                super().__init__(**{**kwargs, "sort_keys": True})

        def hook(event, args):
            if event == "open" and str(args[0]).endswith("encoder.py") and json.JSONEncoder is not Sorting:
                json.JSONEncoder = Sorting

        sys.addaudithook(hook)
        record = {"url": "u", "status": 200, "payload": {"b": 1, "a": [2.5, "蓝牙"]}}
        recorder = SellerSpriteApiRecorder()
        recorder.responses["keyword_mining"] = record
        target = pathlib.Path(os.environ["TARGET"])
        recorder.save_all(target)
        assert json.JSONEncoder is Sorting, "the examination read no source"
        written = (target / "keyword_mining.json").read_text(encoding="utf-8")
        print(written == json.dumps(record, ensure_ascii=False, indent=2))
        """
    assert run_python(script, env={"TARGET": str(tmp_path)}).stdout.split() == ["True"]


# ---------------------------------------------------------------------------
# Writing: the path's own write_text unless it is the standard library's


class LoggingPath(type(Path())):
    written: list = []

    def write_text(self, *args, **kwargs):
        LoggingPath.written.append((args, kwargs))
        return super().write_text(*args, **kwargs)


def test_path_subclass_gets_the_text_through_write_text(tmp_path, monkeypatch):
    monkeypatch.setattr(LoggingPath, "written", [])
    record = record_of({"value": ["蓝牙 😀", 1.5, 10**30]})
    assert_same_as_stdlib(tmp_path, record, target_type=LoggingPath)
    text = json.dumps(record, ensure_ascii=False, indent=2)
    assert LoggingPath.written == [((text,), {"encoding": "utf-8"})]
    assert type(LoggingPath.written[0][0][0]) is str


PATH_STAND_INS = {
    "Path.write_text": watched(Path, "write_text"),
    "Path.open": watched(Path, "open"),
    "io.open": watched(io, "open"),
    "io.text_encoding": watched(io, "text_encoding"),
    # The module that defines Path.open (pathlib itself, or a submodule of it).
    "pathlib's io": lambda mp, calls: mp.setattr(
        sys.modules[Path.open.__module__], "io",
        type("io", (), {"open": staticmethod(recording(calls, "open", io.open)),
                        "text_encoding": staticmethod(io.text_encoding)})),
    # Changed in place, after the module was imported.
    "write_text's code": lambda mp, calls: mp.setattr(Path.write_text, "__code__", write_text_twice.__code__),
    "open's defaults": lambda mp, calls: mp.setattr(Path.open, "__defaults__", ("r", 0, None, None, None)),
    "write_text of the concrete class": watched(type(Path()), "write_text"),
    # (Noted only where the write goes: pathlib calls them everywhere else too.)
    "global isinstance shadowing the builtin": lambda mp, calls: mp.setattr(
        sys.modules[write_text_of_data().__module__], "isinstance",
        lambda obj, kind: (isinstance(obj, str) and obj.startswith("{") and calls.append("isinstance"),
                           isinstance(obj, kind))[1], raising=False),
    "__getattribute__ of the concrete class": lambda mp, calls: mp.setattr(
        type(Path()), "__getattribute__",
        lambda self, name: (name in ("write_text", "open") and calls.append(name),
                            object.__getattribute__(self, name))[1]),
    **({"PathBase.write_text": lambda mp, calls: mp.setattr(
        sys.modules["pathlib._abc"].PathBase, "write_text",
        recording(calls, "write_text", sys.modules["pathlib._abc"].PathBase.write_text))}
       if sys.version_info >= (3, 13) else {}),
}


def write_text_twice(self, data, encoding=None, errors=None, newline=None):
    # Given to Path.write_text as its code.
    with self.open(mode="w", encoding=encoding, errors=errors, newline=newline) as f:
        return f.write(data + data)


def write_text_of_data():
    """The function that tests write_text's data (Path.write_text, or PathBase's on 3.13)."""
    return sys.modules["pathlib._abc"].PathBase.write_text if sys.version_info >= (3, 13) else Path.write_text


@pytest.mark.parametrize("install", list(PATH_STAND_INS.values()), ids=list(PATH_STAND_INS))
def test_stand_ins_along_write_text_are_used(tmp_path, monkeypatch, install):
    assert_stand_in_used_as_by_stdlib(tmp_path, monkeypatch, install, record_of({"value": "蓝牙"}))


def error_details(action):
    try:
        action()
    except OSError as error:
        chain = []
        while error is not None:
            chain.append((type(error), error.errno if isinstance(error, OSError) else None,
                          str(error), getattr(error, "filename", None)))
            error = error.__context__
        return chain
    raise AssertionError("no OSError")


def record_of_size(size: int) -> dict:
    """A record whose Section file is `size` bytes long."""
    base = len(json.dumps(record_of({"value": ""}), ensure_ascii=False, indent=2))
    record = record_of({"value": "x" * (size - base)})
    assert len(json.dumps(record, ensure_ascii=False, indent=2)) == size
    return record


def write_failure(tmp_path: Path, prepare, size: int = 100_000, handling: bool = False) -> tuple:
    """The OSError chain of the standard library and of save_all on a prepared target,
    called while another exception is being handled when `handling`."""
    record = record_of_size(size)
    stdlib_dir, native_dir = tmp_path / "expected", tmp_path / "native"
    for directory in (stdlib_dir, native_dir):
        directory.mkdir()
        prepare(directory / f"{SECTION}.json")

    def details(action):
        if not handling:
            return error_details(action)
        try:
            raise KeyError("handled meanwhile")
        except KeyError:
            return error_details(action)

    expected = details(lambda: (stdlib_dir / f"{SECTION}.json").write_text(
        json.dumps(record, ensure_ascii=False, indent=2), encoding="utf-8"))
    recorder = SellerSpriteApiRecorder()
    recorder.responses[SECTION] = record
    got = details(lambda: recorder.save_all(native_dir))
    return got, expected


def normalised(chain):
    # The filename is the path object itself, named after its own directory.
    return [(t, n, s.replace("/native/", "/X/").replace("/expected/", "/X/"),
             str(f).replace("/native/", "/X/").replace("/expected/", "/X/"), type(f))
            for t, n, s, f in chain]


@pytest.mark.parametrize("prepare", [
    lambda path: path.mkdir(),
    lambda path: path.symlink_to(path.parent / "missing" / "file.json"),
    pytest.param(lambda path: path.symlink_to("/dev/full"),
                 marks=pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")),
], ids=["target is a directory", "dangling link into a missing directory", "disk full"])
def test_write_errors_are_the_stdlib_errors(tmp_path, prepare):
    got, expected = write_failure(tmp_path, prepare)
    assert normalised(got) == normalised(expected)


# Sizes around the file's buffer (its block size) and around what the text
# layer keeps back before it hands text on (8192 bytes): a short text reaches
# the disk only while the file closes, where flushing fails twice.
@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("handling", [False, True], ids=["", "while handling another"])
@pytest.mark.parametrize("size", [120, 4095, 4096, 5000, 8191, 8192, 8193, 100_000])
def test_full_disk_errors_chain_as_write_text_chains_them(tmp_path, size, handling):
    got, expected = write_failure(tmp_path, lambda path: path.symlink_to("/dev/full"), size, handling)
    assert normalised(got) == normalised(expected)


def test_written_file_is_truncated_and_has_the_stdlib_mode(tmp_path):
    record = record_of({"value": [1, 2.5, "三"]})
    expected_path = tmp_path / "expected" / f"{SECTION}.json"
    native_path = tmp_path / "native" / f"{SECTION}.json"
    for path in (expected_path, native_path):
        path.parent.mkdir()
        path.write_bytes(b"x" * 100_000)
        path.chmod(0o640)
    assert native_outcome(tmp_path, record) == stdlib_outcome(tmp_path, record)
    assert native_path.stat().st_mode == expected_path.stat().st_mode
    fresh = tmp_path / "fresh"
    recorder = SellerSpriteApiRecorder()
    recorder.responses[SECTION] = record
    recorder.save_all(fresh)
    (tmp_path / "plain.json").write_text("x", encoding="utf-8")
    assert (fresh / f"{SECTION}.json").stat().st_mode == (tmp_path / "plain.json").stat().st_mode


def test_peak_memory_of_a_large_record_stays_near_its_file_size(tmp_path):
    rows = [{"keyword": f"蓝牙耳机 {i}", "searches": 123456 + i, "rate": i / 7, "badges": ["AC"],
             "new": i % 2 == 0, "category": None} for i in range(20_000)]
    recorder = SellerSpriteApiRecorder()
    recorder.responses[SECTION] = record_of({"data": {"items": rows}})
    recorder.save_all(tmp_path)  # once, so that lazily made objects exist before measuring
    size = (tmp_path / f"{SECTION}.json").stat().st_size
    assert memory_taken(lambda: recorder.save_all(tmp_path)) <= 1.5 * size
