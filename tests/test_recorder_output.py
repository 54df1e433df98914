"""SellerSpriteApiRecorder: reading payloads back and writing the section files."""

from __future__ import annotations

import json
import os
import traceback
from collections import OrderedDict
from pathlib import Path
from types import ModuleType

import pytest

from ravelo.seller_sprite.scraping import tapedeck
from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
from recorder_support import SERVICE, FakeResponse, capture, sample, twin_save_all

SOURCE = "ravelo/seller_sprite/scraping/tapedeck.py"


def recorded(*sections: str) -> SellerSpriteApiRecorder:
    """A recorder that has captured one response for each of `sections`, in order."""
    recorder = SellerSpriteApiRecorder()
    for section in sections:
        response = FakeResponse(f"{SERVICE}/v2/api/{section}?marketplace=US", sample(section))
        capture(recorder, response, section, section)
    assert list(recorder.responses) == list(sections)
    return recorder


def expected_bytes(record) -> bytes:
    return json.dumps(record, ensure_ascii=False, indent=2).encode("utf-8")


# ---------------------------------------------------------------------------
# get_payload


def test_get_payload_returns_stored_object():
    recorder = recorded("keyword_mining", "frequency")
    payload = recorder.get_payload("keyword_mining")
    assert payload is recorder.responses["keyword_mining"]["payload"]
    assert recorder.get_payload(section="frequency") is recorder.responses["frequency"]["payload"]
    # A caller's change is the record's change.
    payload["data"]["items"].append({"keyword": "降噪耳机"})
    assert recorder.responses["keyword_mining"]["payload"]["data"]["items"][-1] == {"keyword": "降噪耳机"}


@pytest.mark.parametrize("record", [
    None,
    {},
    {"url": "u", "status": 200},
    {"url": "u", "status": 200, "payload": None},
    {"url": "u", "status": 200, "payload": [1, 2]},
    {"url": "u", "status": 200, "payload": "text"},
], ids=["no record", "empty record", "no payload key", "null payload", "list payload", "str payload"])
def test_get_payload_none(record):
    recorder = recorded("frequency")
    if record is not None:
        recorder.responses["by_hand"] = record
    assert recorder.get_payload("by_hand") is None
    assert recorder.get_payload("Frequency") is None


def test_get_payload_reads_record_with_get():
    class Record(dict):
        def get(self, key, default=None):
            return {"payload": payload}.get(key, default)

    payload = {"data": 1}
    recorder = SellerSpriteApiRecorder()
    recorder.responses["x"] = Record(other=1)
    assert recorder.get_payload("x") is payload


def test_get_payload_reads_responses_with_get():
    class Responses(dict):
        def get(self, key, default=None):
            seen.append(key)
            return super().get(key, default)

    seen = []
    recorder = recorded("frequency")
    recorder.responses = Responses(recorder.responses)
    assert recorder.get_payload("frequency") is recorder.responses["frequency"]["payload"]
    assert seen == ["frequency"]


@pytest.mark.parametrize("payload_type, message", [
    (type("Payload", (dict,), {}), "Expected dict, got Payload"),
    # A type implemented in C reports its full type name.
    (OrderedDict, "Expected dict, got collections.OrderedDict"),
])
def test_get_payload_refuses_dict_subclass(payload_type, message):
    recorder = SellerSpriteApiRecorder()
    recorder.responses["frequency"] = {"url": "u", "status": 200, "payload": payload_type(data=[])}
    with pytest.raises(TypeError) as info:
        recorder.get_payload("frequency")
    assert str(info.value) == message


class Name(str):
    pass


@pytest.mark.parametrize("section, message", [
    (None, "Argument 'section' has incorrect type (expected str, got NoneType)"),
    (b"frequency", "Argument 'section' has incorrect type (expected str, got bytes)"),
    (Name("frequency"), "Argument 'section' has incorrect type (expected str, got Name)"),
])
def test_get_payload_section_type(section, message):
    recorder = recorded("frequency")
    with pytest.raises(TypeError) as info:
        recorder.get_payload(section)
    assert str(info.value) == message
    assert len(getattr(info.value, "__notes__", [])) == (1 if isinstance(section, str) else 0)


def test_get_payload_argument_count():
    recorder = recorded("frequency")
    with pytest.raises(TypeError) as info:
        recorder.get_payload()
    assert str(info.value) == "get_payload() takes exactly 2 positional arguments (1 given)"
    with pytest.raises(TypeError) as info:
        recorder.get_payload("frequency", "keyword_mining")
    assert str(info.value) == "get_payload() takes exactly 2 positional arguments (3 given)"


# ---------------------------------------------------------------------------
# save_all


def test_save_all_empty_recorder_creates_directory(tmp_path):
    target = tmp_path / "a" / "b" / "out"
    assert SellerSpriteApiRecorder().save_all(target) == {}
    assert target.is_dir()
    assert list(target.iterdir()) == []
    # An existing directory is accepted.
    assert SellerSpriteApiRecorder().save_all(target) == {}


def test_save_all_writes_records_in_first_recorded_order(tmp_path):
    recorder = recorded("keyword_mining", "frequency")
    # A later replacement does not move the section.
    replacement = FakeResponse(f"{SERVICE}/v2/api/keyword_mining?page=2", sample("keyword_mining", 备注="第二页"))
    capture(recorder, replacement, "keyword_mining", "keyword_mining")

    index = recorder.save_all(tmp_path)
    assert index == {
        "keyword_mining_response": str(tmp_path / "keyword_mining.json"),
        "frequency_response": str(tmp_path / "frequency.json"),
    }
    assert list(index) == ["keyword_mining_response", "frequency_response"]
    assert all(type(value) is str for value in index.values())
    for section in ("keyword_mining", "frequency"):
        data = (tmp_path / f"{section}.json").read_bytes()
        assert data == expected_bytes(recorder.responses[section])
    assert json.loads((tmp_path / "keyword_mining.json").read_text("utf-8")) == {
        "url": replacement.url, "status": 200, "payload": replacement.payload,
    }
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frequency.json", "keyword_mining.json"]


def test_section_file_format(tmp_path):
    recorder = SellerSpriteApiRecorder()
    payload = {
        "code": "OK",
        "message": "成功",
        "data": [{"keyword": "蓝牙耳机 \"降噪\"", "frequency": 12, "path": "a\\b\n", "ok": True,
                  "ratio": 0.5, "none": None, "empty": {}, "list": []}],
    }
    response = FakeResponse(f"{SERVICE}/v2/api/frequency/list?关键词=耳机", payload)
    capture(recorder, response, "frequency", "frequency")
    recorder.save_all(tmp_path)
    data = (tmp_path / "frequency.json").read_bytes()
    assert data == expected_bytes(recorder.responses["frequency"])
    text = data.decode("utf-8")
    assert text.startswith('{\n  "url": "https://www.sellersprite.com/v2/api/frequency/list?关键词=耳机",\n'
                           '  "status": 200,\n  "payload": {\n    "code": "OK",\n    "message": "成功",\n')
    assert '"keyword": "蓝牙耳机 \\"降噪\\""' in text
    assert '"empty": {},' in text and '"list": []' in text
    assert text.endswith("\n  }\n}")
    assert not data.startswith(b"\xef\xbb\xbf")
    assert b"\r" not in data and b"\\u" not in data


def test_save_all_twice_same_bytes(tmp_path):
    recorder = recorded("frequency", "reverse_stats")
    first_index = recorder.save_all(tmp_path)
    first = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    second_index = recorder.save_all(tmp_path)
    assert second_index == first_index
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == first


def test_save_all_overwrites_and_leaves_other_files(tmp_path):
    (tmp_path / "frequency.json").write_text("x" * 10000, encoding="utf-8")
    (tmp_path / "reverse_stats.json").write_text("stale", encoding="utf-8")
    (tmp_path / "notes.txt").write_bytes(b"keep")
    recorder = recorded("frequency")
    assert recorder.save_all(tmp_path) == {"frequency_response": str(tmp_path / "frequency.json")}
    assert (tmp_path / "frequency.json").read_bytes() == expected_bytes(recorder.responses["frequency"])
    assert (tmp_path / "reverse_stats.json").read_text(encoding="utf-8") == "stale"
    assert (tmp_path / "notes.txt").read_bytes() == b"keep"


def test_save_all_writes_later_changes(tmp_path):
    recorder = recorded("frequency")
    recorder.get_payload("frequency")["备注"] = "已审核"
    recorder.save_all(tmp_path)
    assert "已审核" in (tmp_path / "frequency.json").read_text(encoding="utf-8")


def test_save_all_relative_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    recorder = recorded("reverse_monthly")
    index = recorder.save_all(Path("out") / "run1")
    assert index == {"reverse_monthly_response": os.path.join("out", "run1", "reverse_monthly.json")}
    assert (tmp_path / "out" / "run1" / "reverse_monthly.json").is_file()


def test_save_all_section_name_formatted(tmp_path):
    recorder = SellerSpriteApiRecorder()
    recorder.responses[7] = {"url": "u", "status": 200, "payload": {}}
    assert recorder.save_all(tmp_path) == {"7_response": str(tmp_path / "7.json")}
    assert (tmp_path / "7.json").read_bytes() == b'{\n  "url": "u",\n  "status": 200,\n  "payload": {}\n}'


def test_save_all_str_directory_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    recorder = recorded("frequency")
    with pytest.raises(AttributeError):
        recorder.save_all("out")
    assert list(tmp_path.iterdir()) == []


def test_save_all_target_is_a_file(tmp_path):
    target = tmp_path / "taken"
    target.write_text("file", encoding="utf-8")
    with pytest.raises(FileExistsError):
        recorded("frequency").save_all(target)
    assert target.read_text(encoding="utf-8") == "file"


def test_save_all_unserialisable_record(tmp_path):
    recorder = recorded("keyword_mining", "frequency")
    recorder.responses["broken"] = {"url": "u", "status": 200, "payload": {"when": object()}}
    recorder.responses["after"] = {"url": "u", "status": 200, "payload": {}}
    with pytest.raises(TypeError):
        recorder.save_all(tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frequency.json", "keyword_mining.json"]
    assert (tmp_path / "frequency.json").read_bytes() == expected_bytes(recorder.responses["frequency"])


def test_save_all_uses_module_json(tmp_path, monkeypatch):
    calls = []
    stand_in = ModuleType("json")

    def dumps(obj, *args, **kwargs):
        calls.append((obj, args, kwargs))
        return f"<{len(calls)}>"

    stand_in.dumps = dumps
    monkeypatch.setattr(tapedeck, "json", stand_in)
    recorder = recorded("keyword_mining", "frequency")
    recorder.save_all(tmp_path)
    assert [(obj, args, kwargs) for obj, args, kwargs in calls] == [
        (recorder.responses["keyword_mining"], (), {"ensure_ascii": False, "indent": 2}),
        (recorder.responses["frequency"], (), {"ensure_ascii": False, "indent": 2}),
    ]
    assert calls[0][0] is recorder.responses["keyword_mining"]
    assert (tmp_path / "keyword_mining.json").read_text(encoding="utf-8") == "<1>"
    assert (tmp_path / "frequency.json").read_text(encoding="utf-8") == "<2>"


class RecordingPath(type(Path())):
    """A path that logs `mkdir`, `/` and `write_text` and then does the real thing."""

    log: list[tuple] = []

    def mkdir(self, *args, **kwargs):
        RecordingPath.log.append(("mkdir", str(self), args, kwargs))
        return super().mkdir(*args, **kwargs)

    def __truediv__(self, other):
        RecordingPath.log.append(("/", str(self), other))
        return super().__truediv__(other)

    def write_text(self, *args, **kwargs):
        RecordingPath.log.append(("write_text", str(self), args, kwargs))
        return super().write_text(*args, **kwargs)


def test_save_all_goes_through_path_methods(tmp_path, monkeypatch):
    monkeypatch.setattr(RecordingPath, "log", [])
    target = RecordingPath(tmp_path / "out")
    recorder = recorded("keyword_mining", "frequency")
    index = recorder.save_all(target)
    km, fr = (str(tmp_path / "out" / "keyword_mining.json"), str(tmp_path / "out" / "frequency.json"))
    assert RecordingPath.log == [
        ("mkdir", str(target), (), {"parents": True, "exist_ok": True}),
        ("/", str(target), "keyword_mining.json"),
        ("write_text", km, (expected_bytes(recorder.responses["keyword_mining"]).decode("utf-8"),),
         {"encoding": "utf-8"}),
        ("/", str(target), "frequency.json"),
        ("write_text", fr, (expected_bytes(recorder.responses["frequency"]).decode("utf-8"),),
         {"encoding": "utf-8"}),
    ]
    assert index == {"keyword_mining_response": km, "frequency_response": fr}


def test_save_all_write_failure_propagates(tmp_path, monkeypatch):
    class FailingPath(type(Path())):
        def write_text(self, *args, **kwargs):
            if self.name == "frequency.json":
                raise OSError(28, "No space left on device")
            return super().write_text(*args, **kwargs)

    recorder = recorded("keyword_mining", "frequency", "reverse_stats")
    with pytest.raises(OSError, match="No space left"):
        recorder.save_all(FailingPath(tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keyword_mining.json"]


def test_save_all_follows_responses_items(tmp_path):
    class Responses(dict):
        def items(self):
            return reversed(list(super().items()))

    recorder = recorded("keyword_mining", "frequency")
    recorder.responses = Responses(recorder.responses)
    index = recorder.save_all(tmp_path)
    assert list(index) == ["frequency_response", "keyword_mining_response"]


@pytest.mark.parametrize("call, name, first_line", [
    (lambda r, d: r.save_all(), "save_all", 67),
    (lambda r, d: r.get_payload("a", "b"), "get_payload", 59),
], ids=["save_all", "get_payload"])
def test_binding_failure_entry(tmp_path, call, name, first_line):
    with pytest.raises(TypeError) as info:
        call(recorded("frequency"), tmp_path)
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (entry.filename, entry.name, entry.lineno) == (
        SOURCE, f"ravelo.seller_sprite.scraping.tapedeck.SellerSpriteApiRecorder.{name}", first_line)


def test_save_all_failure_entry(tmp_path):
    recorder = recorded("frequency")
    recorder.responses["broken"] = {"payload": {1j}}
    with pytest.raises(TypeError) as info:
        recorder.save_all(tmp_path)
    entries = [e for e in traceback.extract_tb(info.value.__traceback__) if e.filename == SOURCE]
    assert [e.name for e in entries] == ["ravelo.seller_sprite.scraping.tapedeck.SellerSpriteApiRecorder.save_all"]
    assert entries[0].lineno >= 67


# ---------------------------------------------------------------------------
# save_all against a Python twin of its loop: order of calls, unpacking


def outcome_of(action):
    try:
        return ("returned", action())
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return ("raised", type(error), str(error))


class Entries(dict):
    """A responses mapping whose items() hands out the given entries as they are."""

    def __init__(self, entries):
        super().__init__()
        self.entries = entries

    def items(self):
        return iter(self.entries())


class NotIterable:
    def __iter__(self):
        raise TypeError("refuses to be iterated")


class Indexed:
    """Iterable only through the old sequence protocol."""

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]


def one_item():
    yield "only"


def endless():
    """Items without end, for unpacking; pulling far beyond the third means it never stops."""
    for count in __import__("itertools").count():
        if count > 100:
            raise RuntimeError("pulled without end")
        yield str(count)


@pytest.mark.parametrize("entry", [
    lambda: 7,
    lambda: None,
    lambda: NotIterable(),
    lambda: ("alone",),
    lambda: ("a", {}, {}),
    lambda: ["a", {}, {}],
    lambda: {"a": 1, "b": 2, "c": 3},
    lambda: "abc",
    lambda: one_item(),
    lambda: Indexed("a", {}, {}),
    lambda: endless(),
    lambda: ["list", {"payload": 1}],
    lambda: iter(("iterator", {"payload": 2})),
], ids=["int", "None", "__iter__ refuses", "one item", "three items", "list of three", "dict of three",
        "str of three", "generator of one", "sequence protocol", "endless iterator", "list of two",
        "iterator of two"])
def test_entries_are_unpacked_as_python_unpacks_them(tmp_path, entry):
    native = outcome_of(lambda: SellerSpriteApiRecorder.save_all(
        type("R", (), {"responses": Entries(lambda: [entry()])})(), tmp_path / "native"))
    twin = outcome_of(lambda: twin_save_all(Entries(lambda: [entry()]), tmp_path / "twin"))
    normalise = lambda o: o if o[0] == "raised" else (o[0], {k: v.replace("/native/", "/twin/")
                                                             for k, v in o[1].items()})
    assert normalise(native) == twin


class Log:
    """Records what save_all touches, in order; `failing` names the steps that raise."""

    def __init__(self, failing=()):
        self.events = []
        self.failing = set(failing)

    def note(self, event):
        self.events.append(event)
        if event in self.failing:
            raise LookupError(event)


class LoggedSection(str):
    log: Log

    def __format__(self, spec):
        self.log.note("format section")
        return str.__format__(self, spec)


def logged_path_type(log):
    class LoggedPath(type(Path())):
        def __getattribute__(self, name):
            if name in ("write_text", "mkdir"):
                log.note(f"look up {name}")
            return super().__getattribute__(name)

        def __truediv__(self, other):
            log.note("/")
            return LoggedPath(super().__truediv__(other))

        def __str__(self):
            if self.name.endswith(".json"):
                log.note("str(path)")
            return super().__str__()

        def write_text(self, *args, **kwargs):
            log.note("write_text")
            return super().write_text(*args, **kwargs)

    return LoggedPath


def logged_json(log):
    class Json:
        @property
        def dumps(self):
            log.note("look up dumps")

            def dumps(*args, **kwargs):
                log.note("dumps")
                return json.dumps(*args, **kwargs)
            return dumps
    return Json()


@pytest.mark.parametrize("failing", [
    (),
    ("look up write_text",),
    ("look up dumps",),
    ("str(path)",),
    ("format section",),
    ("str(path)", "format section"),
], ids=["none", "write_text lookup", "dumps lookup", "str(path)", "index key", "str(path) and index key"])
def test_save_all_steps_in_the_order_of_the_expression(tmp_path, monkeypatch, failing):
    results = {}
    for name, save in [("native", lambda responses, target: SellerSpriteApiRecorder.save_all(
                            type("R", (), {"responses": responses})(), target)),
                       ("twin", twin_save_all)]:
        log = Log()
        monkeypatch.setattr(tapedeck, "json", logged_json(log))
        section = LoggedSection("keyword_mining")
        section.log = log
        # Formatting the file name is left alone; the second format (the index key) may fail.
        responses = {section: {"url": "u", "status": 200, "payload": {"k": [1.5, "蓝牙"]}}}
        target = logged_path_type(log)(tmp_path / name)
        log.failing = {f for f in failing if f != "format section"}
        if "format section" in failing:
            original = LoggedSection.__format__
            formats = []

            def second_format_fails(self, spec, formats=formats, log=log):
                formats.append(spec)
                if len(formats) == 2:
                    log.note("format section")
                    raise LookupError("format section")
                return original(self, spec)
            monkeypatch.setattr(LoggedSection, "__format__", second_format_fails)
        result = outcome_of(lambda: save(responses, target))
        monkeypatch.undo()
        results[name] = (result[:2] if result[0] == "raised" else ("returned", list(result[1]))), log.events
    assert results["native"] == results["twin"]
