"""Steps, states and graph doubles shared by the pipeline tests."""

from __future__ import annotations

import asyncio
from typing import Any, TypedDict

import pytest
from langchain_core.runnables import RunnableConfig
from vorn_core.event.event_emitter import EventEmitter
from vorn_datastore.cache_data_store.cache_data_store import InMemoryCacheDataStore
from vorn_pipeline.steps.pipeline_step import BasePipelineStep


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

    def add_node(self, name: Any, action: Any) -> None:
        self.calls.append(("add_node", name, action))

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
    return asyncio.run(awaitable)


STATE_EMITTER, CONFIG_EMITTER = EventEmitter(), EventEmitter()

# Where the run's event emitter is found: (state entries, "configurable" entries, emitter found).
# The configuration's entry wins, even when it holds None.
EMITTER_PRECEDENCE = [
    pytest.param({"event_emitter": STATE_EMITTER}, {}, STATE_EMITTER, id="state-only"),
    pytest.param({}, {"event_emitter": CONFIG_EMITTER}, CONFIG_EMITTER, id="config-only"),
    pytest.param({"event_emitter": STATE_EMITTER}, {"event_emitter": CONFIG_EMITTER}, CONFIG_EMITTER, id="config-wins"),
    pytest.param({"event_emitter": STATE_EMITTER}, {"event_emitter": None}, None, id="config-none-wins"),
]
