"""The coroutine object returned by `capture_json_response`.

Driven by an asyncio event loop and by hand (`send`, `throw`, `close`), with its
introspection attributes, its error texts and the warning for a coroutine that
was never awaited.
"""

from __future__ import annotations

import asyncio
import collections.abc
import gc
import inspect
import re
import types
import warnings

import pytest

from ravelo.seller_sprite.scraping.tapedeck import SellerSpriteApiRecorder
from recorder_support import SERVICE, FakeResponse, Step, WatchedResponse, run_by_hand, sample

URL = f"{SERVICE}/v2/api/frequency/list"
QUALNAME = "SellerSpriteApiRecorder.capture_json_response"
NEVER_AWAITED = f"coroutine '{QUALNAME}' was never awaited"


@pytest.fixture
def recorder() -> SellerSpriteApiRecorder:
    return SellerSpriteApiRecorder()


def start(recorder, response, section="frequency", url_keyword="frequency"):
    return recorder.capture_json_response(response, section=section, url_keyword=url_keyword)


def suspended(recorder, payload=None, **step_options):
    """A coroutine suspended in the await of its body, with the awaited `Step`."""
    step = Step(sample("frequency") if payload is None else payload, token="tick", **step_options)
    response = FakeResponse(URL, body=lambda: step)
    coro = start(recorder, response)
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
