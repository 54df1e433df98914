"""Differential fuzz test: the capture coroutine against an `async def` twin.

Hypothesis draws a scenario (what `response.json()` hands back, how that object
behaves when driven, which of its hooks re-enter the coroutine) and a sequence
of operations on the coroutine: send, throw in its four forms, close, awaits by
a second awaiter, weak references whose callbacks run while it is freed (and
collect, allocate or look for it among the collector's objects), a look at
its frame (its line and locals) and a frame.clear(), `del`. The scenario is played twice, each time in a fresh
world: once on the coroutine of `SellerSpriteApiRecorder.capture_json_response`
and once on `twin_capture` of recorder_support, a plain `async def` with the same steps. Both
plays must log the same events (what every operation gave back or raised, what
the awaited object saw, what each re-entry found), issue the same warnings and
end in the same state.

The default run is short and deterministic; RAVELO_FUZZ_SCALE multiplies the
number of examples and draws them at random.
"""

from __future__ import annotations

import functools
import gc
import inspect
import os
import sys
import warnings
import weakref
from dataclasses import dataclass, field
from typing import Any, Callable

from hypothesis import example, given, settings
from hypothesis import strategies as st

from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
from recorder_support import (SERVICE, frame_place, sample, through_async_def, through_generator,
                              thrown_exception, twin_capture)

SCALE = float(os.environ.get("RAVELO_FUZZ_SCALE", "0") or 0)

# Python 3.12 misreads the state of one of its own coroutines while it runs,
# once its code has warmed up: cr_await may show a stale object, and throw(),
# close() and awaiting it may crash the interpreter. There, of a running
# coroutine only cr_running and send() are compared.
RUNNING_STATE_UNRELIABLE = sys.version_info < (3, 13)

# On Python 3.13 frame.clear() on a new coroutine warns of the frame's owner;
# ours shows the frame of a stand-in, which is the one warned of (and kept by
# the warning). There, that clear() is left out. So is one made while the
# coroutine runs on a frame that was never asked for while it did not: one
# first asked for while it runs shows it suspended at its await. Python 3.12
# lets a frame.clear() close one of its own coroutines from within the
# lookup of the awaited object's throw, then handles the throw() as if it
# were still suspended: that clear() is left out there too.
NEW_FRAME_CLEAR_WARNS_OF_STAND_IN = sys.version_info >= (3, 13)
CLEAR_IN_THROW_LOOKUP_UNRELIABLE = sys.version_info < (3, 13)

NATIVE = SellerSpriteApiRecorder.capture_json_response

# ---------------------------------------------------------------------------
# Scenarios


class Reentered(Exception):
    """Thrown into the coroutine by code that re-enters it."""


EXCEPTIONS = {
    "ValueError": ValueError,
    "KeyboardInterrupt": KeyboardInterrupt,
    "StopIteration": StopIteration,
    "GeneratorExit": GeneratorExit,
}

# How the awaited object offers `throw` / `close`: a method, a property that
# may re-enter the coroutine before it hands the method out, `__getattr__`
# (likewise), or not at all.
OFFERS = ("method", "property", "getattr", "missing")
REENTRIES = ("send", "throw", "close", "await", "frame", "frame clear")


@dataclass(frozen=True)
class Awaited:
    """An awaitable that is its own iterator and follows a script."""

    steps: tuple = ()  # per resume: ("yield", token) | ("return",) | ("raise", kind)
    throws: tuple = ()  # per throw: ("reraise",) | ("yield", token) | ("return",) | ("raise", kind)
    closes: tuple = ()  # per close: ("ok",) | ("raise", kind)
    throw_offer: str = "method"
    close_offer: str = "method"
    on_lookup: str | None = None  # re-entry from the property / __getattr__
    on_resume: str | None = None  # re-entry from __next__ / send
    on_del: str | None = None  # re-entry from __del__
    layer: str = "none"  # "none" | "async def" | "generator": awaited through a coroutine


@dataclass(frozen=True)
class Scenario:
    url: str = "match"  # "match" | "other host" | "no keyword"
    status_fails: bool = False
    json: str = "awaited"  # "awaited" | "raises" | "not awaitable" | "await returns coroutine"
    #                        | "await returns list" | "await raises"
    json_error: str = "ValueError"
    good_payload: bool = True
    awaited: Awaited = field(default_factory=Awaited)
    origin_depth: int = 0


kinds = st.sampled_from(["ValueError", "KeyboardInterrupt"])
reentry = st.sampled_from([None, None, *REENTRIES])
resume_steps = st.lists(
    st.sampled_from([("yield", "tick")] * 4 + [("return",)]) | st.tuples(st.just("raise"), kinds),
    max_size=4)
awaited_objects = st.builds(
    Awaited,
    # Mostly suspending at least once, so that there is something to hand on to.
    steps=st.tuples(st.sampled_from([[("yield", "tick")]] * 5 + [[]]), resume_steps).map(
        lambda parts: tuple(parts[0] + parts[1])),
    throws=st.lists(st.sampled_from([("reraise",), ("yield", "again"), ("return",)])
                    | st.tuples(st.just("raise"), kinds), max_size=2).map(tuple),
    closes=st.lists(st.just(("ok",)) | st.tuples(st.just("raise"), kinds), max_size=2).map(tuple),
    throw_offer=st.sampled_from(OFFERS),
    close_offer=st.sampled_from(OFFERS),
    on_lookup=reentry,
    on_resume=reentry,
    on_del=reentry,
    layer=st.sampled_from(["none", "none", "async def", "generator"]),
)
scenarios = st.builds(
    Scenario,
    url=st.sampled_from(["match"] * 6 + ["other host", "no keyword"]),
    status_fails=st.sampled_from([False, False, True]),
    json=st.sampled_from(["awaited"] * 8 + ["raises", "not awaitable", "await returns coroutine",
                                            "await returns list", "await raises"]),
    json_error=kinds,
    good_payload=st.sampled_from([True, True, False]),
    awaited=awaited_objects,
    origin_depth=st.sampled_from([0, 0, 2]),
)
THROW_FORMS = ("instance", "type", "type, value", "type, value, traceback")
STARTS = [("send", None), ("send", None), ("await",), ("await",), ("await iterator",), ("send", "value")]
throws = st.tuples(st.just("throw"), st.sampled_from(THROW_FORMS), st.sampled_from(list(EXCEPTIONS)))
# A weak reference to the coroutine, by weakref.ref or weakref.finalize, whose
# callback runs while the coroutine is freed.
weak_references = st.tuples(st.just("weakref"), st.sampled_from(["ref", "finalize"]),
                            st.sampled_from(["collect", "allocate", "objects"]))
later_operations = st.one_of(
    throws, throws, throws, weak_references,
    st.sampled_from([("send", None), ("send", None), ("send", "value"), ("close",)]),
    st.sampled_from([("await",), ("await step",), ("awaiter close",), ("await iterator",),
                     ("awaiter throw", "ValueError"), ("awaiter throw", "KeyboardInterrupt"),
                     ("awaiter throw", "GeneratorExit"), ("del",), ("collect",), ("frame",),
                     ("frame clear",)]),
)
# Mostly started first: most of what can go wrong needs a coroutine in an await.
operations = st.tuples(st.sampled_from(STARTS) | later_operations,
                       st.lists(later_operations, min_size=1, max_size=6)).map(
    lambda parts: (parts[0], *parts[1]))

# ---------------------------------------------------------------------------
# One play of a scenario


def describe(exc: BaseException | None) -> Any:
    if exc is None:
        return None
    return (type(exc).__name__, str(exc), type(exc.__context__).__name__ if exc.__context__ else None,
            type(exc.__cause__).__name__ if exc.__cause__ else None)


def plain(value: Any) -> Any:
    if value is None or isinstance(value, (str, int, dict, list, tuple)):
        return value
    if isinstance(value, BaseException):
        return describe(value)
    return type(value).__name__


def outcome(operation: Callable[[], Any]) -> tuple:
    try:
        value = operation()
    except StopIteration as stop:
        return ("returned", plain(stop.value))
    except BaseException as exc:  # every kind is compared, even KeyboardInterrupt
        return ("raised", describe(exc))
    return ("gave", plain(value))


def frame_view(coro: Any, make: Callable) -> Any:
    """What the coroutine's frame shows: where it stands (not while it runs:
    ours stands at its await then, an async def's on the line running) and
    its locals."""
    frame = coro.cr_frame
    if frame is None:
        return None
    where = "running" if coro.cr_running else frame_place(frame, make)
    return where, [(name, plain(value)) for name, value in frame.f_locals.items()]


def thrown_args(form: str, kind: str, text: str) -> tuple:
    cls = EXCEPTIONS[kind]
    return {"instance": lambda: (cls(text),), "type": lambda: (cls,),
            "type, value": lambda: (cls, text), "type, value, traceback": lambda: (cls, text, None)}[form]()


async def never_awaited_inner():
    return None


class World:
    """Everything one play creates, and the log it keeps."""

    def __init__(self, scenario: Scenario, make: Callable) -> None:
        self.scenario = scenario
        self.make = make
        self.log: list = []
        self.coro: Any = None
        self.awaiters: list = []
        self.weak_references: list = []
        self.recorder = SellerSpriteApiRecorder()
        self.frame_asked = False  # cr_frame asked for while the coroutine did not run

    # -- re-entry into the coroutine from the awaited object's code -----------

    def reenter(self, where: str, how: str | None) -> None:
        if how is None:
            return
        coro = self.coro
        if coro is None:
            self.log.append(("re-enter", where, how, "gone"))
            return
        if RUNNING_STATE_UNRELIABLE and coro.cr_running:
            seen = (True, "not compared")
            if how != "send":
                self.log.append(("re-enter", where, how, seen, "left out"))
                return
        else:
            seen = (coro.cr_running, coro.cr_await is None)
        result = outcome(lambda: self.reentry(coro, how, where))
        self.log.append(("re-enter", where, how, seen, result))

    def reentry(self, coro: Any, how: str, where: str = "") -> Any:
        if how == "send":
            return coro.send(None)
        running = coro.cr_running
        self.frame_asked = self.frame_asked or (how.startswith("frame") and not running)
        if how == "frame":
            return frame_view(coro, self.make)
        if how == "frame clear":
            if ((running and not self.frame_asked)
                    or (NEW_FRAME_CLEAR_WARNS_OF_STAND_IN
                        and inspect.getcoroutinestate(coro) == "CORO_CREATED")
                    or (CLEAR_IN_THROW_LOOKUP_UNRELIABLE and where == "lookup of throw")):
                return "left out"
            return coro.cr_frame.clear() if coro.cr_frame is not None else "no frame"
        if how == "throw":
            return coro.throw(Reentered("again"))
        if how == "close":
            return coro.close()
        self.awaiters.append(through_async_def(coro))
        return self.awaiters[-1].send(None)

    # -- weak references whose callbacks run while the coroutine is freed ------

    def watch(self, how: str, kind: str) -> None:
        coro_id = id(self.coro)

        def freed(*_):
            seen = None
            if kind == "collect":
                gc.collect(0)
            elif kind == "allocate":
                seen = len([[] for _ in range(2000)])
            else:
                seen = any(id(obj) == coro_id for obj in gc.get_objects(0))  # all young here
            self.log.append(("freed", how, kind, seen))

        if how == "ref":
            self.weak_references.append(weakref.ref(self.coro, freed))
        else:
            weakref.finalize(self.coro, freed)
        self.log.append(("watched", how, kind))

    # -- what response.json() hands back --------------------------------------

    def json(self) -> Any:
        kind = self.scenario.json
        self.log.append(("json()", kind))
        if kind == "raises":
            raise EXCEPTIONS[self.scenario.json_error]("no body")
        if kind == "not awaitable":
            return 5
        if kind.startswith("await "):
            return AwaitOdd(kind)
        inner = make_awaited(self, self.scenario.awaited)
        layer = self.scenario.awaited.layer
        if layer == "async def":
            return through_async_def(inner)
        if layer == "generator":
            return through_generator(inner)
        return inner

    def payload(self) -> dict:
        return sample("frequency") if self.scenario.good_payload else {"data": []}

    # -- a play ---------------------------------------------------------------

    def operate(self, op: tuple) -> None:
        name = op[0]
        if name == "collect":
            gc.collect(0)
            self.log.append(("collect",))
            return
        if self.coro is None:
            self.log.append(("skipped", name))
            return
        if name == "del":
            self.coro = None
            self.awaiters.clear()
            gc.collect(0)
            self.log.append(("deleted",))
            return
        if name == "weakref":
            self.watch(*op[1:])
            return
        if name == "frame":
            self.log.append((op, outcome(lambda: frame_view(self.coro, self.make))))
            return
        if name == "frame clear":
            self.log.append((op, outcome(lambda: self.reentry(self.coro, "frame clear"))))
            return
        if name.startswith("await"):
            self.log.append((op, outcome(lambda: self.await_op(op))))
            return
        coro = self.coro
        if name == "send":
            self.log.append((op, outcome(lambda: coro.send(op[1]))))
        elif name == "close":
            self.log.append((op, outcome(coro.close)))
        else:
            self.log.append((op, outcome(lambda: coro.throw(*thrown_args(op[1], op[2], "thrown")))))

    def await_op(self, op: tuple) -> Any:
        name = op[0]
        if name == "await":
            self.awaiters.append(through_async_def(self.coro))
            return self.awaiters[-1].send(None)
        if name == "await iterator":
            return next(self.coro.__await__())
        if not self.awaiters:
            return "no awaiter"
        last = self.awaiters[-1]
        if name == "await step":
            return last.send(None)
        if name == "awaiter close":
            return last.close()
        return last.throw(EXCEPTIONS[op[1]]("through the awaiter"))

    def state(self) -> tuple:
        coro = self.coro
        if coro is None:
            coro_state = None
        else:
            coro_state = (coro.cr_running, coro.cr_suspended, coro.cr_await is None,
                          coro.cr_frame is None, inspect.getcoroutinestate(coro))
        records = {section: (record["url"], record["status"], record["payload"])
                   for section, record in self.recorder.responses.items()}
        return coro_state, records

    def play(self, operations: tuple) -> list:
        scenario = self.scenario
        url = {"match": f"{SERVICE}/v2/api/frequency/list",
               "other host": "https://analytics.example.org/frequency",
               "no keyword": f"{SERVICE}/v2/api/keyword-miner"}[scenario.url]
        response = Response(self, url)
        sys.set_coroutine_origin_tracking_depth(scenario.origin_depth)
        try:
            self.coro = self.make(self.recorder, response, section="frequency", url_keyword="frequency")
        finally:
            sys.set_coroutine_origin_tracking_depth(0)
        del response
        self.log.append(("origin", self.coro.cr_origin))
        for op in operations:
            self.operate(op)
        self.log.append(("end", self.state()))
        self.coro = None
        self.awaiters.clear()
        gc.collect(0)
        self.log.append(("released",))
        self.weak_references.clear()
        return self.log


class Response:
    def __init__(self, world: World, url: str) -> None:
        self.world = world
        self.url = url

    @property
    def status(self) -> int:
        if self.world.scenario.status_fails:
            raise LookupError("no status")
        return 200

    def json(self) -> Any:
        return self.world.json()


class AwaitOdd:
    """An awaitable whose `__await__` hands back no usable iterator."""

    def __init__(self, kind: str) -> None:
        self.kind = kind

    def __await__(self):
        if self.kind == "await raises":
            raise ValueError("no iterator")
        if self.kind == "await returns list":
            return [1]
        return never_awaited_inner()


class ScriptedBase:
    """The awaited object: its own iterator, acting as its `Awaited` script says."""

    def __init__(self, world: World, script: Awaited) -> None:
        self.world = world
        self.script = script
        self.steps = list(script.steps)
        self.throws = list(script.throws)
        self.closes = list(script.closes)
        self.lookups = 0
        self.resumes = 0

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        self.world.log.append(("awaited", "next"))
        return self.advance()

    def send(self, value):
        self.world.log.append(("awaited", "send", value))
        return self.advance()

    def advance(self):
        self.resumes += 1
        if self.resumes == 1:
            self.world.reenter("resume", self.script.on_resume)
        step = self.steps.pop(0) if self.steps else ("return",)
        if step[0] == "yield":
            return step[1]
        if step[0] == "return":
            raise StopIteration(self.world.payload())
        raise EXCEPTIONS[step[1]]("from the awaited object")

    def throw_method(self, *args):
        exc = thrown_exception(args)
        self.world.log.append(("awaited", "throw", describe(exc)))
        reaction = self.throws.pop(0) if self.throws else ("reraise",)
        try:
            if reaction[0] == "reraise":
                raise exc
            if reaction[0] == "yield":
                return reaction[1]
            if reaction[0] == "return":
                raise StopIteration(self.world.payload())
            raise EXCEPTIONS[reaction[1]]("from throw")
        finally:
            exc = args = None  # no cycle through this frame

    def close_method(self):
        self.world.log.append(("awaited", "close"))
        reaction = self.closes.pop(0) if self.closes else ("ok",)
        if reaction[0] == "raise":
            raise EXCEPTIONS[reaction[1]]("from close")

    def looked_up(self, name: str):
        self.lookups += 1
        if self.lookups == 1:
            self.world.reenter(f"lookup of {name}", self.script.on_lookup)
        return self.throw_method if name == "throw" else self.close_method

    def __del__(self):
        self.world.log.append(("awaited", "del"))
        self.world.reenter("del", self.script.on_del)


@functools.cache
def awaited_class(throw_offer: str, close_offer: str) -> type:
    """The class of an awaited object offering `throw` and `close` as asked."""
    namespace: dict = {}
    via_getattr = []
    for name, offer in (("throw", throw_offer), ("close", close_offer)):
        if offer == "method":
            namespace[name] = getattr(ScriptedBase, f"{name}_method")
        elif offer == "property":
            namespace[name] = property(lambda self, name=name: self.looked_up(name))
        elif offer == "getattr":
            via_getattr.append(name)

    def __getattr__(self, name):
        if name in via_getattr:
            return self.looked_up(name)
        raise AttributeError(name)

    namespace["__getattr__"] = __getattr__
    return type(f"Scripted_{throw_offer}_{close_offer}", (ScriptedBase,), namespace)


def make_awaited(world: World, script: Awaited) -> ScriptedBase:
    return awaited_class(script.throw_offer, script.close_offer)(world, script)


def play(scenario: Scenario, operations: tuple, make: Callable) -> tuple[list, list]:
    """Plays a scenario in a fresh world; returns its log and its warnings."""
    unraisable = []
    previous_hook = sys.unraisablehook
    sys.unraisablehook = lambda report: unraisable.append(("unraisable", describe(report.exc_value)))
    gc.disable()
    issued = []
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            log = World(scenario, make).play(operations)
            # A warning keeps what it was issued for: let go of it, and of the
            # warnings that its release issues in turn.
            while caught:
                issued += [(w.category.__name__, str(w.message)) for w in caught]
                caught.clear()
                gc.collect(0)
    finally:
        gc.enable()
        sys.unraisablehook = previous_hook
    return log + unraisable, issued


# ---------------------------------------------------------------------------
# The test

CRASH_BY_PROPERTY = Scenario(awaited=Awaited(steps=(("yield", "tick"),) * 3, throw_offer="property",
                                             on_lookup="send"))
CRASH_BY_GETATTR = Scenario(awaited=Awaited(steps=(("yield", "tick"), ("return",)),
                                            throw_offer="getattr", on_lookup="send"))
CRASH_BY_DEL = Scenario(awaited=Awaited(steps=(("yield", "tick"),) * 3,
                                        throws=(("raise", "ValueError"),), on_del="send"))
SEND_THEN_THROW = (("send", None), ("throw", "instance", "ValueError"))


@settings(max_examples=int(500 * (SCALE or 1)), derandomize=not SCALE, deadline=None,
          database=None)
@given(scenario=scenarios, operations=operations)
@example(scenario=CRASH_BY_PROPERTY, operations=SEND_THEN_THROW)
@example(scenario=CRASH_BY_GETATTR, operations=SEND_THEN_THROW)
@example(scenario=CRASH_BY_DEL, operations=SEND_THEN_THROW)
@example(scenario=CRASH_BY_DEL, operations=(("await",), ("awaiter throw", "ValueError")))
@example(scenario=Scenario(awaited=Awaited(steps=(("yield", "tick"),) * 2, layer="async def")),
         operations=(("send", None), ("throw", "type, value, traceback", "ValueError")))
@example(scenario=Scenario(awaited=Awaited(steps=(("yield", "tick"),) * 2)),
         operations=(("await",), ("await",), ("await step",), ("await step",)))
@example(scenario=Scenario(), operations=(("weakref", "ref", "collect"), ("del",)))
@example(scenario=Scenario(awaited=Awaited(steps=(("yield", "tick"),) * 2)),
         operations=(("send", None), ("weakref", "ref", "objects"), ("del",)))
@example(scenario=Scenario(), operations=(("send", None), ("close",),
                                          ("weakref", "finalize", "allocate"), ("del",)))
@example(scenario=Scenario(awaited=Awaited(steps=(("yield", "tick"),) * 2, on_resume="frame clear")),
         operations=(("frame",), ("send", None), ("frame",), ("send", None)))
@example(scenario=Scenario(awaited=Awaited(steps=(("yield", "tick"),) * 2, on_resume="frame")),
         operations=(("frame clear",), ("send", None), ("frame clear",), ("frame",)))
@example(scenario=Scenario(awaited=Awaited(steps=(("yield", "tick"),))),
         operations=(("send", None), ("collect",), ("frame clear",), ("weakref", "ref", "collect")))
def test_capture_coroutine_behaves_like_its_async_def_twin(scenario, operations):
    native = play(scenario, operations, NATIVE)
    twin = play(scenario, operations, twin_capture)
    assert native == twin
