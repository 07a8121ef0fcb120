"""A native coroutine body awaiting Python awaitables: suspension, errors, throw, close."""

import asyncio
import gc

import pytest
from vorn_core.schema import Component

from vorn_pipeline.steps.component_step import ComponentStep


class Interrupt(BaseException):
    """Outside the Exception family, so no step wraps it."""


class Gate(Component):
    """A component whose run waits on a future the test controls, and records how it ended."""

    def __init__(self):
        self.future = None
        self.ended = None

    async def _run(self, query):
        self.future = asyncio.get_running_loop().create_future() if self.future is None else self.future
        try:
            value = await self.future
        except ValueError:
            self.ended = "handled"
            return "recovered"
        except GeneratorExit:
            self.ended = "closed"
            raise
        except BaseException as error:
            self.ended = error
            raise
        self.ended = "returned"
        return value


STATE, CONFIG = {"user_query": "q"}, {"configurable": {}}


def gate_step():
    gate = Gate()
    return ComponentStep("gate", gate, {"query": "user_query"}, "answer"), gate


class YieldingFuture:
    """An awaitable outside asyncio: yields itself once, then returns its value."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield self
        return self.value


def started(step, gate, future):
    """A coroutine of the step, driven by hand until it waits on `future`."""
    gate.future = future
    coroutine = step.execute(STATE, CONFIG)
    assert coroutine.send(None) is future
    assert coroutine.cr_await is not None
    return coroutine


def test_suspends_on_a_yielding_awaitable_and_resumes_with_its_result():
    step, gate = gate_step()
    future = YieldingFuture("done")
    coroutine = started(step, gate, future)
    with pytest.raises(StopIteration) as finished:
        coroutine.send(None)
    assert finished.value.value == {"answer": "done"}
    assert gate.ended == "returned" and coroutine.cr_await is None


def test_under_asyncio_a_future_completed_later_resumes_the_body():
    async def scenario():
        step, gate = gate_step()
        task = asyncio.create_task(step.execute(STATE, CONFIG))
        await asyncio.sleep(0)
        gate.future.set_result(["a", "b"])
        return await task

    assert asyncio.run(scenario()) == {"answer": ["a", "b"]}


def test_an_error_outside_the_exception_family_arrives_as_the_same_object():
    interrupt = Interrupt("stop")

    async def scenario():
        step, gate = gate_step()
        task = asyncio.create_task(step.execute(STATE, CONFIG))
        await asyncio.sleep(0)
        gate.future.set_exception(interrupt)
        await task

    with pytest.raises(Interrupt) as raised:
        asyncio.run(scenario())
    assert raised.value is interrupt


def test_cancellation_while_suspended_reaches_the_awaited_code_and_passes_through():
    async def scenario():
        step, gate = gate_step()
        task = asyncio.create_task(step.execute(STATE, CONFIG))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return gate

    gate = asyncio.run(scenario())
    assert isinstance(gate.ended, asyncio.CancelledError)


def test_thrown_error_the_awaited_code_handles_lets_the_body_go_on():
    step, gate = gate_step()
    coroutine = started(step, gate, YieldingFuture(None))
    with pytest.raises(StopIteration) as finished:
        coroutine.throw(ValueError("retry"))
    assert finished.value.value == {"answer": "recovered"} and gate.ended == "handled"


def test_thrown_error_the_awaited_code_lets_out_reaches_the_caller_wrapped():
    step, gate = gate_step()
    coroutine = started(step, gate, YieldingFuture(None))
    error = KeyError("thrown")
    with pytest.raises(RuntimeError, match="^Error executing component gate$") as raised:
        coroutine.throw(error)
    assert raised.value.__cause__ is error


def test_close_while_suspended_closes_the_awaited_code():
    step, gate = gate_step()
    coroutine = started(step, gate, YieldingFuture(None))
    awaited = coroutine.cr_await  # held here, so only a close handed on can close it
    assert coroutine.close() is None
    assert gate.ended == "closed" and awaited.cr_frame is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)
    assert coroutine.close() is None


def test_dropped_while_suspended_is_closed_without_a_warning(recwarn):
    step, gate = gate_step()
    coroutine = started(step, gate, YieldingFuture(None))
    del coroutine
    gc.collect()
    assert gate.ended == "closed"
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


def test_awaiting_something_that_is_not_awaitable_fails_inside_the_body():
    class NotAwaitable(Component):
        def run(self, **kwargs):
            return 42

    step = ComponentStep("plain", NotAwaitable(), {})
    with pytest.raises(RuntimeError) as raised:
        asyncio.run(step.execute({}, CONFIG))
    assert isinstance(raised.value.__cause__, TypeError)
    assert "can't be used in 'await' expression" in str(raised.value.__cause__)
