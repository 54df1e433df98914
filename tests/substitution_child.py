"""Child process of tests/test_recorder_substitution_fuzz.py.

    python tests/substitution_child.py '{"substitutions": [...], "seed": 3}'

Makes the named substitutions in the standard library first, then imports the
recorder (so that the module body binds whatever is there by then) and a
plain-Python twin of it, plays the same captures and saves on both and prints
on its last line the list of mismatches found (as a Python literal, since
json itself may be substituted), empty when no difference was seen.
Every substitute notes its calls in LOG; the notes of each step must match too.
"""

from __future__ import annotations

import atexit
import builtins
import codecs
import json
import json.encoder
import io
import math
import os
import pathlib
import random
import shutil
import sys
import sysconfig
import tempfile
import types
import urllib.parse

from recorder_support import FakeResponse, Float, run_by_hand, sorted_dumps

LOG: list[str] = []


def noting(name, function):
    """`function`, noting `name` in LOG at each call."""
    def stand_in(*args, **kwargs):
        LOG.append(name)
        return function(*args, **kwargs)
    return stand_in


# ---- the substitutions -----------------------------------------------------------------


def dumps_sorting():
    original = json.dumps
    json.dumps = lambda obj, **kwargs: original(obj, **{**kwargs, "sort_keys": True})


def encoder_replaced():
    base = json.JSONEncoder
    json.JSONEncoder = type("JSONEncoder", (base,), {"__init__": noting("JSONEncoder", base.__init__)})


def path_module():
    return sys.modules[pathlib.Path.__module__]


def concrete_path_replaced():
    module = path_module()
    base = module.PosixPath if os.name != "nt" else module.WindowsPath
    replaced = type(base.__name__, (base,), {"__slots__": (),
                                             "write_text": noting("write_text", base.write_text)})
    setattr(module, base.__name__, replaced)


def text_layer_encoder_replaced():
    # The registry's utf-8 codec under another name: the text layer then
    # encodes through the codec's own incremental encoder.
    import encodings.utf_8
    codecs.lookup("utf-8").name = "utf-8-substitute"
    encoder = encodings.utf_8.IncrementalEncoder
    encoder.encode = noting("IncrementalEncoder.encode", encoder.encode)


def no_netloc(url, start=0):
    return "", url[start:]


class Noting:
    """A list item that notes each comparison made with it."""

    def __eq__(self, other):
        LOG.append("__eq__")
        return False

    __hash__ = object.__hash__


def netloc_property():
    base = urllib.parse._ParseResultBase
    field = base.netloc
    base.netloc = property(noting("netloc", lambda self: field.__get__(self)))


def parse_result_replaced():
    base = urllib.parse.ParseResult
    urllib.parse.ParseResult = type("ParseResult", (base,), {
        "__slots__": (), "netloc": property(noting("netloc", lambda self: "elsewhere.example"))})


def stale_cache():
    # An answer computed under other scheme characters, kept by urlsplit's cache.
    characters = urllib.parse.scheme_chars
    urllib.parse.scheme_chars = characters.replace("s", "")
    urllib.parse.urlparse(STALE_URL)
    urllib.parse.scheme_chars = characters


def pathbase_write_text():
    base = sys.modules["pathlib._abc"].PathBase
    base.write_text = noting("PathBase.write_text", base.write_text)


def json_copy_sorting_keys() -> str:
    """A copy of the standard library directory whose json.dumps sorts keys,
    made json.dumps's code (compiled under the real file's name); returns it."""
    real = sysconfig.get_path("stdlib")
    copy = tempfile.mkdtemp(prefix="ravelo-stdlib-")
    atexit.register(shutil.rmtree, copy, True)
    for name in os.listdir(real):
        if name != "json":
            os.symlink(os.path.join(real, name), os.path.join(copy, name))
    os.mkdir(os.path.join(copy, "json"))
    for name in os.listdir(os.path.join(real, "json")):
        if name != "__init__.py":
            os.symlink(os.path.join(real, "json", name), os.path.join(copy, "json", name))
    with open(os.path.join(real, "json", "__init__.py"), encoding="utf-8") as file:
        source = file.read()
    # The same lines, another body.
    changed = source.replace("        cls = JSONEncoder\n", "        cls = JSONEncoder; sort_keys = True\n")
    assert changed != source
    with open(os.path.join(copy, "json", "__init__.py"), "w", encoding="utf-8") as file:
        file.write(changed)
    module = compile(changed, os.path.join(real, "json", "__init__.py"), "exec", dont_inherit=True)
    json.dumps.__code__ = next(code for code in module.co_consts if getattr(code, "co_name", "") == "dumps")
    return copy


def stdlib_named_elsewhere():
    # Everything Python code can name as the standard library directory.
    copy = json_copy_sorting_keys()
    get_path = sysconfig.get_path
    sysconfig.get_path = lambda name, *args, **kwargs: (
        copy if name in ("stdlib", "platstdlib") else get_path(name, *args, **kwargs))
    sys._stdlib_dir = copy
    sys.path.insert(0, copy)


def io_module_serving_copy():
    # The _io module as sys.modules holds it, whose open reads the copy for
    # the standard library's json/__init__.py.
    copy = json_copy_sorting_keys()
    real = sysconfig.get_path("stdlib")
    io_module = sys.modules["_io"]
    stand_in = types.ModuleType("_io")
    stand_in.__dict__.update(io_module.__dict__)

    def open_copy(file, *args, **kwargs):
        if isinstance(file, str) and os.path.normpath(file) == os.path.join(real, "json", "__init__.py"):
            file = os.path.join(copy, "json", "__init__.py")
        return io_module.open(file, *args, **kwargs)

    stand_in.open = open_copy
    sys.modules["_io"] = stand_in


SUBSTITUTIONS = {
    # json.dumps and its encoder
    "json.dumps wrapped": lambda: setattr(json, "dumps", noting("dumps", json.dumps)),
    "json.dumps sorting keys": dumps_sorting,
    "encode_basestring wrapped": lambda: setattr(
        json.encoder, "encode_basestring", noting("encode_basestring", json.encoder.encode_basestring)),
    "JSONEncoder replaced": encoder_replaced,
    "key_separator of the class": lambda: setattr(json.JSONEncoder, "key_separator", " = "),
    "item_separator of the class": lambda: setattr(json.JSONEncoder, "item_separator", ";"),
    "INFINITY": lambda: setattr(json.encoder, "INFINITY", 1.5),
    "sort_keys default of dumps": lambda: json.dumps.__kwdefaults__.__setitem__("sort_keys", True),
    "dumps's code": lambda: setattr(json.dumps, "__code__", sorted_dumps.__code__),
    "no C encoder": lambda: setattr(json.encoder, "c_make_encoder", None),
    "_make_iterencode wrapped": lambda: setattr(
        json.encoder, "_make_iterencode", noting("_make_iterencode", json.encoder._make_iterencode)),
    "isinstance shadowed in json.encoder": lambda: setattr(
        json.encoder, "isinstance", noting("isinstance", isinstance)),
    "builtin float replaced": lambda: setattr(builtins, "float", Float),
    # where the standard library's source is read from
    "stdlib directory named elsewhere": stdlib_named_elsewhere,
    "_io module serving another source": io_module_serving_copy,
    # Path.write_text and what it calls
    "io.open wrapped": lambda: setattr(io, "open", noting("io.open", io.open)),
    "io.text_encoding wrapped": lambda: setattr(io, "text_encoding", noting("text_encoding", io.text_encoding)),
    "Path.write_text wrapped": lambda: setattr(
        pathlib.Path, "write_text", noting("write_text", pathlib.Path.write_text)),
    "Path.open wrapped": lambda: setattr(pathlib.Path, "open", noting("Path.open", pathlib.Path.open)),
    "concrete path class replaced": concrete_path_replaced,
    "text layer's encoder": text_layer_encoder_replaced,
    # urlparse and what it calls
    "urlparse wrapped": lambda: setattr(urllib.parse, "urlparse", noting("urlparse", urllib.parse.urlparse)),
    "urlsplit wrapped": lambda: setattr(urllib.parse, "urlsplit", noting("urlsplit", urllib.parse.urlsplit)),
    "_splitnetloc wrapped": lambda: setattr(
        urllib.parse, "_splitnetloc", noting("_splitnetloc", urllib.parse._splitnetloc)),
    "_coerce_args wrapped": lambda: setattr(
        urllib.parse, "_coerce_args", noting("_coerce_args", urllib.parse._coerce_args)),
    "_noop wrapped": lambda: setattr(urllib.parse, "_noop", noting("_noop", urllib.parse._noop)),
    "_splitnetloc's code": lambda: setattr(urllib.parse._splitnetloc, "__code__", no_netloc.__code__),
    "scheme characters": lambda: setattr(
        urllib.parse, "scheme_chars", urllib.parse.scheme_chars.replace("s", "")),
    "characters removed, in place": lambda: urllib.parse._UNSAFE_URL_BYTES_TO_REMOVE.append("s"),
    "uses_params holding a non-str": lambda: urllib.parse.uses_params.insert(0, Noting()),
    "min shadowed in urllib.parse": lambda: setattr(urllib.parse, "min", noting("min", min)),
    "netloc a property": netloc_property,
    "ParseResult replaced": parse_result_replaced,
    "urlsplit's cache holding a stale answer": stale_cache,
}
if sys.version_info >= (3, 13):
    SUBSTITUTIONS["PathBase.write_text wrapped"] = pathbase_write_text

STALE_URL = "https://www.sellersprite.com/v2/api/stale?page=1"


# ---- the scenarios -----------------------------------------------------------------------


FREQUENCY = {"code": "OK", "data": [{"keyword": "蓝牙耳机", "frequency": 12}]}

URLS = [
    "https://www.sellersprite.com/v2/api/frequency?page={n}",
    "https://SellerSprite.COM/v2/api/frequency/{n}",
    "https://analytics.example.net/collect?v={n}",
    "https://www.sellersprite.com:8443/a;params/{n}?q=1#f",
    "http://user@sellersprite.com.example.org/{n}",
    "https://sellersprite.co/{n}",
    "ftp://www.sellersprite.com/{n}",
]


def record(rng: random.Random, size: int) -> dict:
    """A Response record of about `size` bytes with the kinds of values answers hold."""
    rows = []
    while len(json.dumps(rows, ensure_ascii=False)) < size:
        n = rng.randrange(1_000_000)
        rows.append({"keyword": f"蓝牙耳机 {n}", "rate": n / 7, "searches": n, "z": None, "a": True,
                     "special": rng.choice([1.5, math.inf, -math.inf, math.nan, 0.1, 1e300]),
                     "nested": {"b": [n, [], {}], "a": "\"quoted\"\n"}})
    return {"url": "https://www.sellersprite.com/v2/api/keyword-miner", "status": 200,
            "payload": {"code": "OK", "data": {"items": rows}}}


def outcome(action):
    """(result or exception, LOG notes made meanwhile)."""
    LOG.clear()
    try:
        result = ("returned", action())
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        result = ("raised", type(error).__name__, str(error))
    return result, list(LOG)


def main() -> int:
    plan = json.loads(sys.argv[1])
    for name in plan["substitutions"]:
        SUBSTITUTIONS[name]()

    # As the module body binds them, after the substitutions.
    from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
    from recorder_twin import RecorderTwin

    rng = random.Random(plan["seed"])
    mismatches = []

    # Each recorder gets a URL of its own (urlsplit's cache would otherwise
    # answer the second for the first), but for the one the cache holds.
    templates = [rng.choice(URLS) for _ in range(12)]
    if "urlsplit's cache holding a stale answer" in plan["substitutions"]:
        templates.insert(0, STALE_URL)
    for template in templates:
        results = {}
        for name, kind in (("native", SellerSpriteApiRecorder), ("twin", RecorderTwin)):
            recorder = kind()
            url = template.format(n=rng.randrange(10**9))
            results[name] = outcome(lambda: run_by_hand(recorder.capture_json_response(
                FakeResponse(url, FREQUENCY), section="frequency", url_keyword="")))
            results[name] += (list(recorder.responses),)
        if results["native"] != results["twin"]:
            mismatches.append(f"capture {template}: native {results['native']} twin {results['twin']}")

    root = tempfile.mkdtemp(prefix="ravelo-substitution-")
    try:
        for size in (rng.randrange(50, 4000), rng.randrange(4000, 8192), rng.randrange(8192, 40_000)):
            saved = record(rng, size)
            results = {}
            for name, kind in (("native", SellerSpriteApiRecorder), ("twin", RecorderTwin)):
                recorder = kind()
                recorder.responses["keyword_mining"] = saved
                target = pathlib.Path(root, name, str(size))
                result, notes = outcome(lambda: recorder.save_all(target))
                if result[0] == "returned":
                    result = ("returned", {key: os.path.relpath(path, target) for key, path in result[1].items()})
                files = {p.name: p.read_bytes() for p in sorted(target.iterdir())} if target.exists() else {}
                results[name] = (result, notes, files)
            if results["native"] != results["twin"]:
                mismatches.append(f"save_all of {size} bytes: native {results['native'][:2]} "
                                  f"twin {results['twin'][:2]}, same files: "
                                  f"{results['native'][2] == results['twin'][2]}")
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print(repr(mismatches))
    return 0


if __name__ == "__main__":
    sys.exit(main())
