"""The coroutine protocol of native step coroutines, held against the same code written with
`async def`: calls back into a running coroutine, StopIteration out of a body, throw's
arguments, the cycle collector's view of a suspended coroutine, reference counts on every way
a coroutine ends, and the chaining of wrapped errors."""

import asyncio
import gc
import sys
import threading
import weakref
from concurrent.futures import ThreadPoolExecutor
from typing import Any, TypedDict

import pytest
from support import context_chain
from vorn_core.event.event_emitter import EventEmitter
from vorn_core.schema import Component

from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps import ComponentStep, StateOperatorStep
from vorn_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from vorn_pipeline.steps.guard_step import GuardStep
from vorn_pipeline.steps.log_step import LogStep
from vorn_pipeline.steps.map_reduce_step import MapReduceStep
from vorn_pipeline.steps.parallel_step import ParallelStep
from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.steps.subgraph_step import SubgraphStep

CONFIG = {"configurable": {}}


class Awaited:
    """An awaitable outside asyncio: yields itself once, then returns its value."""

    def __init__(self, value=None):
        self.value = value

    def __await__(self):
        yield self
        return self.value


class Echo(Component):
    """Returns what it awaits; a ValueError thrown in while it waits is handled, and its first
    argument returned instead."""

    def __init__(self, awaited):
        self.awaited = awaited

    async def _run(self, query):
        awaited, self.awaited = self.awaited, None  # from here on, this frame alone holds it
        try:
            return await awaited
        except ValueError as error:
            return error.args[0]


def echo_step(awaited):
    return ComponentStep("echo", Echo(awaited), {"query": "q"}, "answer")


async def echo_twin(component, state, config):
    """ComponentStep.execute for an Echo, written in Python."""
    try:
        result = await component._run(query=state["q"])
    except Exception as error:
        raise RuntimeError("Error executing component echo") from error
    return {"answer": result}


def native_echo(awaited, state):
    return echo_step(awaited).execute(state, CONFIG)


def twin_echo(awaited, state):
    return echo_twin(Echo(awaited), state, CONFIG)


BOTH = pytest.mark.parametrize("make", [native_echo, twin_echo], ids=["native", "async def"])


def suspended(make, value=None):
    """A coroutine of `make`, driven by hand until it waits on an Awaited of `value`."""
    awaited = Awaited(value)
    coroutine = make(awaited, {"q": "query"})
    assert coroutine.send(None) is awaited
    return coroutine, awaited


def outcome(call):
    """What a call of the protocol ends with: its result, or the error's type and text."""
    try:
        return "returned", call()
    except StopIteration as stop:
        return "stopped", stop.value
    except BaseException as error:  # noqa: BLE001 - every ending is compared
        return type(error), str(error)


# --- calls back into a coroutine that is handing a call on --------------------------------------


CALLS_BACK = {
    "send": lambda coroutine: coroutine.send(None),
    "throw": lambda coroutine: coroutine.throw(ValueError("again")),
    "close": lambda coroutine: coroutine.close(),
}


class CallsBack(Component):
    """While its outer coroutine hands a send on to it, calls the outer coroutine again."""

    def __init__(self, holder, call_back):
        self.holder, self.call_back = holder, call_back

    async def _run(self, query):
        await asyncio.sleep(0)
        outer = self.holder["coroutine"]
        self.holder["seen"] = (outer.cr_running, outcome(lambda: self.call_back(outer)))
        return query


async def calls_back_twin(component, state, config):
    return {"answer": await component._run(query=state["q"])}


@pytest.mark.parametrize("call_back", CALLS_BACK.values(), ids=CALLS_BACK)
def test_a_call_back_into_the_coroutine_fails_as_the_hosts_does_and_the_run_goes_on(call_back):
    def run(make):
        holder = {}

        async def main():
            holder["coroutine"] = coroutine = make(CallsBack(holder, call_back), {"q": 1}, CONFIG)
            return await coroutine

        return asyncio.run(main()), holder["seen"]

    native = run(lambda component, state, config:
                 ComponentStep("c", component, {"query": "q"}, "answer").execute(state, config))
    assert native == run(calls_back_twin)
    assert native == ({"answer": 1}, (True, (ValueError, "coroutine already executing")))


# --- StopIteration out of a body ----------------------------------------------------------------


class StopsInValidation(StateOperatorStep):
    def _validate_mapped_inputs(self, state, config):
        raise StopIteration("out of the body")


async def stops_twin(state, config):
    raise StopIteration("out of the body")


def stopping(make):
    return make({"q": 1}, CONFIG)


STOPPING = pytest.mark.parametrize("make", [
    StopsInValidation("s", ["q"], "o", lambda inputs: inputs["q"]).execute, stops_twin,
], ids=["native", "async def"])


@STOPPING
def test_stop_iteration_out_of_a_body_becomes_runtime_error_chained_to_it(make):
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as raised:
        stopping(make).send(None)
    error = raised.value
    assert isinstance(error.__cause__, StopIteration) and error.__cause__.args == ("out of the body",)
    assert error.__context__ is error.__cause__ and error.__suppress_context__


@STOPPING
def test_stop_iteration_out_of_a_body_fails_the_task(make):
    async def main():
        return await asyncio.wait_for(asyncio.ensure_future(stopping(make)), timeout=5)

    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$"):
        asyncio.run(main())


async def returns_twin(state, config):
    return {"o": 1}


def state_of(coroutine):
    return coroutine.cr_running, coroutine.cr_suspended, coroutine.cr_frame, coroutine.cr_await


def thrown_before_the_first_step(make, arguments):
    """The error of a throw into a coroutine of `make` that has not started, and what the
    coroutine shows and does afterwards."""
    coroutine = make({}, CONFIG)
    with pytest.raises(BaseException) as raised:
        coroutine.throw(*arguments)
    error = raised.value
    chain = (type(error.__cause__), error.__context__ is error.__cause__, error.__suppress_context__)
    return error, (type(error), str(error), chain, state_of(coroutine), outcome(lambda: coroutine.send(None)),
                   outcome(coroutine.close))


# (throw's arguments, the type of the error that leaves the coroutine)
THROWN_BEFORE_THE_FIRST_STEP = {
    "StopIteration class": ((StopIteration,), RuntimeError),
    "StopIteration with a value": ((StopIteration("returned?"),), RuntimeError),
    "StopIteration type and value": ((StopIteration, StopIteration("returned?")), RuntimeError),
    "ValueError": ((ValueError("thrown"),), ValueError),
    "GeneratorExit": ((GeneratorExit(),), GeneratorExit),
}


@pytest.mark.parametrize("arguments, leaving", THROWN_BEFORE_THE_FIRST_STEP.values(), ids=THROWN_BEFORE_THE_FIRST_STEP)
def test_throw_before_the_first_step_ends_the_coroutine_as_the_hosts_does(arguments, leaving):
    native_error, native = thrown_before_the_first_step(
        StateOperatorStep("s", [], "o", lambda inputs: 1).execute, arguments)
    twin_error, twin = thrown_before_the_first_step(returns_twin, arguments)
    assert native == twin
    assert type(native_error) is leaving
    if leaving is RuntimeError:
        assert str(native_error) == "coroutine raised StopIteration"
        thrown = arguments[-1]
        if isinstance(thrown, StopIteration):
            assert native_error.__cause__ is thrown and twin_error.__cause__ is thrown
    assert native[3:] == ((False, False, None, None), (RuntimeError, "cannot reuse already awaited coroutine"),
                          ("returned", None))


# --- throw's arguments --------------------------------------------------------------------------


def a_traceback():
    try:
        raise ValueError("with a traceback")
    except ValueError as error:
        return error.__traceback__


def test_throw_with_a_third_argument_that_is_no_traceback_before_the_first_step_raises_type_error():
    for make in (native_echo, twin_echo):
        coroutine = make(Awaited("value"), {"q": "query"})
        with pytest.raises(TypeError, match=r"^throw\(\) third argument must be a traceback object$"):
            coroutine.throw(ValueError, ValueError("x"), "not a traceback")
        # Nothing was thrown in, and no error is left behind: the coroutine runs as before.
        assert isinstance(coroutine.send(None), Awaited)
        assert outcome(lambda: coroutine.send(None)) == ("stopped", {"answer": "value"})


def test_throw_with_a_third_argument_that_is_no_traceback_while_suspended_fails_where_the_host_does():
    # The host hands the arguments on to the awaited code as they are; its innermost generator
    # rejects them, and the TypeError comes out of the awaited code like any error of its own.
    endings = []
    for make in (native_echo, twin_echo):
        coroutine, _ = suspended(make, "value")
        with pytest.raises(RuntimeError, match="^Error executing component echo$") as raised:
            coroutine.throw(ValueError, ValueError("x"), "not a traceback")
        endings.append((type(raised.value.__cause__), str(raised.value.__cause__)))
        assert outcome(lambda: coroutine.send(None)) == (RuntimeError, "cannot reuse already awaited coroutine")
    assert endings[0] == endings[1] == (TypeError, "throw() third argument must be a traceback object")


@BOTH
def test_throw_with_type_value_and_traceback_raises_that_value_with_that_traceback(make):
    coroutine, _ = suspended(make)
    traceback, error = a_traceback(), KeyError("thrown")
    with pytest.raises(RuntimeError) as raised:
        coroutine.throw(KeyError, error, traceback)
    assert raised.value.__cause__ is error
    frames = []
    tb = error.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert "a_traceback" in frames


# --- what an __await__ may return, and a close the body ignores ---------------------------------


class AwaitsCoroutine:
    """An awaitable whose __await__ hands back a coroutine, which `await` refuses."""

    def __init__(self, coroutine):
        self.coroutine = coroutine

    def __await__(self):
        return self.coroutine


class Hands(Component):
    """A component whose run hands back the object it holds, for the step to await."""

    def __init__(self, held):
        self.held = held

    def run(self, **kwargs):
        return self.held


async def awaiting_run_twin(component, state, config):
    """ComponentStep.execute for a component without inputs, written in Python."""
    try:
        result = await component.run()
    except Exception as error:
        raise RuntimeError("Error executing component hands") from error
    return result


def hands_native(held):
    return ComponentStep("hands", Hands(held), {}).execute({}, CONFIG)


def hands_twin(held):
    return awaiting_run_twin(Hands(held), {}, CONFIG)


async def nothing():
    return None


def refused_ending(execute, refused):
    with pytest.raises(RuntimeError, match="^Error executing component hands$") as raised:
        asyncio.run(execute(AwaitsCoroutine(refused)))
    refused.close()  # never started: closed here, so that it does not warn
    return type(raised.value.__cause__), str(raised.value.__cause__)


# A native coroutine stands where a Python implementation has an `async def` one; to the host's
# own await it is a foreign iterator, so the twin is given an `async def` coroutine in both cases.
REFUSED = {
    "async def coroutine": nothing,
    "native coroutine": lambda: ParallelStep("unused", []).execute({}, CONFIG),
}


@pytest.mark.parametrize("make_refused", REFUSED.values(), ids=REFUSED)
def test_awaiting_an_awaitable_whose_await_returns_a_coroutine_fails_as_the_hosts_await_does(make_refused):
    native = refused_ending(hands_native, make_refused())
    assert native == refused_ending(hands_twin, nothing()) == (TypeError, "__await__() returned a coroutine")


async def await_again_when_closed_twin(first, second):
    """The runtime probe's await_again_when_closed, written in Python."""
    try:
        await first
    except GeneratorExit:
        pass
    return await second


def test_close_of_a_body_that_awaits_again_after_catching_it_raises_as_the_hosts_close_does():
    probe = pytest.importorskip("vorn_runtime_probe", reason="the runtime test module is built with CMake only")
    endings = []
    for make in (probe.await_again_when_closed, await_again_when_closed_twin):
        first, second = Awaited(), Awaited("second")
        coroutine = make(first, second)
        assert coroutine.send(None) is first
        closing = outcome(coroutine.close)
        # The close ended where the body awaits again: the run goes on from there.
        endings.append((closing, coroutine.cr_await is not None, outcome(lambda: coroutine.send(None))))
    assert endings[0] == endings[1]
    assert endings[0] == ((RuntimeError, "coroutine ignored GeneratorExit"), True, ("stopped", "second"))


async def handles_across_await_twin(failing, awaited, report):
    """The runtime probe's handles_across_await, written in Python."""
    try:
        failing()
    except Exception:
        await awaited
        report()
        raise LookupError("raised while handling")


class YieldsOnce:
    """An awaitable whose iterator has no throw: what is thrown in is raised in the body itself."""

    def __await__(self):
        return iter([self])


# How the coroutine goes on from its wait: (what is done to it, the awaitable it waits on)
RESUMPTIONS = {
    "sent to": (lambda coroutine: coroutine.send(None), Awaited),
    "thrown into what it awaits": (lambda coroutine: coroutine.throw(OSError("thrown")), Awaited),
    "thrown into its body": (lambda coroutine: coroutine.throw(OSError("thrown")), YieldsOnce),
}


@pytest.mark.parametrize("resume, make_awaited", RESUMPTIONS.values(), ids=RESUMPTIONS)
def test_an_error_handled_across_a_wait_stays_with_the_coroutine_as_in_the_hosts(resume, make_awaited):
    probe = pytest.importorskip("vorn_runtime_probe", reason="the runtime test module is built with CMake only")

    def run(make):
        error = ValueError("handled in the body")
        seen = []
        awaited = make_awaited()
        coroutine = make(lambda: fail(error), awaited, lambda: seen.append(sys.exception()))
        outer = KeyError("handled by the driver")
        try:
            raise outer
        except KeyError:
            assert coroutine.send(None) is awaited
            # While the coroutine waits, its driver sees its own handled exception, not the body's.
            driver_saw = sys.exception()
        with pytest.raises(BaseException) as raised:
            resume(coroutine)
        ended = raised.value
        return (driver_saw is outer, sys.exception(), [handled is error for handled in seen],
                context_chain(ended), ended.__context__ is error)

    native = run(probe.handles_across_await)
    assert native == run(handles_across_await_twin)
    assert native[0] and native[-1]


# --- the cycle collector and a suspended coroutine ----------------------------------------------


@BOTH
def test_suspended_coroutine_in_a_cycle_through_what_it_awaits_is_collected(make):
    coroutine, awaited = suspended(make)
    awaited.value = coroutine  # closes the cycle through the awaited iterator
    alive = weakref.ref(coroutine)
    del coroutine, awaited
    gc.collect()
    assert alive() is None


class Stuck(Component):
    async def _run(self, **inputs):
        await asyncio.get_running_loop().create_future()


class StuckMessenger:
    is_template = True
    variable_keys = ["q"]

    async def run(self, **kwargs):
        await asyncio.get_running_loop().create_future()


class StuckPipeline:
    async def invoke(self, state, config=None):
        await asyncio.get_running_loop().create_future()


def stuck_log_step():
    step = LogStep("log", "{q}")
    step.messenger = StuckMessenger()
    return step


async def stuck_function(inputs):
    await asyncio.get_running_loop().create_future()


def stuck_component_step(name="c"):
    return ComponentStep(name, Stuck(), {"q": "q"}, "out")


def stuck_router(condition):
    return ConditionalStep("route", {DEFAULT_BRANCH: stuck_component_step()}, condition, {"q": "q"})


class ReportsHolder(BasePipelineStep):
    """An update that reaches back to the task, kept by its branch while a later step waits."""

    async def execute(self, state, config):
        return {"seen": config["configurable"]["holder"]}


class QueryState(TypedDict, total=False):
    q: Any
    out: Any


# Each starts a run that stays suspended, with the state and the configuration reaching back
# to the task that runs it: an object the frame keeps across the suspension would keep the
# cycle alive.
STUCK_RUNS = {
    "ComponentStep": lambda state, configurable:
        ComponentStep("c", Stuck(), {"q": "q"}, "out").execute(state, {"configurable": configurable}),
    "LogStep": lambda state, configurable:
        stuck_log_step().execute(state, {"configurable": {"event_emitter": EventEmitter(), **configurable}}),
    "SubgraphStep": lambda state, configurable:
        SubgraphStep("sub", StuckPipeline(), {"q": "q"}, {"out": "out"}).execute(
            state, {"configurable": configurable}),
    "Pipeline.invoke": lambda state, configurable:
        Pipeline([ComponentStep("c", Stuck(), {"q": "q"}, "out")], state_type=QueryState).invoke(
            state, configurable),
    "ConditionalStep, component condition": lambda state, configurable:
        stuck_router(Stuck()).execute(state, {"configurable": configurable}),
    "ConditionalStep, coroutine function condition": lambda state, configurable:
        stuck_router(stuck_function).execute(state, {"configurable": configurable}),
    "GuardStep": lambda state, configurable:
        GuardStep("guard", stuck_function, stuck_component_step(), input_state_map={"q": "q"}).execute(
            state, {"configurable": configurable}),
    "MapReduceStep": lambda state, configurable:
        MapReduceStep("map", {"q": "q"}, "out", stuck_function).execute(state, {"configurable": configurable}),
    # The branches share a deep copy of the state, which a task cannot be copied into: the
    # configuration alone reaches back.
    "ParallelStep, squashed": lambda state, configurable:
        ParallelStep("fan", [stuck_component_step("a"), stuck_component_step("b")]).execute(
            {"q": "query"}, {"configurable": configurable}),
    "ParallelStep, sequential branch": lambda state, configurable:
        ParallelStep("fan", [])._run_sequential_steps(
            [ReportsHolder("report"), stuck_component_step()], {"q": "query"}, {"configurable": configurable}),
    "async def": lambda state, configurable: echo_twin(Stuck(), state, {"configurable": configurable}),
}


def left_on_a_closed_loop(start, loop):
    """A weak reference to the task of `start`'s run, suspended on `loop` and left there when
    the loop closed, with the state and the configuration reaching back to the task."""
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending"
    holder = []
    task = loop.create_task(start({"q": holder}, {"holder": holder}))
    holder.append(task)
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    return weakref.ref(task)


# Closed off their loop, LangGraph's own coroutines report that there is no running loop.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
@pytest.mark.parametrize("start", STUCK_RUNS.values(), ids=STUCK_RUNS)
def test_task_of_a_suspended_run_left_on_a_closed_loop_is_collected(start):
    alive = left_on_a_closed_loop(start, asyncio.new_event_loop())
    gc.collect()
    assert alive() is None


class BlockedWorker:
    """A loop whose one worker thread runs a condition that blocks until `finish`, which lets
    the thread end and so let go of the condition's arguments."""

    def __init__(self):
        self.released = threading.Event()
        self.executor = ThreadPoolExecutor(1)
        self.loop = asyncio.new_event_loop()
        self.loop.set_default_executor(self.executor)

    def condition(self, inputs):
        self.released.wait()
        return DEFAULT_BRANCH

    def finish(self):
        self.released.set()
        self.executor.shutdown(wait=True)


class ThreadTwin:
    """A route chosen by one plain condition run in a worker thread, written in Python."""

    def __init__(self, condition):
        self.condition = condition

    async def execute(self, state, config):
        return await asyncio.to_thread(self.condition, {**state, **config["configurable"]})


@pytest.fixture
def blocked_worker():
    worker = BlockedWorker()
    yield worker
    worker.finish()


@pytest.mark.parametrize("make", [
    lambda condition: stuck_router(condition),
    lambda condition: GuardStep("guard", condition, stuck_component_step(), input_state_map={"q": "q"}),
    ThreadTwin,
], ids=["ConditionalStep", "GuardStep", "async def"])
def test_task_waiting_on_a_worker_thread_condition_left_on_a_closed_loop_is_collected(make, blocked_worker):
    step = make(blocked_worker.condition)
    alive = left_on_a_closed_loop(
        lambda state, configurable: step.execute(state, {"configurable": configurable}), blocked_worker.loop)
    blocked_worker.finish()  # the closed loop cannot take the result: the executor logs that
    gc.collect()
    assert alive() is None


# --- reference counts on every way a suspended coroutine ends -----------------------------------


def _ignoring(error_type, call):
    try:
        call()
    except error_type:
        pass


# Each ends a coroutine that waits on an Awaited of `result`; a ValueError thrown in hands its
# argument back as the result.
ENDINGS = {
    "sent to the end": lambda coroutine, result: _ignoring(StopIteration, lambda: coroutine.send(None)),
    "throw handled by the awaited code": lambda coroutine, result:
        _ignoring(StopIteration, lambda: coroutine.throw(ValueError(result))),
    "throw let out, wrapped": lambda coroutine, result:
        _ignoring(RuntimeError, lambda: coroutine.throw(KeyError(result))),
    "throw with type, value and traceback": lambda coroutine, result:
        _ignoring(StopIteration, lambda: coroutine.throw(ValueError, ValueError(result), None)),
    "throw of GeneratorExit": lambda coroutine, result:
        _ignoring(GeneratorExit, lambda: coroutine.throw(GeneratorExit(result))),
    "closed": lambda coroutine, result: coroutine.close(),
    "dropped": lambda coroutine, result: None,
}


@BOTH
@pytest.mark.parametrize("end", ENDINGS.values(), ids=ENDINGS)
def test_ending_a_suspended_coroutine_keeps_every_reference_count(make, end):
    result = object()
    awaited, state = Awaited(result), {"q": "query"}
    # Every coroutine of the awaited code holds its code object: one left alive shows there.
    watched = (result, awaited, state, Component.run.__code__, Echo._run.__code__)

    def once():
        coroutine = make(awaited, state)
        coroutine.send(None)
        end(coroutine, result)

    def counts():
        gc.collect()
        return [sys.getrefcount(value) for value in watched]

    once()
    before = counts()
    for _ in range(200):
        once()
    assert counts() == before


@BOTH
def test_results_handed_to_a_task_keep_their_reference_counts(make):
    result = object()

    async def main(state):
        for _ in range(200):
            future = asyncio.get_running_loop().create_future()
            future.set_result(result)
            await asyncio.ensure_future(make(future, state))

    state = {"q": "query"}
    asyncio.run(main(state))
    before = [sys.getrefcount(result), sys.getrefcount(state)]
    asyncio.run(main(state))
    assert [sys.getrefcount(result), sys.getrefcount(state)] == before


# --- chaining of wrapped errors -----------------------------------------------------------------


class Failing(Component):
    def __init__(self, error):
        self.error = error

    async def _run(self, q):
        raise self.error


class FailingMessenger:
    is_template = False
    variable_keys = []

    def __init__(self, error):
        self.error = error

    async def run(self, **kwargs):
        raise self.error


class FailingPipeline:
    def __init__(self, error):
        self.error = error

    async def invoke(self, state, config=None):
        raise self.error


def fail(error):
    raise error


async def wrapping_twin(error, name="twin"):
    try:
        raise error
    except Exception as caught:
        raise RuntimeError(f"Error in {name}") from caught


def failing_log_step(error, name="log"):
    step = LogStep(name, "m")
    step.messenger = FailingMessenger(error)
    return step


EMITTING = {"configurable": {"event_emitter": EventEmitter()}}

# Each fails with `error`; a step is named `name`.
FAILING_RUNS = {
    "ComponentStep": lambda error, name="c":
        ComponentStep(name, Failing(error), {"q": "q"}).execute({"q": 1}, CONFIG),
    "StateOperatorStep": lambda error, name="s":
        StateOperatorStep(name, ["q"], "o", lambda inputs: fail(error)).execute({"q": 1}, CONFIG),
    "LogStep": lambda error, name="log": failing_log_step(error, name).execute({}, EMITTING),
    "SubgraphStep": lambda error, name="sub":
        SubgraphStep(name, FailingPipeline(error), {"q": "q"}, {}).execute({"q": 1}, CONFIG),
    "Pipeline.invoke": lambda error:
        Pipeline([ComponentStep("c", Failing(error), {"q": "q"})], state_type=QueryState).invoke({"q": 1}),
    "async def": wrapping_twin,
}


@pytest.mark.parametrize("start", FAILING_RUNS.values(), ids=FAILING_RUNS)
def test_wrapped_error_is_chained_as_raise_from_chains_it(start):
    error = KeyError("cause")
    with pytest.raises(RuntimeError) as raised:
        asyncio.run(start(error))
    wrapped = raised.value
    while wrapped.__cause__ is not error:  # Pipeline.invoke wraps the step's wrapper again
        assert isinstance(wrapped.__cause__, RuntimeError)
        assert wrapped.__context__ is wrapped.__cause__ and wrapped.__suppress_context__
        wrapped = wrapped.__cause__
    assert wrapped.__context__ is error and wrapped.__suppress_context__


class NameWithoutText:
    """A step name that has no text form, so that making a step's error message fails."""

    def __format__(self, spec):
        raise LookupError("no text for this name")


STEP_FAILURES = {kind: start for kind, start in FAILING_RUNS.items() if kind != "Pipeline.invoke"}


@pytest.mark.parametrize("error_type", [KeyError, asyncio.CancelledError])
@pytest.mark.parametrize("start", STEP_FAILURES.values(), ids=STEP_FAILURES)
def test_step_error_message_is_made_while_the_error_is_handled_and_only_for_the_exception_family(start, error_type):
    def ending(start):
        error = error_type("cause")
        with pytest.raises(BaseException) as raised:
            start(error, NameWithoutText()).send(None)  # nothing suspends on the way
        return raised.value, error

    native, error = ending(start)
    assert context_chain(native) == context_chain(ending(wrapping_twin)[0])
    if error_type is KeyError:
        assert type(native) is LookupError and native.__context__ is error
    else:
        assert native is error
