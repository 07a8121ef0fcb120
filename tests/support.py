"""Steps, states and graph doubles shared by the pipeline tests."""

from __future__ import annotations

import asyncio
import gc
import inspect
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, TypedDict

import pytest
from langchain_core.runnables import RunnableConfig
from vorn_core.event.event_emitter import EventEmitter
from vorn_datastore.cache_data_store.cache_data_store import InMemoryCacheDataStore
from vorn_pipeline.steps.pipeline_step import BasePipelineStep


class HoldsGraph(BasePipelineStep):
    """A step whose node runs a compiled graph, which a pipeline diagram draws as a block."""

    def __init__(self, name: Any, nested: Any) -> None:
        super().__init__(name)
        self.nested = nested

    def add_to_graph(self, graph: Any, previous_endpoints: list[str]) -> list[str]:
        graph.add_node(self.name, self.nested)
        for endpoint in previous_endpoints:
            graph.add_edge(endpoint, self.name)
        return [self.name]

    async def execute(self, state: Any, config: Any) -> None:
        return None


class CounterState(TypedDict):
    count: int


class Increment(BasePipelineStep):
    """Adds one to "count" and keeps the run configuration of every call it served."""

    def __init__(self, name: Any, **cache_options: Any) -> None:
        self.configs: list[dict[str, Any]] = []
        super().__init__(name, **cache_options)

    async def execute(self, state: dict[str, Any], config: RunnableConfig) -> dict[str, Any]:
        self.configs.append(config)
        return {"count": state["count"] + 1}


class Raising(BasePipelineStep):
    def __init__(self, name: str, error: BaseException) -> None:
        super().__init__(name)
        self.error = error

    async def execute(self, state: dict[str, Any], config: RunnableConfig) -> None:
        raise self.error


class Dead(BasePipelineStep):
    """Adds its node but hands no endpoints on, as a step whose branches all terminate does."""

    def add_to_graph(self, graph: Any, previous_endpoints: list[str]) -> list[str]:
        super().add_to_graph(graph, previous_endpoints)
        return []

    async def execute(self, state: dict[str, Any], config: RunnableConfig) -> None:
        return None


class RecordingGraph:
    """Stands in for a StateGraph and keeps every call a step or a pipeline makes on it."""

    def __init__(self, state_type: Any = None) -> None:
        self.state_type = state_type
        self.calls: list[tuple[Any, ...]] = []
        self.node_options: dict[Any, dict[str, Any]] = {}

    def add_node(self, name: Any, action: Any, **options: Any) -> None:
        self.calls.append(("add_node", name, action))
        self.node_options[name] = options

    def add_edge(self, source: Any, target: Any) -> None:
        self.calls.append(("add_edge", source, target))

    def compile(self) -> object:
        return object()

    def edges(self) -> list[tuple[Any, Any]]:
        return [call[1:] for call in self.calls if call[0] == "add_edge"]

    def node_names(self) -> list[Any]:
        return [call[1] for call in self.calls if call[0] == "add_node"]


class RecordingStore(InMemoryCacheDataStore):
    """An in-memory store that keeps the options of every wrapper it was asked for."""

    def __init__(self) -> None:
        super().__init__()
        self.requests: list[dict[str, Any]] = []

    def cache(self, key_func: Any = None, name: str = "") -> Any:
        self.requests.append({"key_func": key_func, "name": name})
        return super().cache(key_func=key_func, name=name)


def run(awaitable: Any) -> Any:
    """Runs a coroutine to completion on a fresh event loop."""
    return asyncio.run(awaitable)


def execute_of(step: Any, state: dict[str, Any], config: RunnableConfig | None = None) -> Any:
    """The update a step's run gives for `state`, by default with an empty run configuration."""
    return run(step.execute(state, {"configurable": {}} if config is None else config))


def drive(coroutine: Any) -> Any:
    """Runs a coroutine that never suspends to its end, without an event loop."""
    try:
        coroutine.send(None)
    except StopIteration as stopped:
        return stopped.value
    raise AssertionError("the coroutine suspended")


class TextFails(Exception):
    """An error whose text cannot be made: str() raises, with the exception being handled at that
    moment kept in `handled_then`."""

    def __str__(self) -> str:
        self.handled_then = sys.exception()
        raise ValueError("no text for this error")


def context_chain(error: BaseException | None) -> list[tuple[type, tuple]]:
    """`error` and every exception down its __context__ links, each by type and arguments (the
    text of an exception may fail to make)."""
    chain = []
    while error is not None:
        chain.append((type(error), error.args))
        error = error.__context__
    return chain


# The order in which the library's modules complete loading when `vorn_pipeline.pipeline`, or one
# of its modules, is the first imported. Importing a module of the steps package first completes
# the same modules but those of the pipeline package, in the same order.
LOAD_ORDER = [
    "vorn_pipeline",
    "vorn_pipeline.pipeline.states",
    "vorn_pipeline.steps.pipeline_step",
    "vorn_pipeline.utils",
    "vorn_pipeline.utils.has_inputs_mixin",
    "vorn_pipeline.steps.component_step",
    "vorn_pipeline.steps.terminator_step",
    "vorn_pipeline.utils.mermaid",
    "vorn_pipeline.steps.conditional_step",
    "vorn_pipeline.steps.guard_step",
    "vorn_pipeline.steps.log_step",
    "vorn_pipeline.steps.map_reduce_step",
    "vorn_pipeline.steps.no_op_step",
    "vorn_pipeline.steps.parallel_step",
    "vorn_pipeline.steps.state_operator_step",
    "vorn_pipeline.steps.subgraph_step",
    "vorn_pipeline.steps._func",
    "vorn_pipeline.steps",
    "vorn_pipeline.pipeline.pipeline",
    "vorn_pipeline.pipeline",
]


STATE_EMITTER, CONFIG_EMITTER = EventEmitter(), EventEmitter()

# Where the run's event emitter is found: (state entries, "configurable" entries, emitter found).
# The configuration's entry wins, even when it holds None.
EMITTER_PRECEDENCE = [
    pytest.param({"event_emitter": STATE_EMITTER}, {}, STATE_EMITTER, id="state-only"),
    pytest.param({}, {"event_emitter": CONFIG_EMITTER}, CONFIG_EMITTER, id="config-only"),
    pytest.param({"event_emitter": STATE_EMITTER}, {"event_emitter": CONFIG_EMITTER}, CONFIG_EMITTER, id="config-wins"),
    pytest.param({"event_emitter": STATE_EMITTER}, {"event_emitter": None}, None, id="config-none-wins"),
]


# --- leak checks ---------------------------------------------------------------------------------


def _census(watched: tuple[Any, ...]) -> dict[str, int]:
    """Memory blocks in use, the reference count of each watched object, and the number of
    gc-tracked objects of each type outside the frozen generation. A dict of texts and numbers
    is not tracked itself, so one census does not count in the next."""
    gc.collect()
    census = {"blocks": sys.getallocatedblocks()}
    for index, value in enumerate(watched):
        census[f"references to watched[{index}]"] = sys.getrefcount(value)
    for kind, count in Counter(map(type, gc.get_objects())).items():
        name = kind.__qualname__
        census[name] = census.get(name, 0) + count
    return census


def _growth(before: dict[str, int], after: dict[str, int]) -> dict[str, int]:
    return {key: after[key] - before.get(key, 0) for key in after if after[key] != before.get(key, 0)}


def assert_no_leaks(action: Callable[[], Any], *watched: Any, runs: int = 200, windows: int = 4,
                    count_blocks: bool = True) -> None:
    """Fails when repeating `action` leaves anything behind.

    `action` is a function, or a coroutine function; what a call returns is awaited when it is
    awaitable, and every call is made on one event loop. After a warm-up, in which whatever is
    made once on first use gets made, `action` runs `runs` times; then the reference count of
    every watched object must be what it was before, and no gc-tracked object of any type may be
    left over.

    Objects that the collector does not track (texts, numbers) are counted as memory blocks:
    leaking one a run keeps at least `runs` of them. The host fills bounded caches of its own for
    a while, so blocks kept count as a leak only when each of `windows` windows of `runs` runs
    keeps half as many as it has runs. Runs through the engine fill such caches for their first
    thousand runs or so, the engine's own Python runs alike; for them `count_blocks` is off and
    the soak benchmark shows memory flat.
    """

    async def repeat(times: int) -> None:
        for _ in range(times):
            result = action()
            if inspect.isawaitable(result):
                await result

    executors = []

    def fresh_executor() -> None:
        # A worker thread drops what its last job held only when it gets round to it, and the
        # default executor adds threads as it sees fit: each census comes after the workers are
        # joined and an executor without any is in their place.
        if executors:
            executors.pop().shutdown(wait=True)
        executors.append(ThreadPoolExecutor(max_workers=1))
        asyncio.get_running_loop().set_default_executor(executors[-1])

    async def census() -> dict[str, int]:
        # Each census is taken in a step of the task that a bare yield to the event loop began,
        # so that the loop's handle of the running step, and whatever it holds (the future that
        # woke the task, say), is alike in every census.
        await asyncio.sleep(0)
        fresh_executor()
        return _census(watched)

    async def check() -> None:
        fresh_executor()
        await repeat(max(10, runs // 10))
        # What exists by now is frozen: the collector then neither walks it nor lists it, which
        # keeps each census to the objects made since. Garbage frozen with it stays until the
        # check ends, the same in every census.
        gc.freeze()
        census_cost = _growth(await census(), await census()).get("blocks", 0)
        blocks_kept = []
        for _ in range(windows):
            before = await census()
            await repeat(runs)
            growth = _growth(before, await census())
            blocks = growth.pop("blocks", 0) - census_cost
            assert growth == {}, f"left over after {runs} runs: {growth}"
            if not count_blocks or blocks < runs // 2:
                return
            blocks_kept.append(blocks)
        raise AssertionError(f"memory blocks kept by {runs} runs, window after window: {blocks_kept}")

    try:
        asyncio.run(check())
    finally:
        gc.unfreeze()


def free_depth() -> int:
    """How many more nested Python calls this thread takes before RecursionError."""

    def down(level: int) -> int:
        try:
            return down(level + 1)
        except RecursionError:
            return level

    return down(0)


def at_depth(depth: int, call: Callable[[], Any]) -> Any:
    """`call()` made `depth` Python frames deeper than the caller."""
    return call() if depth == 0 else at_depth(depth - 1, call)
