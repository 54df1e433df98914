"""The coroutine object returned by `capture_json_response`.

Driven by an asyncio event loop and by hand (`send`, `throw`, `close`), with its
introspection attributes, its error texts and the warning for a coroutine that
was never awaited.
"""

from __future__ import annotations

import asyncio
import collections.abc
import contextlib
import functools
import gc
import inspect
import linecache
import pathlib
import re
import sys
import threading
import types
import urllib.parse
import warnings
import weakref

import pytest

from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
from conftest import run_python
from recorder_support import (SERVICE, FakeResponse, Step, WatchedResponse, frame_place, run_by_hand,
                              sample, through_async_def, through_generator, twin_capture)

URL = f"{SERVICE}/v2/api/frequency/list"
QUALNAME = "SellerSpriteApiRecorder.capture_json_response"
NEVER_AWAITED = f"coroutine '{QUALNAME}' was never awaited"


@pytest.fixture
def recorder() -> SellerSpriteApiRecorder:
    return SellerSpriteApiRecorder()


def start(recorder, response, section="frequency", url_keyword="frequency"):
    return recorder.capture_json_response(response, section=section, url_keyword=url_keyword)


def suspended(recorder, payload=None, started=True, **step_options):
    """A coroutine suspended in the await of its body, with the awaited `Step`.

    With `started=False` the coroutine is new: its first send reaches the `Step`.
    """
    step = Step(sample("frequency") if payload is None else payload, token="tick", **step_options)
    response = FakeResponse(URL, body=lambda: step)
    coro = start(recorder, response)
    if started:
        assert coro.send(None) == "tick"
    return coro, step


@pytest.fixture
def no_runtime_warnings():
    """Fails the test if a RuntimeWarning is issued inside it (garbage collected at the end)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
        gc.collect()
    assert [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)] == []


# ---------------------------------------------------------------------------
# Driven by asyncio


def test_await_and_is_coroutine(recorder):
    response = FakeResponse(URL, sample("frequency"))
    coro = start(recorder, response)
    assert asyncio.iscoroutine(coro)
    assert response.json_calls == 0  # nothing runs before it is driven

    async def main():
        return await coro

    assert asyncio.run(main()) is None
    assert recorder.get_payload("frequency") is response.payload


@pytest.mark.parametrize("body", [
    "step",
    "async def",
    "types.coroutine generator",
    "future",
])
def test_awaitable_kinds_as_body(recorder, body):
    payload = sample("frequency")

    @types.coroutine
    def generator_body():
        yield
        return payload

    async def async_body():
        await asyncio.sleep(0)
        return payload

    def future_body():
        future = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_soon(future.set_result, payload)
        return future

    make = {"step": lambda: Step(payload), "async def": async_body,
            "types.coroutine generator": generator_body, "future": future_body}[body]
    response = FakeResponse(URL, body=make)
    asyncio.run(start(recorder, response))
    assert recorder.get_payload("frequency") is payload


def test_create_task_and_gather(recorder):
    async def main():
        task = asyncio.create_task(start(recorder, FakeResponse(URL, sample("frequency"))))
        results = await asyncio.gather(
            start(recorder, FakeResponse(f"{SERVICE}/v2/api/keyword-miner", sample("keyword_mining")),
                  "keyword_mining", "keyword-miner"),
            start(recorder, FakeResponse("https://analytics.example.org/collect", sample("reverse_stats")),
                  "reverse_stats", ""),
            task,
        )
        assert task.done() and task.result() is None
        return results

    assert asyncio.run(main()) == [None, None, None]
    assert sorted(recorder.responses) == ["frequency", "keyword_mining"]


def test_wait_for_in_time(recorder):
    response = FakeResponse(URL, sample("frequency"))
    assert asyncio.run(asyncio.wait_for(start(recorder, response), timeout=5)) is None
    assert recorder.get_payload("frequency") is response.payload


def test_wait_for_timeout_stores_nothing(recorder):
    seen = []

    async def never_ready():
        try:
            await asyncio.Event().wait()
        except BaseException as exc:
            seen.append(type(exc))
            raise

    response = FakeResponse(URL, body=never_ready)
    with pytest.raises(TimeoutError):
        asyncio.run(asyncio.wait_for(start(recorder, response), timeout=0.01))
    assert seen == [asyncio.CancelledError]
    assert recorder.responses == {}


def test_cancel_while_waiting_for_body(recorder):
    seen = []

    async def body(gate):
        try:
            await gate.wait()
        except BaseException as exc:
            seen.append(type(exc))
            raise
        return sample("frequency")

    async def main():
        gate = asyncio.Event()
        response = FakeResponse(URL, body=lambda: body(gate))
        task = asyncio.create_task(start(recorder, response))
        for _ in range(3):
            await asyncio.sleep(0)
        assert response.json_calls == 1 and not task.done()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()
        gate.set()
        await asyncio.sleep(0)

    asyncio.run(main())
    assert seen == [asyncio.CancelledError]
    assert recorder.responses == {}


def test_awaiting_finished_coroutine(recorder):
    coro = start(recorder, FakeResponse(URL, sample("frequency")))

    async def main():
        await coro
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            await coro

    asyncio.run(main())


# ---------------------------------------------------------------------------
# Driven by hand


def test_send_passes_through_what_the_body_yields(recorder):
    payload = sample("frequency")
    token = object()
    step = Step(payload, token=token)
    response = FakeResponse(URL, body=lambda: step)
    coro = start(recorder, response)
    assert coro.send(None) is token
    assert recorder.responses == {}
    with pytest.raises(StopIteration) as stop:
        coro.send("final")
    assert stop.value.value is None
    assert step.calls("send") == [("send", "final")]
    assert recorder.get_payload("frequency") is payload


def test_body_that_does_not_suspend_finishes_on_first_send(recorder):
    async def ready():
        return sample("frequency")

    coro = start(recorder, FakeResponse(URL, body=ready))
    assert run_by_hand(coro) == ([], None)
    assert "frequency" in recorder.responses


def test_await_protocol(recorder):
    coro = start(recorder, FakeResponse(URL, sample("frequency")))
    iterator = coro.__await__()
    assert iter(iterator) is iterator
    assert next(iterator) is None
    with pytest.raises(StopIteration):
        next(iterator)
    assert "frequency" in recorder.responses


def test_the_coroutine_itself_is_no_iterator(recorder, no_runtime_warnings):
    coro = start(recorder, FakeResponse(URL, sample("frequency")))
    with pytest.raises(TypeError):
        iter(coro)
    assert not isinstance(coro, collections.abc.Generator)
    assert isinstance(coro, collections.abc.Coroutine)

    def delegating():
        yield from coro

    with pytest.raises(TypeError):
        next(delegating())
    coro.close()


THROW_FORMS = {
    "instance": (lambda: (ValueError("boom"),), None),
    "type and value": (lambda: (ValueError, "boom"), DeprecationWarning),
    "type, instance and traceback": (lambda: (ValueError, ValueError("boom"), None), DeprecationWarning),
}


@pytest.mark.parametrize("form", THROW_FORMS.values(), ids=THROW_FORMS.keys())
def test_throw_while_suspended_is_delegated_and_swallowed(recorder, form):
    make_args, warning = form
    coro, step = suspended(recorder)
    args = make_args()
    with pytest.raises(StopIteration) as stop:
        if warning is None:
            coro.throw(*args)
        else:
            with pytest.warns(warning):
                coro.throw(*args)
    assert stop.value.value is None
    (thrown,) = step.calls("throw")
    assert type(thrown[2]) is ValueError and str(thrown[2]) == "boom"
    assert recorder.responses == {}
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)


def test_throw_handled_by_body_keeps_it_suspended(recorder):
    coro, step = suspended(recorder, on_throw=lambda exc: "again")
    assert coro.throw(ValueError("retry")) == "again"
    assert coro.cr_await is step
    with pytest.raises(StopIteration):
        coro.send(None)
    assert "frequency" in recorder.responses


def test_throw_without_delegate_raises_at_the_await(recorder):
    @types.coroutine
    def plain_body():
        yield "tick"
        return sample("frequency")

    coro = start(recorder, FakeResponse(URL, body=plain_body))
    assert coro.send(None) == "tick"
    with pytest.raises(StopIteration):
        coro.throw(LookupError("gone"))
    assert recorder.responses == {}


def test_throw_base_exception_propagates(recorder):
    coro, step = suspended(recorder)
    with pytest.raises(KeyboardInterrupt):
        coro.throw(KeyboardInterrupt())
    assert [type(entry[2]) for entry in step.calls("throw")] == [KeyboardInterrupt]
    assert recorder.responses == {}
    assert coro.cr_await is None
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)


def test_throw_into_new_coroutine(recorder, no_runtime_warnings):
    response = WatchedResponse(URL, sample("frequency"))
    coro = start(recorder, response)
    error = ValueError("early")
    with pytest.raises(ValueError) as info:
        coro.throw(error)
    assert info.value is error
    assert response.reads == [] and response.json_calls == 0
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)


def test_close_before_start(recorder, no_runtime_warnings):
    response = WatchedResponse(URL, sample("frequency"))
    coro = start(recorder, response)
    assert coro.close() is None
    assert response.reads == []
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)
    del coro


def test_close_while_suspended(recorder, no_runtime_warnings):
    coro, step = suspended(recorder)
    assert coro.close() is None
    assert step.calls("close") == [("close",)]
    assert coro.cr_await is None
    assert coro.cr_frame is None
    assert recorder.responses == {}
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)
    assert coro.close() is None
    assert step.calls("close") == [("close",)]


def test_close_after_finish(recorder, no_runtime_warnings):
    coro, step = suspended(recorder)
    with pytest.raises(StopIteration):
        coro.send(None)
    assert coro.close() is None
    assert step.calls("close") == []
    assert "frequency" in recorder.responses


def test_dropped_while_suspended_is_closed(recorder, no_runtime_warnings):
    coro, step = suspended(recorder)
    del coro
    gc.collect()
    assert step.calls("close") == [("close",)]
    assert recorder.responses == {}


# ---------------------------------------------------------------------------
# Introspection


def test_names_and_code(recorder):
    coro = start(recorder, FakeResponse(URL, sample("frequency")))
    assert coro.__name__ == "capture_json_response"
    assert coro.__qualname__ == QUALNAME
    code = coro.cr_code
    assert code.co_name == "capture_json_response"
    assert code.co_firstlineno == 17
    assert code.co_flags & inspect.CO_COROUTINE
    coro.close()


def test_frame_code_is_named_as_the_coroutine_code(recorder):
    # Also after a capture failed, whose traceback entry bears the bare name.
    with pytest.raises(AttributeError):
        run_by_hand(start(recorder, object()))
    new = start(recorder, FakeResponse(URL, sample("frequency")))
    started, _ = suspended(recorder)
    for coro in (new, started):
        code, frame_code = coro.cr_code, coro.cr_frame.f_code
        assert (frame_code.co_name, frame_code.co_qualname, frame_code.co_firstlineno) == (
            code.co_name, code.co_qualname, code.co_firstlineno)
        assert coro.cr_frame is coro.cr_frame
        coro.close()


def _shown_locals(frame, recorder, response, payload):
    """The frame's locals, described so that they compare across the two."""
    def described(value):
        for name, known in (("recorder", recorder), ("response", response), ("payload", payload)):
            if value is known:
                return name
        if isinstance(value, urllib.parse.ParseResult):
            return ("parsed", value.netloc)
        if isinstance(value, dict) and value.get("payload") is payload:
            return ("record", value["url"], value["status"])
        return value

    return {name: described(value) for name, value in frame.f_locals.items()}


class _Watching(SellerSpriteApiRecorder):
    """A recorder whose structure test runs `watch` first."""

    watch = None

    def _matches_section_payload(self, section, payload):
        self.watch()
        return super()._matches_section_payload(section, payload)


FRAME_VIEWS = ["new", "suspended", "inside the awaited object", "inside the structure test",
               "held since new, read suspended"]


@pytest.mark.parametrize("view", FRAME_VIEWS)
def test_frame_shows_the_locals_and_line_of_the_body(view):
    # What the frame of an async def shows at the same points: its line (the
    # first, then the await's) and its locals as they are bound.
    def play(make):
        recorder, payload = _Watching(), sample("frequency")
        seen = []
        step = Step(payload, token="tick", on_next=lambda: look("inside the awaited object"))
        response = FakeResponse(URL, body=lambda: step)
        coro = make(recorder, response, section="frequency", url_keyword="frequency")

        def look(point, frame=None):
            if point == view:
                frame = frame or coro.cr_frame
                # Past its await, the body's frame stands on the line running;
                # ours shows the await's.
                where = frame_place(frame, make) if point != "inside the structure test" else None
                seen.append((where, _shown_locals(frame, recorder, response, payload),
                             inspect.getcoroutinelocals(coro) == dict(frame.f_locals)))

        recorder.watch = lambda: look("inside the structure test")
        held = coro.cr_frame
        look("new")
        coro.send(None)
        look("suspended")
        look("held since new, read suspended", held)
        with pytest.raises(StopIteration):
            coro.send(None)
        assert recorder.responses
        return seen

    native = play(SellerSpriteApiRecorder.capture_json_response)
    assert native == play(twin_capture)
    assert native


def _stepped_with(hook, on_close=None):
    """A Step whose close runs `on_close`, and whose throw runs `hook` and yields again."""
    class Closing(Step):
        def close(self):
            super().close()
            if on_close is not None:
                on_close()

    return Closing(sample("frequency"), token="tick", on_throw=hook)


FRAME_CLEARS = {
    # when frame.clear() is called
    "new": "before",
    "suspended": "after start",
    "while the body runs": "inside next",
    "while a throw() is handed on": "inside throw",
    "while a close() is handed on": "inside close",
}


@pytest.mark.parametrize("when", FRAME_CLEARS.values(), ids=FRAME_CLEARS.keys())
def test_frame_clear_as_on_python_coroutines(when):
    # Python 3.12 closes a suspended coroutine, 3.13 refuses; a new one is
    # warned of and left as it is; a running one's frame is refused on both.
    def play(make):
        outcome = []
        holder = {}

        def clear(point):
            if point == when:
                try:
                    outcome.append(("returned", holder["frame"].clear()))
                except Exception as exc:
                    outcome.append(("raised", _described(exc)))

        step = _stepped_with(lambda exc: clear("inside throw") or "again", lambda: clear("inside close"))
        step.on_next = lambda: clear("inside next")
        coro = make(SellerSpriteApiRecorder(), FakeResponse(URL, body=lambda: step),
                    section="frequency", url_keyword="frequency")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            holder["frame"] = coro.cr_frame
            clear("before")
            if when != "before":
                coro.send(None)
                holder["frame"] = coro.cr_frame
                clear("after start")
                clear_outcome = [_described(outcome_of(lambda: coro.send(None)))] if when == "inside next" else []
                if when == "inside throw":
                    clear_outcome.append(coro.throw(ValueError("in")))
                state = inspect.getcoroutinestate(coro), coro.cr_frame is None
                coro.close()
            else:
                clear_outcome, state = [], (inspect.getcoroutinestate(coro), coro.cr_frame is None)
        # On Python 3.13 the warning of a new coroutine's frame.clear() is the
        # stand-in's: only a coroutine of Python's own type can be the one
        # warned of there.
        sources = ([w.source is coro for w in caught]
                   if sys.version_info < (3, 13) or when != "before" else None)
        coro.close()
        return (outcome, clear_outcome, [str(w.message) for w in caught], sources, state,
                [entry[0] for entry in step.log])

    native = play(SellerSpriteApiRecorder.capture_json_response)
    assert native == play(twin_capture)
    assert native[0]


class _Named(str):
    """A name that can hold a reference back."""


def _refer_back_by_name(coro, frame):
    name = _Named(coro.__qualname__)
    name.back = coro
    coro.__qualname__ = name


def _refer_back_by_locals(coro, frame):
    frame.f_locals["me"] = coro


def _refer_back_by_response(coro, frame):
    frame.f_locals["response"].coro = coro


FRAME_CYCLES = {
    # how the frame comes to lead back to the coroutine
    "its name": _refer_back_by_name,
    "its locals": _refer_back_by_locals,
    "an argument in its locals": _refer_back_by_response,
}


@pytest.mark.parametrize("started", [False, True], ids=["new", "suspended"])
@pytest.mark.parametrize("refer_back", FRAME_CYCLES.values(), ids=FRAME_CYCLES.keys())
def test_cycles_through_the_frame_are_collected(refer_back, started):
    # As an async def's are (or, where Python itself keeps such a cycle, kept
    # alike), with the same warnings.
    def play(make):
        step = Step(sample("frequency"), token="tick")
        coro = make(SellerSpriteApiRecorder(), FakeResponse(URL, body=lambda: step),
                    section="frequency", url_keyword="frequency")
        if started:
            coro.send(None)
        refer_back(coro, coro.cr_frame)
        held = weakref.ref(coro)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del coro
            gc.collect()
        return held() is None, [str(w.message) for w in caught], [entry[0] for entry in step.log]

    native = play(SellerSpriteApiRecorder.capture_json_response)
    assert native == play(twin_capture)
    if refer_back is not _refer_back_by_locals:
        assert native[0]


def _frame_steps(coro):
    """Reads the frame of `coro` while new, drives it through its await with
    the frame read again, and clears it."""
    frame = coro.cr_frame
    frame.f_locals, frame.f_lineno
    coro.send(None)
    coro.cr_frame.f_locals
    with pytest.raises(StopIteration):
        coro.send(None)
    assert coro.cr_frame is None


@contextlib.contextmanager
def _every_event(events):
    """Every trace, profile and sys.monitoring event of code in the module's
    source file appended to `events` meanwhile; the calls of Step objects
    too, to show that the body's own calls are still seen."""
    def seen(code):
        return code.co_filename.startswith("ravelo/") or code.co_name == "__next__"

    def tracer(frame, event, arg):
        if seen(frame.f_code):
            events.append(("trace", event, frame.f_code.co_name))
        return tracer

    def profiler(frame, event, arg):
        if seen(frame.f_code):
            events.append(("profile", event, frame.f_code.co_name))

    monitoring = sys.monitoring
    tool = monitoring.DEBUGGER_ID if monitoring.get_tool(monitoring.DEBUGGER_ID) is None else 5
    monitoring.use_tool_id(tool, "frame test")
    kinds = {getattr(monitoring.events, name): name for name in (
        "PY_START", "PY_RESUME", "PY_RETURN", "PY_YIELD", "PY_UNWIND", "PY_THROW", "LINE", "RAISE")}
    for kind, name in kinds.items():
        monitoring.register_callback(tool, kind, lambda code, *_, name=name: events.append(
            ("monitoring", name, code.co_name)) if seen(code) else None)
    monitoring.set_events(tool, functools.reduce(lambda a, b: a | b, kinds))
    sys.settrace(tracer)
    sys.setprofile(profiler)
    try:
        yield
    finally:
        sys.settrace(None)
        sys.setprofile(None)
        monitoring.set_events(tool, 0)
        monitoring.free_tool_id(tool)


def test_tracers_see_nothing_of_the_frame(recorder):
    # Only the calls the body makes; the stand-in that the frame belongs to
    # runs unseen (an async def's frame is the body's own).
    step = Step(sample("frequency"), token="tick")
    coro = start(recorder, FakeResponse(URL, body=lambda: step))
    events = []
    with _every_event(events):
        _frame_steps(coro)
    assert {event[2] for event in events} == {"__next__"}
    assert ("trace", "call", "__next__") in events


def test_tracers_see_nothing_of_the_first_traceback_entry():
    # The frame makes what its first traceback entry in a process needs by
    # running code of its own, which tracers do not see either.
    script = f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
        from test_coroutine import _every_event
        events = []
        with _every_event(events):
            try:
                SellerSpriteApiRecorder().capture_json_response(
                    object(), section="s", url_keyword="k").send(None)
            except AttributeError as error:
                print(error.__traceback__.tb_next.tb_frame.f_code.co_filename)
        print(events)
        """
    assert run_python(script).stdout.splitlines() == [
        "ravelo/seller_sprite/scraping/tapedeck.py", "[]"]


@pytest.mark.parametrize("started", [False, True], ids=["new", "suspended"])
def test_reading_the_frame_and_code_is_audited_as_on_python_coroutines(started):
    if not started and sys.version_info >= (3, 13):
        pytest.skip("on Python 3.13 the frame of a new coroutine is its stand-in's, asked of it")
    script = f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
        from recorder_support import FakeResponse, Step, sample, twin_capture
        from test_coroutine import URL
        events = []
        sys.addaudithook(lambda event, args: events.append((event, args[1:]))
                         if event.startswith("object.") else None)
        for make in (SellerSpriteApiRecorder.capture_json_response, twin_capture):
            step = Step(sample("frequency"), token="tick")
            coro = make(SellerSpriteApiRecorder(), FakeResponse(URL, body=lambda: step),
                        section="frequency", url_keyword="frequency")
            if {started}:
                coro.send(None)
            events.clear()
            coro.cr_code, coro.cr_frame, coro.cr_frame
            print(events)
            coro.close()
        """
    native, twin = run_python(script).stdout.splitlines()
    assert native == twin
    assert "cr_frame" in native


def outcome_of(operation):
    try:
        return ("gave", operation())
    except StopIteration as stop:
        return ("returned", stop.value)
    except BaseException as exc:
        return ("raised", exc)


def test_running_and_await_state(recorder):
    inside = []

    def look():
        inside.append((coro.cr_running, inspect.getcoroutinestate(coro), coro.cr_await))

    step = Step(sample("frequency"), token="tick", on_next=look)
    coro = start(recorder, FakeResponse(URL, body=lambda: step))
    assert (coro.cr_running, coro.cr_await) == (False, None)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    assert coro.send(None) == "tick"
    assert coro.cr_running is False
    assert coro.cr_await is step
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    with pytest.raises(StopIteration):
        coro.send(None)
    assert (coro.cr_running, coro.cr_await, coro.cr_frame) == (False, None, None)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    # Read from inside the awaited object it is running, and awaits nothing.
    assert inside == [(True, inspect.CORO_RUNNING, None)] * 2


def test_already_executing(recorder):
    errors = []

    def reenter():
        try:
            holder["coro"].send(None)
        except ValueError as exc:
            errors.append(str(exc))

    holder = {}
    step = Step(sample("frequency"), token="tick", on_next=reenter)
    coro = start(recorder, FakeResponse(URL, body=lambda: step))
    holder["coro"] = coro
    assert coro.send(None) == "tick"
    with pytest.raises(StopIteration):
        coro.send(None)
    assert errors == ["coroutine already executing"] * 2
    assert "frequency" in recorder.responses


def test_send_after_finish(recorder):
    coro = start(recorder, FakeResponse("https://analytics.example.org/x", sample("frequency")))
    with pytest.raises(StopIteration):
        coro.send(None)
    for value in (None, 1):
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            coro.send(value)


def test_send_value_to_new_coroutine(recorder):
    response = WatchedResponse(URL, sample("frequency"))
    coro = start(recorder, response)
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        coro.send("value")
    assert response.reads == []
    # Still not started: it can be driven normally afterwards.
    assert run_by_hand(coro) == ([None], None)
    assert "frequency" in recorder.responses


# ---------------------------------------------------------------------------
# The "never awaited" warning


def test_never_awaited_warning(recorder):
    response = WatchedResponse(URL, sample("frequency"))
    with pytest.warns(RuntimeWarning, match=f"^{re.escape(NEVER_AWAITED)}$"):
        start(recorder, response)
        gc.collect()
    assert response.reads == [] and response.json_calls == 0


def test_never_awaited_warning_from_cycle(recorder):
    response = WatchedResponse(URL, sample("frequency"))
    with pytest.warns(RuntimeWarning, match=f"^{re.escape(NEVER_AWAITED)}$"):
        holder = [start(recorder, response)]
        holder.append(holder)
        del holder
        gc.collect()


FINISHED = {
    "closed": lambda coro: coro.close(),
    "awaited": lambda coro: asyncio.run(coro),
    "driven by hand": run_by_hand,
}


@pytest.mark.parametrize("finish", FINISHED.values(), ids=FINISHED.keys())
def test_no_warning_once_closed_or_finished(recorder, finish, no_runtime_warnings):
    coro = start(recorder, FakeResponse(URL, sample("frequency")))
    finish(coro)
    del coro


# ---------------------------------------------------------------------------
# Re-entry from the awaited object's own code


class Reentrant:
    """An awaited object that suspends on every resume and calls `hook` from
    the places named in `where`: "lookup" (a property standing for `throw`),
    "getattr" (`__getattr__` standing for `throw`), "throw", "close", "del".
    `finish_on_send` makes the first resume after suspending return the payload."""

    def __init__(self, payload, where, hook, *, finish_on_send=False, throw_raises=True):
        self.payload, self.where, self.hook = payload, where, hook
        self.finish_on_send, self.throw_raises = finish_on_send, throw_raises
        self.resumes = 0
        self.seen = []

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        self.resumes += 1
        if self.finish_on_send and self.resumes > 1:
            raise StopIteration(self.payload)
        return "tick"

    def send(self, value):
        return next(self)

    def call_hook(self, where):
        if where in self.where:
            self.seen.append((where, self.hook()))

    def do_throw(self, exc):
        self.call_hook("throw")
        if self.throw_raises:
            raise LookupError("refused")  # a new one: the body swallows it, then lets go of us
        return "held"

    def close(self):
        self.call_hook("close")

    def __getattr__(self, name):
        if name == "throw":
            self.call_hook("getattr")
            return self.do_throw
        raise AttributeError(name)

    def __del__(self):
        self.call_hook("del")


class ReentrantByProperty(Reentrant):
    @property
    def throw(self):
        self.call_hook("lookup")
        return self.do_throw


def reentrant_coroutine(recorder, where, *, cls=Reentrant, **options):
    """A coroutine suspended in the await of a `Reentrant`; `seen` holds what each hook got."""
    holder = {}

    def hook():
        coro = holder["coro"]
        try:
            return ("gave", coro.send(None), coro.cr_running)
        except StopIteration:
            return ("returned", coro.cr_running)
        except BaseException as exc:
            return (type(exc).__name__, str(exc), coro.cr_running)

    # Handed over, not kept: the coroutine holds the only reference.
    box = [cls(sample("frequency"), where, hook, **options)]
    seen = box[0].seen
    coro = start(recorder, FakeResponse(URL, body=box.pop))
    holder["coro"] = coro
    assert coro.send(None) == "tick"
    return coro, seen


LOOKUP_REENTRY = {"property": ReentrantByProperty, "__getattr__": Reentrant}


@pytest.mark.parametrize("cls", LOOKUP_REENTRY.values(), ids=LOOKUP_REENTRY.keys())
def test_throw_method_lookup_that_finishes_the_coroutine(recorder, cls):
    # Python looks the method up before it marks its own coroutine as running,
    # so the lookup may drive the coroutine to its end; the method it handed
    # out is still called, and the coroutine is found finished after it.
    where = ("lookup",) if cls is ReentrantByProperty else ("getattr",)
    coro, seen = reentrant_coroutine(recorder, where, cls=cls, finish_on_send=True)
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.throw(ValueError("late"))
    assert seen == [(where[0], ("returned", False))]
    assert "frequency" in recorder.responses
    assert (coro.cr_running, coro.cr_await, coro.cr_frame) == (False, None, None)


REENTRY_WHILE_HANDING_ON = {
    "throw": (("throw",), lambda coro: coro.throw(ValueError("x"))),
    "close": (("close",), lambda coro: coro.close()),
    "throw(GeneratorExit)": (("close",), lambda coro: coro.throw(GeneratorExit)),
    "del after a failed throw": (("del",), lambda coro: coro.throw(ValueError("x"))),
    "del after close": (("del",), lambda coro: coro.close()),
}


@pytest.mark.parametrize("case", REENTRY_WHILE_HANDING_ON.values(), ids=REENTRY_WHILE_HANDING_ON.keys())
def test_reentry_while_handing_on_is_refused(recorder, case):
    where, operate = case
    coro, seen = reentrant_coroutine(recorder, where)
    try:
        operate(coro)
    except (StopIteration, GeneratorExit):
        pass
    assert seen == [(where[0], ("ValueError", "coroutine already executing", True))]
    assert recorder.responses == {}
    assert (coro.cr_running, coro.cr_await) == (False, None)
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)


def test_throw_handed_on_and_held_keeps_it_suspended(recorder):
    coro, seen = reentrant_coroutine(recorder, ("throw",), throw_raises=False)
    assert coro.throw(ValueError("x")) == "held"
    assert seen == [("throw", ("ValueError", "coroutine already executing", True))]
    assert (coro.cr_running, coro.cr_suspended) == (False, True)
    coro.close()


def test_awaited_object_is_shown_while_a_throw_is_handed_on(recorder):
    inside = []
    coro, step = suspended(recorder, on_throw=lambda exc: inside.append(
        (coro.cr_running, coro.cr_await is step)) or "again")
    assert coro.throw(ValueError("x")) == "again"
    # Python 3.12 shows the awaited object while it hands on; later versions do not.
    assert inside == [(True, sys.version_info < (3, 13))]
    coro.close()


# ---------------------------------------------------------------------------
# Awaited by more than one


def test_second_await_is_refused_and_the_first_awaiter_goes_on(recorder):
    coro, step = suspended(recorder)

    async def second():
        return await coro

    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        second().send(None)
    assert coro.cr_await is step and step.log == [("next",)]
    # Called by name, __await__ still hands out an iterator, as on Python's coroutines.
    assert iter(coro.__await__()) is not None
    with pytest.raises(StopIteration):
        coro.send(None)
    assert "frequency" in recorder.responses


def test_awaited_by_an_async_def_awaiter(recorder):
    coro = start(recorder, FakeResponse(URL, sample("frequency")))

    async def awaiter():
        return await coro

    outer = awaiter()
    assert outer.send(None) is None
    assert outer.cr_await is not None
    with pytest.raises(StopIteration):
        outer.send(None)
    assert "frequency" in recorder.responses


# ---------------------------------------------------------------------------
# What __await__ of the awaited object hands back


@types.coroutine
def _generator_coroutine():
    yield "from the generator"
    return sample("frequency")


async def _inner_coroutine():
    return sample("frequency")


class AwaitGives:
    def __init__(self, make):
        self.make = make

    def __await__(self):
        return self.make()


AWAIT_RESULTS = {
    "coroutine": _inner_coroutine,
    "types.coroutine generator": _generator_coroutine,
    "list": lambda: [sample("frequency")],
    "int": lambda: 5,
}


@pytest.mark.parametrize("make", AWAIT_RESULTS.values(), ids=AWAIT_RESULTS.keys())
def test_await_returning_no_iterator_is_refused(recorder, make):
    handed_out = []

    def kept():
        handed_out.append(make())
        return handed_out[-1]

    coro = start(recorder, FakeResponse(URL, body=lambda: AwaitGives(kept)))
    # The TypeError is raised at the await and swallowed like an unreadable body.
    assert run_by_hand(coro) == ([], None)
    assert recorder.responses == {}
    (given,) = handed_out
    if inspect.isgenerator(given):  # refused, not driven
        assert inspect.getgeneratorstate(given) == inspect.GEN_CREATED
    elif inspect.iscoroutine(given):
        assert inspect.getcoroutinestate(given) == inspect.CORO_CREATED
        given.close()


# ---------------------------------------------------------------------------
# Names


NAME_SETTINGS = [
    ("__name__", "renamed", None),
    ("__qualname__", "Other.renamed", None),
    ("__name__", type("Text", (str,), {})("subclass"), None),
    ("__name__", 5, "__name__ must be set to a string object"),
    ("__qualname__", None, "__qualname__ must be set to a string object"),
    ("__qualname__", b"bytes", "__qualname__ must be set to a string object"),
]


@pytest.mark.parametrize("name, value, error", NAME_SETTINGS)
def test_names_can_be_set_to_strings_only(recorder, name, value, error):
    coro = start(recorder, FakeResponse(URL, sample("frequency")))
    before = getattr(coro, name)
    if error is None:
        setattr(coro, name, value)
        assert getattr(coro, name) is value
    else:
        with pytest.raises(TypeError, match=f"^{re.escape(error)}$"):
            setattr(coro, name, value)
        assert getattr(coro, name) == before
    coro.close()


@pytest.mark.parametrize("name", ["__name__", "__qualname__"])
def test_names_cannot_be_deleted(recorder, name):
    coro = start(recorder, FakeResponse(URL, sample("frequency")))
    with pytest.raises(TypeError, match=f"^{name} must be set to a string object$"):
        delattr(coro, name)
    coro.close()


def test_renamed_coroutine_is_named_in_the_never_awaited_warning(recorder):
    coro = start(recorder, FakeResponse(URL, sample("frequency")))
    coro.__qualname__ = "Renamed.capture"
    with pytest.warns(RuntimeWarning, match="^coroutine 'Renamed.capture' was never awaited$"):
        del coro
        gc.collect()


def test_never_awaited_warning_renamed_by_the_warning_code_that_fails():
    # The warning's own code renames the coroutine and fails: the plain
    # warning that follows names it as renamed, as Python's does.
    script = """
        import gc, sys, warnings
        from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
        async def twin(response, *, section, url_keyword):
            pass
        seen = []
        def show(message):
            if not seen:
                message.source.__qualname__ = "".join(["renamed ", str(len(seen))])
                [str(i) * 40 for i in range(2000)]
                raise KeyError("shown nowhere")
            seen.append(str(message.message))
        warnings._showwarnmsg = show
        warnings.simplefilter("always")
        sys.unraisablehook = lambda report: seen.append(type(report.exc_value).__name__)
        for make in (SellerSpriteApiRecorder().capture_json_response, twin):
            coro = make(None, section="frequency", url_keyword="")
            coro.__qualname__ = "".join(["named ", str(id(coro))])
            del coro
            gc.collect()
            print(seen)
            seen.clear()
        """
    native, twin = run_python(script).stdout.splitlines()
    assert native == twin == "['KeyError', \"coroutine 'renamed 0' was never awaited\"]"


# ---------------------------------------------------------------------------
# Where it was created (asyncio debug mode)


async def _twin(self, response, *, section, url_keyword):
    return None


_twin.__qualname__ = QUALNAME


def _created_by(function, recorder, response):
    return function(recorder, response, section="frequency", url_keyword="frequency")


def _created_twice(recorder, depth):
    """The capture coroutine and an async def, each created at the same place."""
    previous = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(depth)
    try:
        return [_created_by(function, recorder, FakeResponse(URL, sample("frequency")))
                for function in (SellerSpriteApiRecorder.capture_json_response, _twin)]
    finally:
        sys.set_coroutine_origin_tracking_depth(previous)


@pytest.mark.parametrize("depth", [0, 1, 3, 1000])
def test_origin_lists_the_creating_frames_like_python(recorder, depth):
    native, twin = _created_twice(recorder, depth)
    assert native.cr_origin == twin.cr_origin
    if depth:
        assert native.cr_origin[0] == (__file__, _created_by.__code__.co_firstlineno + 1, "_created_by")
        assert len(native.cr_origin) == min(depth, len(twin.cr_origin))
    else:
        assert native.cr_origin is None
    native.close()
    twin.close()


@pytest.mark.parametrize("depth", [0, 2])
def test_never_awaited_warning_names_where_it_was_created(recorder, depth):
    coroutines = _created_twice(recorder, depth)
    messages = []
    while coroutines:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del coroutines[0]
            gc.collect()
        (warning,) = [w for w in caught if issubclass(w.category, RuntimeWarning)]
        assert warning.source is not None  # as Python warns: with the coroutine as its source
        messages.append(str(warning.message))
    native, twin = messages
    assert native == twin
    assert ("Coroutine created at (most recent call last)" in native) == bool(depth)
    if depth:
        assert f'line {_created_by.__code__.co_firstlineno + 1}, in _created_by' in native


ORIGIN_DEPTH_REPLACEMENTS = {
    "returning -1": lambda: -1,
    "returning 5": lambda: 5,
    "raising": lambda: _refuse(),
}


@pytest.mark.parametrize("depth", [0, 2])
@pytest.mark.parametrize("replacement", ORIGIN_DEPTH_REPLACEMENTS.values(),
                         ids=ORIGIN_DEPTH_REPLACEMENTS.keys())
def test_origin_depth_is_the_interpreter_setting(recorder, depth, replacement):
    # Python's coroutines read the setting itself, not through the sys module.
    sys.set_coroutine_origin_tracking_depth(depth)
    try:
        with _sys_function_replaced("get_coroutine_origin_tracking_depth", replacement):
            native, twin = [_created_by(function, recorder, FakeResponse(URL, sample("frequency")))
                            for function in (SellerSpriteApiRecorder.capture_json_response, _twin)]
    finally:
        sys.set_coroutine_origin_tracking_depth(0)
    assert native.cr_origin == twin.cr_origin
    assert (native.cr_origin is None) == (depth == 0)
    native.close()
    twin.close()


def _never_awaited_report(make, depth, qualname=None, action="always", getline=None):
    """What dropping a new coroutine made by `make` reports: the warnings
    issued and the exceptions reported as unraisable, as (type, text).
    `getline` stands for linecache.getline meanwhile."""
    previous = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(depth)
    try:
        coro = _created_by(make, SellerSpriteApiRecorder(), FakeResponse(URL, sample("frequency")))
    finally:
        sys.set_coroutine_origin_tracking_depth(previous)
    if qualname is not None:
        coro.__qualname__ = qualname
    unraisable = []
    previous_hook, previous_getline = sys.unraisablehook, linecache.getline
    sys.unraisablehook = lambda report: unraisable.append(_described(report.exc_value))
    linecache.getline = getline or previous_getline
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter(action)
            del coro
            gc.collect()
    finally:
        sys.unraisablehook, linecache.getline = previous_hook, previous_getline
    return [(w.category.__name__, str(w.message)) for w in caught], unraisable


def _failing_getline(*args):
    raise ValueError("no source lines")


NEVER_AWAITED_REPORTS = {
    # case: (origin depth, qualname, warnings action, linecache.getline)
    "a long name is given whole": (0, "Very" * 30 + ".capture", "always", None),
    "origin lines": (2, None, "always", None),
    "origin lines that cannot be made": (2, None, "always", _failing_getline),
    "warning turned into an error": (0, None, "error", None),
    "origin lines turned into an error": (2, None, "error", None),
}


@pytest.mark.parametrize("depth, qualname, action, getline", NEVER_AWAITED_REPORTS.values(),
                         ids=NEVER_AWAITED_REPORTS.keys())
def test_never_awaited_report_as_python_makes_it(depth, qualname, action, getline):
    native = _never_awaited_report(SellerSpriteApiRecorder.capture_json_response, depth, qualname,
                                   action, getline)
    assert native == _never_awaited_report(_twin, depth, qualname, action, getline)
    assert native != ([], [])


@pytest.mark.parametrize("depth", [0, 3])
def test_never_awaited_at_exit_warns_plainly(depth):
    # Alive until the interpreter shuts down, when nothing can be imported.
    script = f"""
        import sys
        sys.set_coroutine_origin_tracking_depth({depth})
        from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
        kept = SellerSpriteApiRecorder().capture_json_response(None, section="s", url_keyword="k")
        """
    twin = f"""
        import sys
        sys.set_coroutine_origin_tracking_depth({depth})
        import ravelo.seller_sprite.scraping.tapedeck
        async def capture_json_response(self, response, *, section, url_keyword):
            pass
        capture_json_response.__qualname__ = "{QUALNAME}"
        kept = capture_json_response(None, None, section="s", url_keyword="k")
        """
    native_report = run_python(script).stderr
    assert native_report == run_python(twin).stderr
    assert native_report.splitlines()[-1].endswith(f"RuntimeWarning: {NEVER_AWAITED}")


# ---------------------------------------------------------------------------
# Finished means released


RELEASING = {
    "throw before start": lambda coro: coro.throw(ValueError("early")),
    "close before start": lambda coro: coro.close(),
    "driven to its end": run_by_hand,
    "closed while suspended": lambda coro: (coro.send(None), coro.close()),
    "failed while suspended": lambda coro: (coro.send(None), coro.throw(KeyboardInterrupt)),
}


@pytest.mark.parametrize("finish", RELEASING.values(), ids=RELEASING.keys())
def test_arguments_are_released_once_finished(recorder, finish, no_runtime_warnings):
    response = FakeResponse(URL, sample("frequency"))
    section = "".join(["frequ", "ency"])  # an object of its own, seen only by the coroutine
    released = weakref.ref(response)
    coro = recorder.capture_json_response(response, section=section, url_keyword="frequency")
    keyword_count = sys.getrefcount(section)
    del response
    try:
        finish(coro)
    except BaseException:
        pass
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert released() is None
    if not recorder.responses:  # a stored record keeps its section name
        assert sys.getrefcount(section) < keyword_count


# ---------------------------------------------------------------------------
# The deprecated three-argument throw() warns once


HAND_ON_LAYERS = {
    "iterator": lambda step: step,
    "async def": through_async_def,
    "types.coroutine generator": through_generator,
}


@pytest.mark.parametrize("layer", HAND_ON_LAYERS.values(), ids=HAND_ON_LAYERS.keys())
def test_three_argument_throw_handed_on_warns_once(recorder, layer):
    step = Step(sample("frequency"), token="tick")
    coro = start(recorder, FakeResponse(URL, body=lambda: layer(step)))
    assert coro.send(None) == "tick"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(StopIteration):
            coro.throw(ValueError, "boom", None)
    assert [w.category for w in caught] == [DeprecationWarning]
    ((_, _, thrown),) = step.calls("throw")
    assert type(thrown) is ValueError and str(thrown) == "boom"


AWAITER_THROWS = {
    # An await expression hands on to the coroutine as to one of Python's own.
    "through an await": through_async_def,
    # The iterator that __await__ hands out warns itself, as Python's does.
    "through __await__()": lambda coro: coro.__await__(),
}


@pytest.mark.parametrize("awaiter", AWAITER_THROWS.values(), ids=AWAITER_THROWS.keys())
def test_three_argument_throw_through_an_awaiter_warns_once(recorder, awaiter):
    coro, step = suspended(recorder, started=False)
    outer = awaiter(coro)
    assert outer.send(None) == "tick"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(StopIteration):
            outer.throw(ValueError, "boom", None)
    assert [w.category for w in caught] == [DeprecationWarning]
    assert [type(entry[2]) for entry in step.calls("throw")] == [ValueError]


def _described(value):
    """`value` in terms that compare across two plays: exceptions by type and text."""
    if isinstance(value, BaseException):
        return (type(value).__name__, str(value))
    if isinstance(value, tuple):
        return tuple(_described(item) for item in value)
    return value


def _yielding_generator(seen):
    """A generator-based coroutine that yields once and notes what is thrown in."""
    @types.coroutine
    def body():
        try:
            yield "tick"
        except BaseException as exc:
            seen.append(("thrown", _described(exc)))
            raise
        return sample("frequency")
    return body()


THROWN_INTO = {
    "iterator": lambda step, seen: step,
    "async def awaiting": lambda step, seen: through_async_def(step),
    "types.coroutine generator delegating": lambda step, seen: through_generator(step),
    "types.coroutine generator yielding": lambda step, seen: _yielding_generator(seen),
}
DEPRECATED_THROWS = {
    "type, value": (ValueError, "boom"),
    "type, value, None": (ValueError, "boom", None),
    "type, instance": (LookupError, KeyError("key")),
    "type, tuple": (UnicodeError, ("a", 1)),
    "instance, value": (ValueError("boom"), "value"),
    "no traceback object": (ValueError, "boom", "no traceback"),
    "no exception": (5, None),
}


@pytest.mark.parametrize("args", DEPRECATED_THROWS.values(), ids=DEPRECATED_THROWS.keys())
@pytest.mark.parametrize("awaited", THROWN_INTO.values(), ids=THROWN_INTO.keys())
@pytest.mark.parametrize("action", ["always", "error"])
def test_deprecated_throw_handed_on_as_by_an_async_def(args, awaited, action):
    # The arguments reach the awaited object as given, there is one warning,
    # and a warning made an error leaves everything as it was.
    def play(make):
        seen = []
        step = Step(sample("frequency"), token="tick")
        inner = awaited(step, seen)
        recorder = SellerSpriteApiRecorder()
        coro = make(recorder, FakeResponse(URL, body=lambda: inner), section="frequency",
                    url_keyword="frequency")
        assert coro.send(None) == "tick"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter(action)
            try:
                result = ("gave", coro.throw(*args))
            except StopIteration as stop:
                result = ("returned", stop.value)
            except BaseException as exc:
                result = ("raised", _described(exc))
        seen.extend(("step", entry[0], _described(entry[1])) for entry in step.log
                    if entry[0] != "next")
        state = (inspect.getcoroutinestate(coro), inner.gi_suspended if inspect.isgenerator(inner)
                 else getattr(inner, "cr_suspended", None))
        coro.close()
        return (result, [(w.category.__name__, str(w.message)) for w in caught], seen, state,
                sorted(recorder.responses))

    assert play(SellerSpriteApiRecorder.capture_json_response) == play(twin_capture)


@pytest.mark.parametrize("args", DEPRECATED_THROWS.values(), ids=DEPRECATED_THROWS.keys())
@pytest.mark.parametrize("awaited", THROWN_INTO.values(), ids=THROWN_INTO.keys())
def test_deprecated_throw_handed_on_by_an_awaiter(args, awaited):
    # An async def awaiting the capture coroutine warns and hands the
    # arguments on; no second warning follows. An object that the awaited
    # generator or coroutine awaits in turn gets the exception they name
    # where Python hands on the arguments (see throw_into_generator).
    def play(make):
        seen = []
        step = Step(sample("frequency"), token="tick")
        inner = awaited(step, seen)
        coro = make(SellerSpriteApiRecorder(), FakeResponse(URL, body=lambda: inner),
                    section="frequency", url_keyword="frequency")
        outer = through_async_def(coro)
        assert outer.send(None) == "tick"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = ("gave", outer.throw(*args))
            except StopIteration as stop:
                result = ("returned", stop.value)
            except BaseException as exc:
                result = ("raised", _described(exc))
        thrown = [entry[2] for entry in step.calls("throw")]
        outer.close()
        return (result, [w.category.__name__ for w in caught], seen,
                [_described(exc) for exc in thrown])

    native = play(SellerSpriteApiRecorder.capture_json_response)
    twin = play(twin_capture)
    refused = isinstance(args[0], BaseException) or len(args) > 2 and args[2] is not None
    if awaited in (THROWN_INTO["async def awaiting"],
                   THROWN_INTO["types.coroutine generator delegating"]) and refused:
        # Arguments that the awaited generator would hand on unchecked are
        # refused at the await instead, which the body absorbs like the error
        # the twin's awaited object raises.
        assert native[:3] == twin[:3] and native[3] == [] and twin[3] != []
    else:
        assert native == twin


class _StopSayingOtherwise(StopIteration):
    @property
    def value(self):
        return {"data": "not the payload"}


class _StopWithClassValue(StopIteration):
    value = None


class _StopNotInitialised(StopIteration):
    def __init__(self, payload):
        self.payload = payload  # StopIteration.__init__ never runs: no value


STOP_ITERATIONS = {
    "StopIteration": StopIteration,
    "subclass with a value property": _StopSayingOtherwise,
    "subclass with a value class attribute": _StopWithClassValue,
}


def _stopped_by(make, stop, how):
    """What a capture made by `make` records when its awaited object ends with
    `stop(payload)`, raised from its `throw` or from its second resume."""
    payload = sample("frequency")
    step = Step(token="tick", on_throw=lambda exc: (_ for _ in ()).throw(stop(payload)))
    if how == "send":
        step.on_next = lambda: step._yielded and (_ for _ in ()).throw(stop(payload))
    recorder = SellerSpriteApiRecorder()
    coro = make(recorder, FakeResponse(URL, body=lambda: step), section="frequency",
                url_keyword="frequency")
    assert coro.send(None) == "tick"
    try:
        coro.throw(ValueError("stop")) if how == "throw" else coro.send(None)
    except StopIteration:
        pass
    return {section: record["payload"] for section, record in recorder.responses.items()}


@pytest.mark.parametrize("stop", STOP_ITERATIONS.values(), ids=STOP_ITERATIONS.keys())
@pytest.mark.parametrize("how", ["throw", "send"])
def test_await_returns_the_value_stop_iteration_was_made_with(stop, how):
    native = _stopped_by(SellerSpriteApiRecorder.capture_json_response, stop, how)
    assert native == _stopped_by(twin_capture, stop, how)
    assert native == {"frequency": sample("frequency")}


@pytest.mark.parametrize("how", ["throw", "send"])
def test_stop_iteration_never_initialised_returns_none(how):
    # Python's own coroutines crash on it; here the await gives None.
    assert _stopped_by(SellerSpriteApiRecorder.capture_json_response, _StopNotInitialised, how) == {}


# ---------------------------------------------------------------------------
# Weak references and code that runs while the coroutine is freed


def _coroutine_in(state, recorder):
    """A capture coroutine that is new, suspended in its await, closed or finished, with its `Step`."""
    coro, step = suspended(recorder, started=state != "new")
    if state == "closed":
        coro.close()
    elif state == "finished":
        run_by_hand(coro)
    return coro, step


def _seen_by_the_collector(object_id):
    return any(id(obj) == object_id for obj in gc.get_objects())


DEALLOC_CALLBACKS = {
    "weakref.ref callback collecting": lambda coro, seen: weakref.ref(
        coro, lambda ref: seen.append(gc.collect() >= 0)),
    "weakref.finalize allocating": lambda coro, seen: weakref.finalize(
        coro, lambda: seen.append(len([[] for _ in range(20000)]) > 0)),
    "weakref.ref callback listing objects": lambda coro, seen: weakref.ref(
        coro, lambda ref, dying=id(coro): seen.append(not _seen_by_the_collector(dying))),
}


@pytest.mark.parametrize("state", ["new", "suspended", "closed", "finished"])
@pytest.mark.parametrize("register", DEALLOC_CALLBACKS.values(), ids=DEALLOC_CALLBACKS.keys())
def test_weak_reference_callbacks_while_freed(recorder, state, register):
    # The callbacks run while the coroutine is freed; the collector must
    # neither see it nor free it a second time.
    coro, step = _coroutine_in(state, recorder)
    seen = []
    kept = register(coro, seen)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del coro
        gc.collect()
    assert seen == [True]
    never_awaited = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert never_awaited == ([NEVER_AWAITED] if state == "new" else [])
    assert step.calls("close") == ([("close",)] if state in ("suspended", "closed") else [])
    del kept


def test_weak_reference_made_while_closing_is_cleared(recorder):
    # The awaited object's close() runs while the dropped coroutine is
    # finalized, finds it and takes a weak reference to it.
    made = []

    class Finder(Step):
        def close(self):
            super().close()
            (holder,) = [obj for obj in gc.get_referrers(self) if type(obj) is coro_type]
            made.append(weakref.ref(holder, lambda ref: made.append("called")))

    step = Finder(sample("frequency"), token="tick")
    coro = start(recorder, FakeResponse(URL, body=lambda: step))
    coro_type = type(coro)
    assert coro.send(None) == "tick"
    del coro
    gc.collect()
    assert made[1:] == ["called"]
    assert made[0]() is None


# ---------------------------------------------------------------------------
# Deep chains: each capture's body awaits the next capture coroutine


_kept_responses = []


def _chain(make, recorder, levels, leaf):
    """The outermost of `levels` + 1 captures made by `make`: the `json()` of
    each response hands back the next capture coroutine through a builtin
    (functools.partial), so that no Python frame lies between two levels; the
    innermost response's `json()` is `leaf`.

    The responses are also kept in a flat list until the next chain is made:
    freed from the outermost, a chain of them would be freed recursively,
    which overflows a small thread stack in the interpreter itself."""
    _kept_responses.clear()
    response = FakeResponse(URL, body=leaf)
    for _ in range(levels):
        _kept_responses.append(response)
        response = FakeResponse(URL, body=functools.partial(
            make, recorder, response, section="frequency", url_keyword="frequency"))
    _kept_responses.append(response)
    return make(recorder, response, section="frequency", url_keyword="frequency")


def _in_thread(stack_size, function):
    """function() in a new thread whose stack holds `stack_size` bytes (None: the default)."""
    outcome = []
    previous = threading.stack_size(stack_size or 0)
    try:
        thread = threading.Thread(target=lambda: outcome.append(function()))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
    (result,) = outcome
    return result


def _ready_payload():
    async def ready():
        return sample("frequency")
    return ready()


DEEP_CHAINS = {
    "40,000 levels on the main thread": (40_000, None),
    "3,000 levels in a thread with a 512 KiB stack": (3_000, 512 * 1024),
}


@pytest.mark.parametrize("levels, stack_size", DEEP_CHAINS.values(), ids=DEEP_CHAINS.keys())
def test_chain_too_deep_ends_in_an_absorbed_recursion_error(levels, stack_size):
    # The twin's frames end at the recursion limit with RecursionError, which
    # the innermost body reached takes for an unreadable body; the native
    # chain ends the same way instead of overflowing the C stack.
    recorder = SellerSpriteApiRecorder()
    unraisable = []

    def run():
        coro = _chain(SellerSpriteApiRecorder.capture_json_response, recorder, levels, _ready_payload)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = run_by_hand(coro)
            del coro
            gc.collect()
        return result, [str(w.message) for w in caught]

    previous_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    try:
        assert _in_thread(stack_size, run) == (([], None), [])
    finally:
        sys.unraisablehook = previous_hook
    assert recorder.responses == {}
    assert unraisable == []


@contextlib.contextmanager
def _sys_function_replaced(name, replacement):
    """sys.<name> bound to `replacement` inside the block (pytest itself needs the real one outside)."""
    original = getattr(sys, name)
    setattr(sys, name, replacement)
    try:
        yield
    finally:
        setattr(sys, name, original)


def _refuse():
    raise RuntimeError("replaced")


@pytest.mark.parametrize("make", [SellerSpriteApiRecorder.capture_json_response, twin_capture],
                         ids=["native", "async def"])
@pytest.mark.parametrize("replaced", [False, True], ids=["", "sys.getrecursionlimit replaced"])
@pytest.mark.parametrize("levels, stored", [(60, True), (400, False)])
def test_chain_ends_at_the_recursion_limit(make, replaced, levels, stored):
    # The limit is the interpreter's, whatever sys.getrecursionlimit is bound to.
    recorder = SellerSpriteApiRecorder()
    coro = _chain(make, recorder, levels, _ready_payload)
    previous = sys.getrecursionlimit()
    sys.setrecursionlimit(len(inspect.stack()) + 120)
    try:
        with _sys_function_replaced("getrecursionlimit", _refuse if replaced else sys.getrecursionlimit):
            run_by_hand(coro)
    finally:
        sys.setrecursionlimit(previous)
    assert ("frequency" in recorder.responses) is stored


DEEP_SUSPENDED_ENDINGS = {
    # ending, what the innermost awaited object sees of it, whether a record is stored
    "close": (lambda coro: coro.close(), "close", False),
    "throw": (lambda coro: coro.throw(ValueError("stop")), "throw", False),
    "del": (lambda coro: None, "close", False),
    "send": (lambda coro: coro.send(None), "next", True),
}


@pytest.mark.parametrize("end, seen, stored", DEEP_SUSPENDED_ENDINGS.values(),
                         ids=DEEP_SUSPENDED_ENDINGS.keys())
def test_deep_suspended_chain_ends_in_a_small_stack(recorder, end, seen, stored):
    # 200 levels suspended in the innermost await, then closed, thrown into,
    # dropped or resumed: every level hands on to the next.
    steps = []

    def leaf():
        steps.append(Step(sample("frequency"), token="tick"))
        return steps[-1]

    def run():
        coro = _chain(SellerSpriteApiRecorder.capture_json_response, recorder, 200, leaf)
        assert coro.send(None) == "tick"
        try:
            end(coro)
        except StopIteration:
            pass
        del coro
        gc.collect()
        return [entry[0] for entry in steps[0].log]

    assert _in_thread(512 * 1024, run) == ["next", seen]
    assert ("frequency" in recorder.responses) is stored


# A chain of captures driven by hand in a thread with a small stack; prints
# whether it finished and stored anything, or the exception that left it.
_SMALL_STACK_CHAIN = """
    import sys, threading
    from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
    sys.path.insert(0, {tests!r})
    from recorder_support import twin_capture

    make = SellerSpriteApiRecorder.capture_json_response if {native} else twin_capture
    url = "https://www.sellersprite.com/v2/api/frequency/list"
    payload = {{"data": [{{"keyword": "k", "frequency": 1}}]}}

    class Chain:
        url, status = url, 200

        def __init__(self, levels):
            self.levels = levels

        def json(self):
            if self.levels:
                return make(recorder, Chain(self.levels - 1), section="frequency",
                            url_keyword="frequency")
            async def ready():
                return payload
            return ready()

    def run():
        coro = make(recorder, Chain({levels}), section="frequency", url_keyword="frequency")
        try:
            coro.send(None)
        except StopIteration:
            print("finished", bool(recorder.responses))
        except BaseException as error:
            print("raised", type(error).__name__)

    # The recorder examines the standard library at its first capture in a
    # process; that is done here, on the main thread.
    recorder = SellerSpriteApiRecorder()
    run()
    recorder = SellerSpriteApiRecorder()
    threading.stack_size({stack_kib} * 1024)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    """


@pytest.mark.parametrize("levels", [20, 900])
@pytest.mark.parametrize("stack_kib", [32, 64, 128, 256])
def test_chain_in_a_thread_with_a_small_stack_never_overflows_it(stack_kib, levels):
    # Wherever the async def twin's chain survives, the native chain does too:
    # it runs to its end, or stops with a RecursionError that the innermost
    # body reached absorbs, so that nothing is stored. Each native level takes
    # C stack (a few hundred bytes, more under the sanitizers) and a chain may
    # take half of what the thread had left, so only a deep chain, or a short
    # one in the smallest stack, may stop earlier than the twin's.
    same_end = levels == 20 and stack_kib >= 64
    def play(native):
        script = _SMALL_STACK_CHAIN.format(tests=str(pathlib.Path(__file__).parent), native=native,
                                           levels=levels, stack_kib=stack_kib)
        return run_python(script, check=False)

    twin = play(False)
    if twin.returncode != 0:
        pytest.skip(f"the twin itself does not survive a {stack_kib} KiB stack in this build")
    native = play(True)
    assert native.returncode == 0, native.stderr[-3000:]
    on_main_thread, in_thread = native.stdout.splitlines()
    assert on_main_thread == twin.stdout.splitlines()[0]
    assert in_thread in ((twin.stdout.splitlines()[1],) if same_end else
                         (twin.stdout.splitlines()[1], "finished False"))
