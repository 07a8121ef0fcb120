"""Cost of a run through a conditional step against the same routing in a hand-built LangGraph graph.

Both run a -> routing node -> one of two branches or the default -> z over the same state schema,
with the same coroutine function as the condition and the same engine call; the hand-built
routing node awaits the condition and a conditional edge reads the choice it stored. The runs
cycle through the three branch keys, the two sides taking turns run by run; the ratio of their
best rounds is what the library adds.

    PYTHONPATH=<build dir> python3 benchmarks/bench_conditional.py
"""

from __future__ import annotations

import asyncio
import itertools
import time
from typing import Any, Awaitable, Callable, TypedDict

from langchain_core.runnables import RunnableConfig
from langgraph.graph import END, START, StateGraph
from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from vorn_pipeline.steps.pipeline_step import BasePipelineStep

CHOICES = ["left", "right", DEFAULT_BRANCH]
PATHS = {"left": "left", "right": "right", DEFAULT_BRANCH: "default"}
RUNS_PER_REPEAT = 150
REPEATS = 11


class RouteState(TypedDict):
    choice: str
    count: int


class Increment(BasePipelineStep):
    async def execute(self, state: dict[str, Any], config: RunnableConfig) -> dict[str, Any]:
        return {"count": state["count"] + 1}


async def increment(state: dict[str, Any], config: RunnableConfig) -> dict[str, Any]:
    return {"count": state["count"] + 1}


async def condition(inputs: dict[str, Any]) -> str:
    return inputs["choice"]


def hand_built_graph() -> Any:
    chosen: list[str | None] = [None]

    async def route(state: dict[str, Any], config: RunnableConfig) -> None:
        choice = await condition({**state, **config.get("configurable", {})})
        chosen[0] = choice if choice in PATHS else DEFAULT_BRANCH

    graph = StateGraph(RouteState)
    for name in ("a", "left", "right", "default", "z"):
        graph.add_node(name, increment)
    graph.add_node("router", route)
    graph.add_edge(START, "a")
    graph.add_edge("a", "router")
    graph.add_conditional_edges("router", lambda state: chosen[0] or DEFAULT_BRANCH, PATHS)
    for name in ("left", "right", "default"):
        graph.add_edge(name, "z")
    graph.add_edge("z", END)
    return graph.compile()


def hand_built_run() -> Callable[[str], Awaitable[dict[str, Any]]]:
    app = hand_built_graph()

    async def run(choice: str) -> dict[str, Any]:
        config = {"configurable": {}, "recursion_limit": 30}
        events = await app.ainvoke({"choice": choice, "count": 0}, config=config, stream_mode=["values"])
        _, state = [event for event in events if event[0] == "values"][-1]
        return state

    return run


def pipeline_run() -> Callable[[str], Awaitable[dict[str, Any]]]:
    branches = {"left": Increment("left"), "right": Increment("right"), DEFAULT_BRANCH: Increment("default")}
    step = ConditionalStep("router", branches, condition)
    pipeline = Pipeline([Increment("a"), step, Increment("z")], state_type=RouteState)

    async def run(choice: str) -> dict[str, Any]:
        return await pipeline.invoke({"choice": choice, "count": 0})

    return run


async def seconds_per_side(runs: dict[str, Callable[[str], Awaitable[dict[str, Any]]]]) -> dict[str, float]:
    """One round: the sides take turns run by run, so that both meet the same load on a shared machine."""
    seconds = dict.fromkeys(runs, 0.0)
    choices = itertools.cycle(CHOICES)
    for _ in range(RUNS_PER_REPEAT):
        choice = next(choices)
        for label, run in runs.items():
            start = time.perf_counter()
            await run(choice)
            seconds[label] += time.perf_counter() - start
    return seconds


async def main() -> None:
    runs = {"pipeline": pipeline_run(), "hand-built": hand_built_run()}
    for run in runs.values():
        for choice in CHOICES:
            assert await run(choice) == {"choice": choice, "count": 3}
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(REPEATS):
        for label, seconds in (await seconds_per_side(runs)).items():
            best[label] = min(best[label], seconds)
    for label, seconds in best.items():
        print(f"{label:>10}: {seconds / RUNS_PER_REPEAT * 1e6:8.1f} us per run (best of {REPEATS})")
    print(f"ratio pipeline/hand-built: {best['pipeline'] / best['hand-built']:.3f}")


if __name__ == "__main__":
    asyncio.run(main())
