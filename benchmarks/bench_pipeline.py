"""Cost of running a pipeline against running the equivalent hand-built LangGraph graph.

Both run ten trivial steps over the same state schema with the same engine call; the ratio of
their best times is what the library adds to a run.

    PYTHONPATH=<build dir> python3 benchmarks/bench_pipeline.py
"""

from __future__ import annotations

import asyncio
import time
from typing import Any, Awaitable, Callable, TypedDict

from langchain_core.runnables import RunnableConfig
from langgraph.graph import END, START, StateGraph
from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps.pipeline_step import BasePipelineStep

STEPS = 10
RUNS_PER_REPEAT = 200
REPEATS = 7


class CounterState(TypedDict):
    count: int


class Increment(BasePipelineStep):
    async def execute(self, state: dict[str, Any], config: RunnableConfig) -> dict[str, Any]:
        return {"count": state["count"] + 1}


async def increment(state: dict[str, Any], config: RunnableConfig) -> dict[str, Any]:
    return {"count": state["count"] + 1}


def hand_built_graph() -> Any:
    graph = StateGraph(CounterState)
    previous = START
    for index in range(STEPS):
        name = f"step_{index}"
        graph.add_node(name, increment)
        graph.add_edge(previous, name)
        previous = name
    graph.add_edge(previous, END)
    return graph.compile()


def hand_built_run() -> Callable[[], Awaitable[dict[str, Any]]]:
    app = hand_built_graph()

    async def run() -> dict[str, Any]:
        config = {"configurable": {}, "recursion_limit": 30}
        events = await app.ainvoke({"count": 0}, config=config, stream_mode=["values"])
        _, state = [event for event in events if event[0] == "values"][-1]
        return state

    return run


def pipeline_run() -> Callable[[], Awaitable[dict[str, Any]]]:
    pipeline = Pipeline([Increment(f"step_{index}") for index in range(STEPS)], state_type=CounterState)

    async def run() -> dict[str, Any]:
        return await pipeline.invoke({"count": 0})

    return run


async def seconds_for(run: Callable[[], Awaitable[dict[str, Any]]]) -> float:
    start = time.perf_counter()
    for _ in range(RUNS_PER_REPEAT):
        await run()
    return time.perf_counter() - start


async def main() -> None:
    runs = {"pipeline": pipeline_run(), "hand-built": hand_built_run()}
    for run in runs.values():
        assert await run() == {"count": STEPS}
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(REPEATS):
        for label, run in runs.items():
            best[label] = min(best[label], await seconds_for(run))
    for label, seconds in best.items():
        print(f"{label:>10}: {seconds / RUNS_PER_REPEAT * 1e6:8.1f} us per run (best of {REPEATS})")
    print(f"ratio pipeline/hand-built: {best['pipeline'] / best['hand-built']:.3f}")


if __name__ == "__main__":
    asyncio.run(main())
