"""What both extension modules share: their lifecycle, their function objects
and the calling contract of every method."""

from __future__ import annotations

import builtins
import gc
import inspect
import pathlib
import traceback
import typing
import weakref

import pytest

from conftest import run_python
from ravelo.auth.storage import vaultkeep
from ravelo.auth.storage.vaultkeep import CredentialStore
from ravelo.seller_sprite.scraping import tapedeck
from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
from recorder_support import SERVICE, FakeResponse, run_by_hand, sample

MODULES = pytest.mark.parametrize(
    "name, short",
    [
        ("ravelo.auth.storage.vaultkeep", "vaultkeep"),
        ("ravelo.seller_sprite.scraping.tapedeck", "tapedeck"),
    ],
)


# ---- lifecycle -------------------------------------------------------------------


@MODULES
def test_importing_again_returns_the_same_module_without_running_its_body(name, short):
    run_python(f"""
        import importlib, sys
        first = importlib.import_module({name!r})
        first.marker = "kept"  # the body would not set this
        del sys.modules[{name!r}]
        second = importlib.import_module({name!r})
        assert second is first, (second, first)
        assert second.marker == "kept"
        assert importlib.reload(second) is first
        assert first.__name__ == {name!r} and first.__spec__.name == {name!r}
        assert first.__file__.endswith(".so") and first.__package__ == {name!r}.rpartition(".")[0]
    """)


def test_vault_detection_is_not_repeated_by_a_second_import():
    run_python("""
        import sys
        from ravelo.auth.storage import vaultkeep
        assert vaultkeep._KEYRING_AVAILABLE is True
        del sys.modules["ravelo.auth.storage.vaultkeep"]
        sys.modules["keyring"] = None  # would make a fresh detection fail
        from ravelo.auth.storage import vaultkeep as again
        assert again is vaultkeep and again._KEYRING_AVAILABLE is True
    """)


@pytest.mark.parametrize(
    "block, line, message",
    [
        ("sys.modules['ravelo.auth.storage.crypto'] = None", 29,
         "import of ravelo.auth.storage.crypto halted; None in sys.modules"),
        ("sys.modules['ravelo.auth.storage.crypto'] = types.ModuleType('ravelo.auth.storage.crypto')",
         29, "cannot import name Crypto"),
        ("sys.modules['cryptography.exceptions'] = None", 28,
         "import of cryptography.exceptions halted; None in sys.modules"),
    ],
)
def test_a_failing_body_leaves_nothing_behind_and_the_next_import_starts_afresh(block, line, message):
    run_python(f"""
        import sys, types, traceback
        saved = dict(sys.modules)
        {block}
        try:
            import ravelo.auth.storage.vaultkeep
        except ImportError as error:
            assert str(error) == {message!r}, str(error)
            entry = traceback.extract_tb(error.__traceback__)[-1]
            assert (entry.filename, entry.lineno, entry.name) == (
                "ravelo/auth/storage/vaultkeep.py", {line}, "init ravelo.auth.storage.vaultkeep"), entry
        else:
            raise AssertionError("import succeeded")
        assert "ravelo.auth.storage.vaultkeep" not in sys.modules
        sys.modules.clear(); sys.modules.update(saved)
        import ravelo.auth.storage.vaultkeep as module
        assert module.CredentialStore.__module__ == "ravelo.auth.storage.vaultkeep"
    """)


def test_a_builtin_missing_at_import_fails_with_name_error():
    run_python("""
        import builtins, sys
        prop = builtins.property
        del builtins.property
        try:
            import ravelo.auth.storage.vaultkeep
        except NameError as error:
            message, tb = str(error), error.__traceback__
        builtins.property = prop
        assert message == "name 'property' is not defined", message
        import traceback
        entry = traceback.extract_tb(tb)[-1]
        assert (entry.lineno, entry.name) == (1, "init ravelo.auth.storage.vaultkeep"), entry
        assert "ravelo.auth.storage.vaultkeep" not in sys.modules
    """)


# A shared-GIL sub-interpreter, through whichever private module this Python
# has (renamed in 3.13); `run` raises RuntimeError "<class 'X'>: message" when
# the code fails inside it.
SUBINTERPRETERS = """
try:
    import _interpreters as interpreters

    def new():
        return interpreters.create("legacy")

    def run(sub, code):
        failure = interpreters.run_string(sub, code)
        if failure is not None:
            raise RuntimeError(f"<class '{failure.type.__name__}'>: {failure.msg}")
except ImportError:
    import _xxsubinterpreters as interpreters

    def new():
        return interpreters.create(isolated=False)

    def run(sub, code):
        try:
            interpreters.run_string(sub, code)
        except interpreters.RunFailedError as error:
            raise RuntimeError(str(error)) from None
"""


@MODULES
def test_a_second_interpreter_is_refused(name, short):
    result = run_python(SUBINTERPRETERS + f"""
import importlib
importlib.import_module({name!r})
try:
    run(new(), "import {name}")
except RuntimeError as error:
    print(error)
else:
    print("imported")
""")
    assert result.stdout.strip() == (
        "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into "
        "one interpreter per process."
    )


def test_the_first_interpreter_to_import_owns_the_module():
    result = run_python(SUBINTERPRETERS + """
run(new(), "import ravelo.seller_sprite.scraping.tapedeck")
try:
    import ravelo.seller_sprite.scraping.tapedeck
except ImportError as error:
    print(error)
""")
    assert "Interpreter change detected" in result.stdout


# ---- function objects ---------------------------------------------------------------

ALL_METHODS = [
    CredentialStore.__init__,
    CredentialStore.__dict__["base_dir"].fget,
    CredentialStore.load,
    CredentialStore._save,
    CredentialStore.save_session,
    CredentialStore.save_token,
    CredentialStore.remove_token,
    CredentialStore.clear,
    SellerSpriteApiRecorder.__init__,
    SellerSpriteApiRecorder.capture_json_response,
    SellerSpriteApiRecorder._matches_section_payload,
    SellerSpriteApiRecorder.get_payload,
    SellerSpriteApiRecorder.save_all,
]


@pytest.mark.parametrize(
    "function, module, first_line, argcount, kwonly",
    [
        (CredentialStore.__init__, vaultkeep, 52, 2, 0),
        (CredentialStore.__dict__["base_dir"].fget, vaultkeep, 68, 1, 0),
        (CredentialStore.load, vaultkeep, 73, 1, 0),
        (CredentialStore._save, vaultkeep, 100, 2, 0),
        (CredentialStore.save_session, vaultkeep, 115, 5, 0),
        (CredentialStore.save_token, vaultkeep, 143, 4, 0),
        (CredentialStore.remove_token, vaultkeep, 157, 2, 0),
        (CredentialStore.clear, vaultkeep, 175, 1, 0),
        (SellerSpriteApiRecorder.__init__, tapedeck, 14, 1, 0),
        (SellerSpriteApiRecorder.capture_json_response, tapedeck, 17, 2, 2),
        (SellerSpriteApiRecorder._matches_section_payload, tapedeck, 40, 3, 0),
        (SellerSpriteApiRecorder.get_payload, tapedeck, 59, 2, 0),
        (SellerSpriteApiRecorder.save_all, tapedeck, 67, 2, 0),
    ],
    ids=lambda value: getattr(value, "__qualname__", None),
)
def test_function_objects_describe_themselves_like_python_functions(
        function, module, first_line, argcount, kwonly):
    code = function.__code__
    assert function.__module__ == module.__name__
    assert function.__qualname__.endswith("." + function.__name__)
    assert (code.co_name, code.co_qualname) == (function.__name__, function.__qualname__)
    assert code.co_filename == module.__name__.replace(".", "/") + ".py"
    assert (code.co_firstlineno, code.co_argcount, code.co_kwonlyargcount) == (
        first_line, argcount, kwonly)
    assert code.co_varnames[0] == "self"
    assert function.__kwdefaults__ is None
    assert all(type(text) is str for text in function.__annotations__.values())
    assert list(inspect.signature(function).parameters) == list(code.co_varnames[: argcount + kwonly])
    coroutine = function.__name__ == "capture_json_response"
    assert inspect.iscoroutinefunction(function) is coroutine


def test_methods_bind_to_instances_and_stay_themselves_on_the_class(tmp_path):
    store = CredentialStore(tmp_path)
    bound = store.load
    assert inspect.ismethod(bound) and bound.__self__ is store
    assert bound.__func__ is CredentialStore.load
    assert CredentialStore.__dict__["load"].__get__(None, CredentialStore) is CredentialStore.load
    assert CredentialStore.load(store) is None  # unbound call with the instance
    assert type(store).base_dir.fget(store) is store._dir


@pytest.mark.parametrize("function", [CredentialStore.save_token, SellerSpriteApiRecorder.capture_json_response])
def test_function_objects_pickle_by_reference(function):
    import copy
    import pickle

    assert pickle.loads(pickle.dumps(function)) is function
    assert copy.deepcopy(function) is function


def test_function_objects_keep_attributes_and_cannot_be_made_directly():
    function = SellerSpriteApiRecorder.get_payload
    function.custom = 1
    try:
        assert function.__dict__["custom"] == 1
    finally:
        del function.custom
    with pytest.raises(TypeError):
        type(function)()


@pytest.mark.parametrize("function", ALL_METHODS, ids=lambda f: f.__qualname__)
def test_function_objects_can_be_weakly_referenced(function):
    held = weakref.ref(function)
    assert held() is function
    assert function in weakref.WeakSet([function])
    assert weakref.getweakrefcount(function) >= 1


def test_bound_methods_can_be_held_weakly_and_die_with_their_instance(tmp_path):
    store, recorder = CredentialStore(tmp_path), SellerSpriteApiRecorder()
    held = [weakref.WeakMethod(store.load), weakref.WeakMethod(recorder.get_payload)]
    assert held[0]() == store.load and held[0]().__func__ is CredentialStore.load
    assert held[1]() == recorder.get_payload and held[1]().__self__ is recorder
    del store, recorder
    gc.collect()
    assert [method() for method in held] == [None, None]


@pytest.mark.parametrize("function", ALL_METHODS, ids=lambda f: f.__qualname__)
def test_function_objects_carry_their_module_namespace(function):
    module = vaultkeep if function.__module__ == vaultkeep.__name__ else tapedeck
    assert function.__globals__ is vars(module)
    assert function.__builtins__ is vars(builtins)
    assert function.__closure__ is None
    assert function.__type_params__ == ()


def _python_function():
    pass


@pytest.mark.parametrize(
    "attribute, value",
    [("__globals__", {}), ("__builtins__", {}), ("__closure__", None), ("__type_params__", [int]),
     ("__type_params__", (int,)), ("__type_params__", None), ("__name__", 5),
     ("__qualname__", None), ("__annotations__", None), ("__annotations__", [("x", "int")]),
     ("__annotations__", {"x": "int"})],
)
def test_namespace_attributes_refuse_and_accept_changes_like_python_functions(attribute, value):
    def outcome(function, change):
        try:
            change(function)
        except Exception as error:
            return type(error), str(error)
        return "changed", getattr(function, attribute)

    function = SellerSpriteApiRecorder.save_all
    saved = {f: getattr(f, attribute) for f in (function, _python_function)}
    try:
        for change in (lambda f: setattr(f, attribute, value), lambda f: delattr(f, attribute)):
            assert outcome(function, change) == outcome(_python_function, change)
    finally:
        for f, original in saved.items():
            if attribute not in ("__globals__", "__builtins__", "__closure__"):
                setattr(f, attribute, original)


# What each annotation resolves to in the module's namespace.
HINTS = [
    (CredentialStore.__init__, {"base_dir": pathlib.Path | None}),
    (CredentialStore.load, {"return": dict | None}),
    (CredentialStore._save, {"data": dict}),
    (CredentialStore.save_session, {"session_id": str, "email": str, "expires_at": str,
                                    "device_code": str | None}),
    (CredentialStore.remove_token, {"system_key": str, "return": bool}),
    (SellerSpriteApiRecorder._matches_section_payload,
     {"section": str, "payload": typing.Any, "return": bool}),
    (SellerSpriteApiRecorder.get_payload, {"section": str, "return": dict[str, typing.Any] | None}),
    (SellerSpriteApiRecorder.save_all, {"target_dir": pathlib.Path, "return": dict[str, str]}),
]


@pytest.mark.parametrize("function, hints", HINTS, ids=lambda v: getattr(v, "__qualname__", None))
def test_string_annotations_resolve_in_the_module_namespace(function, hints):
    assert typing.get_type_hints(function) == hints
    assert inspect.get_annotations(function, eval_str=True) == hints
    signature = inspect.signature(function, eval_str=True)
    resolved = {name: p.annotation for name, p in signature.parameters.items()
                if p.annotation is not inspect.Parameter.empty}
    if signature.return_annotation is not inspect.Signature.empty:
        resolved["return"] = signature.return_annotation
    assert resolved == hints


def test_annotations_resolve_against_the_namespace_as_it_stands(monkeypatch):
    class Elsewhere:
        pass

    monkeypatch.setattr(tapedeck, "Path", Elsewhere)
    assert typing.get_type_hints(SellerSpriteApiRecorder.save_all)["target_dir"] is Elsewhere


@pytest.mark.parametrize(
    "function, local_names",
    [
        (CredentialStore.__init__, ("CONFIG_DIR",)),
        (CredentialStore.__dict__["base_dir"].fget, ()),
        (CredentialStore.load, ("raw", "e")),
        (CredentialStore._save, ("raw", "e")),
        (CredentialStore.save_session, ("data", "session_changed")),
        (CredentialStore.save_token, ("data", "expires_at", "entry")),
        (CredentialStore.remove_token, ("data", "tokens")),
        (CredentialStore.clear, ("e",)),
        (SellerSpriteApiRecorder.__init__, ()),
        (SellerSpriteApiRecorder.capture_json_response, ("parsed_url", "payload", "record")),
        (SellerSpriteApiRecorder._matches_section_payload, ("data",)),
        (SellerSpriteApiRecorder.get_payload, ("item", "payload")),
        (SellerSpriteApiRecorder.save_all, ("files", "section", "record", "path")),
    ],
    ids=lambda value: getattr(value, "__qualname__", None),
)
def test_code_lists_the_local_names_after_the_parameters(function, local_names):
    code = function.__code__
    parameters = tuple(inspect.signature(function).parameters)
    assert code.co_varnames == parameters + local_names
    assert code.co_nlocals == len(code.co_varnames)
    assert code.co_argcount + code.co_kwonlyargcount == len(parameters)


def test_the_generator_expression_has_a_code_object_of_its_own():
    function = SellerSpriteApiRecorder._matches_section_payload
    inner = [const for const in function.__code__.co_consts if inspect.iscode(const)]
    assert len(inner) == 1
    code = inner[0]
    assert (code.co_name, code.co_qualname) == (
        "genexpr", "SellerSpriteApiRecorder._matches_section_payload.<locals>.genexpr")
    assert (code.co_filename, code.co_firstlineno) == ("ravelo/seller_sprite/scraping/tapedeck.py", 47)
    assert (code.co_argcount, code.co_kwonlyargcount, code.co_varnames, code.co_nlocals) == (0, 0, ("item",), 1)
    assert code.co_flags & inspect.CO_GENERATOR and not code.co_flags & inspect.CO_COROUTINE
    others = [f for f in ALL_METHODS if f is not function]
    assert not any(inspect.iscode(const) for f in others for const in f.__code__.co_consts)


# ---- the calling contract -------------------------------------------------------------


@pytest.fixture
def store(tmp_path):
    return CredentialStore(tmp_path / "store")


@pytest.fixture
def recorder():
    return SellerSpriteApiRecorder()


CALLS = [
    # (instance, method, args, kwargs, message)
    ("store", "load", (1,), {}, "load() takes exactly 1 positional argument (2 given)"),
    ("store", "load", (), {"x": 1}, "load() got an unexpected keyword argument 'x'"),
    ("store", "_save", ({},), {"data": {}}, "_save() got multiple values for keyword argument 'data'"),
    ("store", "_save", (), {}, "_save() takes exactly 2 positional arguments (1 given)"),
    ("store", "save_token", ("k",), {}, "save_token() takes exactly 4 positional arguments (2 given)"),
    ("store", "save_token", ("k",), {"expires_in": 1},
     "save_token() takes exactly 4 positional arguments (2 given)"),
    ("store", "save_token", (), {"jwt": "j", "expires_in": 1},
     "save_token() takes exactly 4 positional arguments (1 given)"),
    ("store", "save_session", ("s",), {}, "save_session() takes at least 4 positional arguments (2 given)"),
    ("store", "save_session", ("s", "e"), {"expires_at": "x", "device_code": "d", "other": 1},
     "save_session() got an unexpected keyword argument 'other'"),
    ("store", "save_session", ("s", "e", "x", "d", "extra"), {},
     "save_session() takes at most 5 positional arguments (6 given)"),
    ("store", "remove_token", (), {}, "remove_token() takes exactly 2 positional arguments (1 given)"),
    ("store", "clear", (1,), {}, "clear() takes exactly 1 positional argument (2 given)"),
    ("store", "__init__", (1, 2), {}, "__init__() takes at most 2 positional arguments (3 given)"),
    ("store", "save_token", (1, "j", "3600"), {},
     "Argument 'expires_in' has incorrect type (expected int, got str)"),
    ("store", "save_token", ("k", "j", None), {},
     "Argument 'expires_in' has incorrect type (expected int, got NoneType)"),
    ("store", "save_token", (None, "j", 1), {},
     "Argument 'system_key' has incorrect type (expected str, got NoneType)"),
    ("store", "save_session", ("s", "e", "x", 5), {},
     "Argument 'device_code' has incorrect type (expected str, got int)"),
    ("store", "save_session", ("s", b"e", None), {},
     "Argument 'email' has incorrect type (expected str, got bytes)"),
    ("store", "_save", ([],), {}, "Argument 'data' has incorrect type (expected dict, got list)"),
    ("recorder", "capture_json_response", (object(),), {},
     "capture_json_response() needs keyword-only argument section"),
    ("recorder", "capture_json_response", (object(),), {"url_keyword": "k"},
     "capture_json_response() needs keyword-only argument section"),
    ("recorder", "capture_json_response", (object(),), {"section": "s"},
     "capture_json_response() needs keyword-only argument url_keyword"),
    ("recorder", "capture_json_response", (object(), "s"), {},
     "capture_json_response() takes exactly 2 positional arguments (3 given)"),
    ("recorder", "capture_json_response", (), {"section": "s", "url_keyword": "k"},
     "capture_json_response() takes exactly 2 positional arguments (1 given)"),
    ("recorder", "capture_json_response", (object(),), {"section": "s", "url_keyword": 1},
     "Argument 'url_keyword' has incorrect type (expected str, got int)"),
    ("recorder", "_matches_section_payload", ("s",), {},
     "_matches_section_payload() takes exactly 3 positional arguments (2 given)"),
    ("recorder", "_matches_section_payload", (None, {}), {},
     "Argument 'section' has incorrect type (expected str, got NoneType)"),
    ("recorder", "get_payload", (), {"section": None},
     "Argument 'section' has incorrect type (expected str, got NoneType)"),
    ("recorder", "save_all", (), {"target": 1}, "save_all() got an unexpected keyword argument 'target'"),
    ("recorder", "__init__", (1,), {}, "__init__() takes exactly 1 positional argument (2 given)"),
]


@pytest.mark.parametrize("owner, method, args, kwargs, message", CALLS)
def test_refused_calls_name_the_reason_exactly(request, owner, method, args, kwargs, message):
    instance = request.getfixturevalue(owner)
    with pytest.raises(TypeError) as caught:
        getattr(instance, method)(*args, **kwargs)
    assert str(caught.value) == message
    entries = traceback.extract_tb(caught.value.__traceback__)
    own = [entry for entry in entries if entry.filename.startswith("ravelo/")]
    if message.startswith("Argument") and "expected int" not in message:
        # The exact-type checks raise without an entry of the method.
        assert own == []
    else:
        function = getattr(type(instance), method)
        assert [(entry.name, entry.lineno) for entry in own] == [
            (f"{function.__module__}.{function.__qualname__}", function.__code__.co_firstlineno)]


@pytest.mark.parametrize("value", [type("Text", (str,), {})("k"), type("Map", (dict,), {})()])
def test_instances_of_subclasses_are_refused_with_a_note(store, value):
    call = store.remove_token if isinstance(value, str) else store._save
    with pytest.raises(TypeError) as caught:
        call(value)
    assert len(caught.value.__notes__) == 1
    assert "subclass" in caught.value.__notes__[0]


def formatted(format_text: str, *fields: str) -> str:
    """What PyUnicode_FromFormat (and so PyErr_Format) makes of `format_text`."""
    import ctypes

    make = ctypes.pythonapi.PyUnicode_FromFormat
    make.restype = ctypes.py_object
    return make(format_text.encode(), *(field.encode() for field in fields))


@pytest.mark.parametrize("type_name", [
    "Short",
    "L" * 199 + "x",
    "L" * 250,
    "Ключ",
    "Ж" * 150,
    "中" * 66 + "ab",
], ids=["short", "200 characters", "longer than 200", "non-ASCII", "non-ASCII, long", "cut mid-character"])
def test_refusal_names_any_type_as_the_format_would(recorder, type_name):
    value = type(type_name, (), {})()
    with pytest.raises(TypeError) as caught:
        recorder.get_payload(value)
    assert str(caught.value) == formatted(
        "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "section", "str", type_name)


def test_keyword_arguments_fill_parameters_by_name(store):
    store.save_session(expires_at="2030", email="e@x", session_id="s", device_code=None)
    store.save_token(expires_in=60, jwt="j", system_key="k")
    assert store.remove_token(system_key="k") is True
    assert store.load()["session_id"] == "s"


def test_module_globals_are_looked_up_at_each_use(store, monkeypatch):
    calls = []

    class LoudJson:
        @staticmethod
        def dumps(value):
            calls.append(value)
            return "{}"

        loads = staticmethod(__import__("json").loads)

    monkeypatch.setattr(vaultkeep, "json", LoudJson)
    store._save({"a": 1})
    assert calls == [{"a": 1}]
    monkeypatch.delattr(vaultkeep, "json")
    with pytest.raises(NameError, match="^name 'json' is not defined$"):
        store._save({})


def test_a_failure_inside_a_method_gets_an_entry_at_its_statement(store, monkeypatch):
    class Broken:
        def encrypt(self, text):
            raise OSError("no entropy")

    monkeypatch.setattr(store, "_crypto", Broken())
    with pytest.raises(OSError) as caught:
        store._save({})
    names = [(entry.filename, entry.name) for entry in traceback.extract_tb(caught.value.__traceback__)]
    assert ("ravelo/auth/storage/vaultkeep.py", "ravelo.auth.storage.vaultkeep.CredentialStore._save") in names
    entry = [e for e in traceback.extract_tb(caught.value.__traceback__) if e.filename.startswith("ravelo/")][-1]
    assert 100 <= entry.lineno < 115


class KeywordName(str):
    """A keyword name that answers `==` with `equal` and logs what it is compared with."""

    def __new__(cls, text, equal):
        name = super().__new__(cls, text)
        name.equal, name.seen = equal, []
        return name

    def __eq__(self, other):
        self.seen.append(other)
        return self.equal(self, other)

    __hash__ = str.__hash__


def _refuse_comparison(name, other):
    raise LookupError(f"cannot compare with {other}")


@pytest.mark.parametrize(
    "text, equal",
    [
        ("section", str.__eq__),  # equal text, not the same object
        ("alias", lambda name, other: other == "section"),  # other text, but equal by its own rule
        ("section", lambda name, other: False),  # same text, unequal by its own rule
        ("section", lambda name, other: True),  # equal to the first parameter, `self`
        ("section", _refuse_comparison),
    ],
    ids=["equal text", "equal by __eq__", "unequal by __eq__", "equal to self", "__eq__ raises"],
)
def test_keyword_names_are_matched_like_python_binds_them(text, equal):
    recorder = SellerSpriteApiRecorder()
    payload = {}
    recorder.responses["value"] = {"payload": payload}

    def python_twin(self, section):
        return section

    def outcome(function):
        name = KeywordName(text, equal)
        try:
            result = function(recorder, **{name: "value"})
        except Exception as error:
            result = type(error)
        return result, name.seen

    ours, python = outcome(SellerSpriteApiRecorder.get_payload), outcome(python_twin)
    assert ours[1] == python[1]  # the same comparisons, in the same order
    assert ours[0] is (payload if python[0] == "value" else python[0])


# ---- defaults and code, changed ---------------------------------------------------


def save_all(self, target_dir):
    """A Python function named as the native one it is compared with."""


def _closing_over():
    held = 1
    return (lambda: held).__code__


_DELETE = object()

SIGNATURE_CHANGES = [
    # attribute, value (_DELETE: del)
    ("__defaults__", ("a",)),
    ("__defaults__", ()),
    ("__defaults__", None),
    ("__defaults__", _DELETE),
    ("__defaults__", ["a"]),
    ("__defaults__", {"target_dir": 1}),
    ("__kwdefaults__", {"target_dir": 1}),
    ("__kwdefaults__", None),
    ("__kwdefaults__", _DELETE),
    ("__kwdefaults__", ("a",)),
    ("__code__", (lambda self, target_dir: None).__code__),
    ("__code__", _closing_over()),
    ("__code__", None),
    ("__code__", _DELETE),
]


@pytest.fixture
def restored():
    """Puts back the defaults and code of every function that the test changes."""
    functions = [*ALL_METHODS, save_all]
    saved = [(f, f.__defaults__, f.__kwdefaults__, f.__code__) for f in functions]
    yield
    for function, defaults, kwdefaults, code in saved:
        function.__defaults__, function.__kwdefaults__, function.__code__ = defaults, kwdefaults, code


@pytest.mark.parametrize("attribute, value", SIGNATURE_CHANGES,
                         ids=lambda v: v if isinstance(v, str) else type(v).__name__)
def test_defaults_and_code_change_as_on_python_functions(restored, attribute, value):
    def outcome(function):
        try:
            if value is _DELETE:
                delattr(function, attribute)
            else:
                setattr(function, attribute, value)
        except Exception as error:
            return type(error), str(error)
        return "changed", getattr(function, attribute)

    assert outcome(SellerSpriteApiRecorder.save_all) == outcome(save_all)


def test_defaults_and_code_changes_are_audited_as_on_python_functions():
    # Audit hooks stay for the rest of a process: in one of its own.
    script = """
        import sys
        from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
        def save_all(self, target_dir):
            pass
        events = []
        sys.addaudithook(lambda event, args: events.append((event, args[1:]))
                         if event.startswith("object.") else None)
        def changes(function):
            code = function.__code__
            function.__defaults__ = ("a",)
            function.__defaults__ = None
            del function.__defaults__
            function.__kwdefaults__ = {"k": 1}
            function.__kwdefaults__ = None
            del function.__kwdefaults__
            function.__code__ = code
            for value in ([], 5):
                try:
                    function.__defaults__ = value
                except TypeError:
                    pass
        for function in (SellerSpriteApiRecorder.save_all, save_all):
            events.clear()
            changes(function)
            print([(event, args[0], type(args[1:]).__name__) for event, args in events])
        """
    native, python = run_python(script).stdout.splitlines()
    assert native == python
    assert "__code__" in native


def test_replaced_code_runs_with_what_the_function_held_when_its_call_began():
    # An audit hook sees the keyword-only defaults handed to the Python
    # function that runs the code, and changes them meanwhile; the call keeps
    # what it took, the next takes the change, and so do calls after a change
    # made in place or by setting.
    script = """
        import gc, sys
        from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
        function = SellerSpriteApiRecorder._matches_section_payload
        def replacement(self, section, payload, *, k=0):
            return k
        function.__code__ = replacement.__code__
        function.__kwdefaults__ = {"k": "".join(["first ", str(id(function))])}
        events = []
        def hook(event, args):
            if event == "object.__setattr__" and args[0] is not function and args[1] == "__kwdefaults__":
                events.append(args[1])
                if len(events) == 1:
                    function.__kwdefaults__ = {"k": "second"}
                    gc.collect()
        sys.addaudithook(hook)
        recorder = SellerSpriteApiRecorder()
        results = [recorder._matches_section_payload("a", "b").split()[0]]
        results += [recorder._matches_section_payload("a", "b") for _ in range(2)]
        function.__kwdefaults__["k"] = "in place"
        results.append(recorder._matches_section_payload("a", "b"))
        function.__kwdefaults__ = {"k": "set"}
        results.append(recorder._matches_section_payload("a", "b"))
        print(results, len(events))
        """
    assert run_python(script).stdout.split("\n")[0] == (
        "['first', 'second', 'second', 'in place', 'set'] 3")


def _other_code(self, response, *, section, url_keyword):
    return ("ran", section, url_keyword)


DEFAULTS_TAKEN = {
    # function, change, call, expected: result, or (exception type, message)
    "a default for an optional parameter": (
        CredentialStore.__init__, ("__defaults__", lambda tmp: (str(tmp / "given"),)),
        lambda tmp: CredentialStore().base_dir, lambda tmp: pathlib.Path(tmp / "given")),
    "the last values of a longer tuple": (
        CredentialStore.__init__, ("__defaults__", lambda tmp: ("unused", str(tmp / "last"))),
        lambda tmp: CredentialStore().base_dir, lambda tmp: pathlib.Path(tmp / "last")),
    "no defaults: the parameter is required": (
        CredentialStore.__init__, ("__defaults__", lambda tmp: ()), lambda tmp: CredentialStore(),
        lambda tmp: (TypeError, "__init__() takes exactly 2 positional arguments (1 given)")),
    "a default for a parameter that had none": (
        SellerSpriteApiRecorder.get_payload, ("__defaults__", lambda tmp: ("frequency",)),
        lambda tmp: _recorder_with_frequency().get_payload(), lambda tmp: sample("frequency")),
    "the count message follows the defaults": (
        CredentialStore.save_token, ("__defaults__", lambda tmp: (3600,)),
        lambda tmp: CredentialStore(tmp).save_token("k"),
        lambda tmp: (TypeError, "save_token() takes at least 3 positional arguments (2 given)")),
    "a default is checked as an argument": (
        SellerSpriteApiRecorder.get_payload, ("__defaults__", lambda tmp: (5,)),
        lambda tmp: SellerSpriteApiRecorder().get_payload(),
        lambda tmp: (TypeError, "Argument 'section' has incorrect type (expected str, got int)")),
    "keyword-only defaults": (
        SellerSpriteApiRecorder.capture_json_response,
        ("__kwdefaults__", lambda tmp: {"section": "frequency", "url_keyword": "frequency"}),
        lambda tmp: _captured_by_default(), lambda tmp: {"frequency"}),
    "a keyword-only parameter still without one": (
        SellerSpriteApiRecorder.capture_json_response,
        ("__kwdefaults__", lambda tmp: {"url_keyword": "frequency"}),
        lambda tmp: _captured_by_default(),
        lambda tmp: (TypeError, "capture_json_response() needs keyword-only argument section")),
    "code of another function runs in its place": (
        SellerSpriteApiRecorder.capture_json_response,
        ("__code__", lambda tmp: _other_code.__code__),
        lambda tmp: SellerSpriteApiRecorder().capture_json_response(None, section="s", url_keyword="k"),
        lambda tmp: ("ran", "s", "k")),
}


def _recorder_with_frequency():
    recorder = SellerSpriteApiRecorder()
    recorder.responses["frequency"] = {"url": "u", "status": 200, "payload": sample("frequency")}
    return recorder


def _captured_by_default():
    recorder = SellerSpriteApiRecorder()
    run_by_hand(recorder.capture_json_response(
        FakeResponse(f"{SERVICE}/v2/api/frequency/list", sample("frequency"))))
    return set(recorder.responses)


@pytest.mark.parametrize("function, change, call, expected", DEFAULTS_TAKEN.values(),
                         ids=DEFAULTS_TAKEN.keys())
def test_changed_defaults_and_code_take_effect_at_the_next_call(restored, tmp_path, function,
                                                                change, call, expected):
    attribute, value = change
    setattr(function, attribute, value(tmp_path))
    try:
        result = call(tmp_path)
    except Exception as error:
        result = (type(error), str(error))
    assert result == expected(tmp_path)


def test_keyword_only_defaults_are_read_from_the_dict_at_each_call(restored):
    function = SellerSpriteApiRecorder.capture_json_response
    function.__kwdefaults__ = {"url_keyword": "frequency"}
    function.__kwdefaults__["section"] = "frequency"
    assert _captured_by_default() == {"frequency"}
    del function.__kwdefaults__["section"]
    with pytest.raises(TypeError, match="needs keyword-only argument section"):
        _captured_by_default()


def test_replaced_code_runs_as_a_python_function_of_the_module(restored):
    # Named as the function, with its namespace and defaults; the native body
    # is back once its own code is.
    function = SellerSpriteApiRecorder.capture_json_response
    native_code = function.__code__

    async def replacement(self, response, *, section, url_keyword="default"):
        return section, url_keyword, __name__

    function.__code__ = replacement.__code__
    function.__kwdefaults__ = {"url_keyword": "from the function"}
    coro = SellerSpriteApiRecorder().capture_json_response(None, section="s")
    assert (coro.__name__, coro.__qualname__) == (function.__name__, function.__qualname__)
    assert run_by_hand(coro) == ([], ("s", "from the function", tapedeck.__name__))
    function.__code__ = native_code
    function.__kwdefaults__ = None
    coro = SellerSpriteApiRecorder().capture_json_response(None, section="s", url_keyword="k")
    assert coro.cr_code is native_code
    coro.close()


# ---- code run while an exception is handled -----------------------------------------


def test_the_first_handling_at_a_line_shows_a_tracer_nothing_of_its_making(tmp_path):
    # The store logs a vault failure while it handles it; the first time at
    # that line, the level it runs in is made from source of the module's file.
    script = f"""
        import pathlib, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        from conftest import MemoryVault
        import ravelo.config
        ravelo.config.CONFIG_DIR = pathlib.Path({str(tmp_path)!r})
        from ravelo.auth.storage import vaultkeep
        vaultkeep.keyring, vaultkeep._KEYRING_AVAILABLE = MemoryVault(), True
        vaultkeep.keyring.fail["get_password"] = RuntimeError("vault locked")
        store = vaultkeep.CredentialStore()
        calls = []
        def tracer(frame, event, arg):
            if event == "call":
                calls.append((frame.f_code.co_filename, frame.f_code.co_name))
        sys.settrace(tracer)
        store.load()
        sys.settrace(None)
        print([name for filename, name in calls if filename.endswith("vaultkeep.py")])
        """
    assert run_python(script).stdout.strip() == "['load']"
