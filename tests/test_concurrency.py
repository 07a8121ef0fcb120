"""Concurrent runs of one pipeline stay independent, and a run cancelled at any point where it
waits leaves no trace: the cancellation passes through, nothing leaks, and the same steps and
pipelines run as before."""

import asyncio
import random
import threading
import warnings
from typing import Any, Callable, NamedTuple, TypedDict

import pytest
from vorn_core.event.event_emitter import EventEmitter
from vorn_core.schema import Component

from support import assert_no_leaks
from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps import (ComponentStep, ConditionalStep, GuardStep, LogStep, MapReduceStep, NoOpStep,
                                 ParallelStep, StateOperatorStep)
from vorn_pipeline.steps.conditional_step import DEFAULT_BRANCH
from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.steps.subgraph_step import SubgraphStep

RUNS_AT_ONCE = 100


class RunState(TypedDict):
    query: int
    doubled: int
    label: str
    scaled: int


class SlowDouble(Component):
    async def _run(self, query, delay):
        await asyncio.sleep(delay)
        return query * 2


def concurrent_pipeline():
    nested = Pipeline([StateOperatorStep("scale", ["doubled"], "scaled", lambda inputs: inputs["doubled"] * 10)],
                      state_type=RunState)
    return Pipeline(
        [
            ComponentStep("double", SlowDouble(), {"query": "query"}, "doubled", {"delay": "delay"}),
            LogStep("log", "doubled {query} to {doubled}"),
            StateOperatorStep("label", ["query", "doubled"], "label", lambda inputs: f"{inputs['query']}:{inputs['doubled']}"),
            SubgraphStep("nested", nested, {"doubled": "doubled"}, {"scaled": "scaled"}),
        ],
        state_type=RunState,
    )


def test_concurrent_runs_of_one_pipeline_keep_their_own_states():
    pipeline = concurrent_pipeline()
    emitter = EventEmitter()
    steps_before = [dict(vars(step)) for step in pipeline.steps]

    async def run_all():
        # Random delays interleave the runs at the component, so that steps of different runs
        # alternate on the loop.
        return await asyncio.gather(*(
            pipeline.invoke({"query": number}, {"delay": random.random() / 100, "event_emitter": emitter})
            for number in range(RUNS_AT_ONCE)
        ))

    states = asyncio.run(run_all())
    assert states == [{"query": n, "doubled": 2 * n, "label": f"{n}:{2 * n}", "scaled": 20 * n}
                      for n in range(RUNS_AT_ONCE)]
    assert sorted(event for event, _ in emitter.events) == sorted(f"doubled {n} to {2 * n}" for n in range(RUNS_AT_ONCE))
    assert [dict(vars(step)) for step in pipeline.steps] == steps_before


# --- cancellation ------------------------------------------------------------------------------------


class Gate(Component):
    """Answers at once, or, when the run's configuration asks it to, waits until cancelled."""

    def __init__(self):
        self.waiting = 0
        self.cancellations = 0

    async def _run(self, query, wait):
        if not wait:
            return query + 1
        self.waiting += 1
        try:
            await asyncio.get_running_loop().create_future()
        except asyncio.CancelledError:
            self.cancellations += 1
            raise
        finally:
            self.waiting -= 1


class GateEmitter(EventEmitter):
    """Keeps nothing, or waits until cancelled when the message asks it to."""

    def __init__(self, gate):
        super().__init__()
        self.gate = gate

    async def emit(self, value, **kwargs):
        if value == "wait":
            await self.gate._run(0, wait=True)


class GateState(TypedDict):
    query: int
    answer: int


class AwaitPoint(NamedTuple):
    holder: Any  # what must keep no stale state
    start: Callable[[bool], Any]  # start(wait) begins a run that waits on the gate, or runs through
    result: Any  # what a run that runs through gives
    waiting: int = 1  # how many calls wait on the gate at once in a run that waits


class GateWait(BasePipelineStep):
    """A step written in Python that waits on the gate."""

    def __init__(self, name, gate):
        super().__init__(name)
        self.gate = gate

    async def execute(self, state, config):
        return {"answer": await self.gate._run(state["query"], config["configurable"]["wait"])}


class PythonPipeline:
    """Stands for a nested pipeline whose invoke is a coroutine written in Python."""

    steps = []

    def __init__(self, gate):
        self.gate = gate

    async def invoke(self, initial_state, config=None):
        return {"answer": await self.gate._run(initial_state["query"], config["wait"])}


def gate_step(gate, name="gate"):
    return ComponentStep(name, gate, {"query": "query"}, "answer", {"wait": "wait"})


def gate_pipeline(gate):
    return Pipeline([gate_step(gate)], state_type=GateState)


def config(wait, **configurable):
    return {"configurable": {"wait": wait, **configurable}}


def component_step_point(gate):
    step = gate_step(gate)
    return AwaitPoint(step, lambda wait: step.execute({"query": 1}, config(wait)), {"answer": 2})


def log_step_point(gate):
    step, emitter = LogStep("log", "{message}"), GateEmitter(gate)
    state = {True: {"message": "wait", "event_emitter": emitter}, False: {"message": "go", "event_emitter": emitter}}
    return AwaitPoint(step, lambda wait: step.execute(state[wait], config(wait)), None)


def log_step_configured_emitter_point(gate):
    step, emitter = LogStep("log", "{message}"), GateEmitter(gate)
    message = {True: "wait", False: "go"}
    return AwaitPoint(step, lambda wait: step.execute({"message": message[wait]}, config(wait, event_emitter=emitter)),
                      None)


def subgraph_step_point(pipeline):
    def point(gate):
        step = SubgraphStep("nested", pipeline(gate), {"query": "query"}, {"answer": "answer"})
        return AwaitPoint(step, lambda wait: step.execute({"query": 1}, config(wait)), {"answer": 2})

    return point


def invoke_point(gate):
    pipeline = gate_pipeline(gate)
    return AwaitPoint(pipeline, lambda wait: pipeline.invoke({"query": 1}, {"wait": wait}), {"query": 1, "answer": 2})


def nested_invoke_point(gate):
    first = StateOperatorStep("first", ["query"], "query", lambda inputs: inputs["query"])
    pipeline = Pipeline([first], state_type=GateState) << gate_pipeline(gate)
    return AwaitPoint(pipeline, lambda wait: pipeline.invoke({"query": 1}, {"wait": wait}), {"query": 1, "answer": 2})


def invoke_python_step_point(gate):
    first = StateOperatorStep("first", ["query"], "query", lambda inputs: inputs["query"])
    pipeline = Pipeline([first, GateWait("wait", gate)], state_type=GateState)
    return AwaitPoint(pipeline, lambda wait: pipeline.invoke({"query": 1}, {"wait": wait}), {"query": 1, "answer": 2})


def conditional_point(make_condition):
    def point(gate):
        branches = {"2": NoOpStep("two"), DEFAULT_BRANCH: NoOpStep("other")}
        step = ConditionalStep("route", branches, make_condition(gate), {"query": "query"}, "route", runtime_config_map={"wait": "wait"})
        return AwaitPoint(step, lambda wait: step.execute({"query": 1}, config(wait)), {"route": "2"})

    return point


def coroutine_function(gate):
    async def waits_on_the_gate(inputs):
        return await gate._run(inputs["query"], inputs["wait"])

    return waits_on_the_gate


def guard_point(gate):
    step = GuardStep("guard", gate, NoOpStep("go"), input_state_map={"query": "query"}, runtime_config_map={"wait": "wait"})
    return AwaitPoint(step, lambda wait: step.execute({"query": 1}, config(wait)), None)


def parallel_point(gate):
    # The gate waits in a sequential branch while another branch has finished beside it.
    step = ParallelStep("fan", [[NoOpStep("first"), gate_step(gate)], NoOpStep("beside")])
    return AwaitPoint(step, lambda wait: step.execute({"query": 1}, config(wait)), {"answer": 2})


def parallel_all_waiting_point(gate):
    step = ParallelStep("fan", [gate_step(gate, "alone"), [gate_step(gate, "in_sequence")]])
    return AwaitPoint(step, lambda wait: step.execute({"query": 1}, config(wait)), {"answer": 2}, waiting=2)


def map_reduce_point(map_func, items):
    def point(gate):
        step = MapReduceStep("map", {"query": "query"}, "answers", map_func(gate), runtime_config_map={"wait": "wait"})
        return AwaitPoint(step, lambda wait: step.execute({"query": items}, config(wait)),
                          {"answers": [item + 1 for item in items]}, waiting=len(items))

    return point


# Each coroutine of the library, made to wait at its await point on the gate or to run through.
AWAIT_POINTS = {
    "component step": component_step_point,
    "log step": log_step_point,
    "log step, emitter in the run's configuration": log_step_configured_emitter_point,
    "subgraph step": subgraph_step_point(gate_pipeline),
    "subgraph step, nested invoke written in Python": subgraph_step_point(PythonPipeline),
    "pipeline invoke": invoke_point,
    "pipeline invoke, in a nested pipeline": nested_invoke_point,
    "pipeline invoke, in a step written in Python after another step": invoke_python_step_point,
    "conditional step, component condition": conditional_point(lambda gate: gate),
    "conditional step, coroutine-function condition": conditional_point(coroutine_function),
    "guard step": guard_point,
    "parallel step, squashed": parallel_point,
    "parallel step, squashed, every branch waiting": parallel_all_waiting_point,
    "map-reduce step": map_reduce_point(lambda gate: gate, [1]),
    "map-reduce step, coroutine-function map, every item waiting": map_reduce_point(coroutine_function, [1, 2]),
}


@pytest.fixture(params=AWAIT_POINTS.values(), ids=AWAIT_POINTS)
def await_point(request):
    gate = Gate()
    return gate, request.param(gate)


async def cancel_while_waiting(gate, point):
    """Cancels a run once every call of it that waits on the gate waits; gives what the run raised."""
    task = asyncio.ensure_future(point.start(True))
    while gate.waiting < point.waiting:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError) as raised:
        await task
    return raised.value


async def cancel_before_start(start_run):
    task = asyncio.ensure_future(start_run())
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


def test_cancelled_while_waiting_leaves_no_trace(await_point):
    gate, point = await_point
    before = {}

    async def cancel_then_run():
        # A first run makes what a pipeline keeps for all its runs, its compiled graph.
        assert await point.start(False) == point.result
        before.update(vars(point.holder))
        cancelled = await cancel_while_waiting(gate, point)
        # The cancellation passes through as it came, and a route chosen before it is not kept.
        assert cancelled.__cause__ is None and cancelled.__context__ is None
        assert getattr(point.holder, "_selected_route", None) is None
        assert await point.start(False) == point.result

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        asyncio.run(cancel_then_run())
    assert [str(warning.message) for warning in caught] == []
    assert gate.cancellations == point.waiting and gate.waiting == 0
    assert vars(point.holder) == before
    assert_no_leaks(lambda: cancel_while_waiting(gate, point), point.holder, gate, runs=50, count_blocks=False)


def test_cancelled_before_it_starts_runs_nothing(await_point):
    gate, point = await_point
    before = dict(vars(point.holder))
    asyncio.run(cancel_before_start(lambda: point.start(True)))
    assert gate.cancellations == 0 and vars(point.holder) == before
    assert_no_leaks(lambda: cancel_before_start(lambda: point.start(True)), point.holder, gate, runs=50)


def test_cancelled_coroutine_cannot_be_resumed():
    async def cancel():
        gate = Gate()
        coroutine = gate_step(gate).execute({"query": 1}, config(True))
        task = asyncio.ensure_future(coroutine)
        while not gate.waiting:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert coroutine.cr_await is None and not coroutine.cr_running
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coroutine.send(None)

    asyncio.run(cancel())


def test_runs_cancelled_among_concurrent_runs_leave_the_others_intact():
    gate = Gate()
    pipeline = gate_pipeline(gate)

    async def run_all():
        waiting = [asyncio.ensure_future(pipeline.invoke({"query": n}, {"wait": True})) for n in range(10)]
        finishing = [asyncio.ensure_future(pipeline.invoke({"query": n}, {"wait": False})) for n in range(10)]
        while gate.waiting < len(waiting) or not all(task.done() for task in finishing):
            await asyncio.sleep(0)
        for task in waiting:
            task.cancel()
        outcomes = await asyncio.gather(*waiting, *finishing, return_exceptions=True)
        return outcomes[:10], outcomes[10:]

    cancelled, finished = asyncio.run(run_all())
    assert all(isinstance(outcome, asyncio.CancelledError) for outcome in cancelled)
    assert finished == [{"query": n, "answer": n + 1} for n in range(10)]
    assert gate.cancellations == 10


def test_cancelled_while_a_condition_runs_in_a_worker_thread():
    # The thread is not interrupted: it finishes its call, and the step routes as before.
    release, entered, calls = threading.Event(), threading.Event(), []

    def condition(merged):
        calls.append(merged["query"])
        if merged["query"] == "wait":
            entered.set()
            release.wait()
        return "go"

    step = ConditionalStep("route", {"go": NoOpStep("go"), DEFAULT_BRANCH: NoOpStep("other")}, condition,
                           {"query": "query"}, "route")

    async def cancel_then_run():
        task = asyncio.ensure_future(step.execute({"query": "wait"}, config(True)))
        while not entered.is_set():
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert step._selected_route is None
        release.set()
        assert await step.execute({"query": "again"}, config(False)) == {"route": "go"}

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        asyncio.run(cancel_then_run())
    assert calls == ["wait", "again"]
