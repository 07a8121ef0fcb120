"""Soak: many runs of one pipeline, with resident memory and live objects printed as they go.

The pipeline runs a component step, a log step, state operations, a squashed parallel step with
a map-reduce branch and a nested pipeline, in batches of concurrent runs (a conditional step
serves one run at a time, so it has no place here), and every run's final state is checked. Memory that a run leaves
behind shows as growth from the first checkpoint (taken after a warm-up) to the last; a flat
line is what a sound library gives.

    PYTHONPATH=<build dir> python3 benchmarks/soak_pipeline.py [--runs 100000] [--every 10000]
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import sys
import time
from typing import Any, TypedDict

from vorn_core.event.event_emitter import EventEmitter
from vorn_core.schema import Component
from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps import ComponentStep, LogStep, MapReduceStep, ParallelStep, StateOperatorStep

BATCH = 10
WARM_UP_RUNS = 2_000


class SoakState(TypedDict):
    query: int
    doubled: int
    label: str
    digits: list[int]
    digit_sum: int
    negated: int
    scaled: int


class Double(Component):
    async def _run(self, query: int) -> int:
        await asyncio.sleep(0)
        return query * 2


class Quiet(EventEmitter):
    """Takes every message and keeps none, so that the emitter itself does not grow."""

    async def emit(self, value: Any, **kwargs: Any) -> None:
        return None


def soak_pipeline() -> Pipeline:
    nested = Pipeline([StateOperatorStep("scale", ["doubled"], "scaled", lambda inputs: inputs["doubled"] * 10)],
                      state_type=SoakState)
    return Pipeline(
        [
            ComponentStep("double", Double(), {"query": "query"}, "doubled"),
            LogStep("log", "doubled {query} to {doubled}"),
            StateOperatorStep("label", ["doubled"], "label", lambda inputs: str(inputs["doubled"])),
            StateOperatorStep("digits", ["label"], "digits", lambda inputs: [int(d) for d in inputs["label"]]),
            ParallelStep("fan", [
                MapReduceStep("sum", {"digit": "digits"}, "digit_sum", lambda item: item["digit"], sum),
                StateOperatorStep("negate", ["doubled"], "negated", lambda inputs: -inputs["doubled"]),
            ]),
        ],
        state_type=SoakState,
    ) << nested


def resident_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def checkpoint() -> dict[str, int]:
    gc.collect()
    return {"rss_kib": resident_kib(), "objects": len(gc.get_objects()), "blocks": sys.getallocatedblocks()}


async def run_batches(pipeline: Pipeline, first: int, count: int, config: dict[str, Any]) -> None:
    for start in range(first, first + count, BATCH):
        numbers = range(start, min(start + BATCH, first + count))
        states = await asyncio.gather(*(pipeline.invoke({"query": n}, config) for n in numbers))
        for n, state in zip(numbers, states):
            digits = [int(d) for d in str(2 * n)]
            assert state == {"query": n, "doubled": 2 * n, "label": str(2 * n), "digits": digits,
                             "digit_sum": sum(digits), "negated": -2 * n, "scaled": 20 * n}, state


async def soak(runs: int, every: int) -> None:
    pipeline = soak_pipeline()
    config = {"event_emitter": Quiet()}
    await run_batches(pipeline, 0, WARM_UP_RUNS, config)
    first = checkpoint()
    print(f"{'runs':>8} {'seconds':>8} {'RSS MiB':>8} {'objects':>8} {'blocks':>9}")
    print(f"{0:>8} {0:>8.1f} {first['rss_kib'] / 1024:>8.1f} {first['objects']:>8} {first['blocks']:>9}")
    start, done, last = time.perf_counter(), 0, first
    while done < runs:
        count = min(every, runs - done)
        await run_batches(pipeline, WARM_UP_RUNS + done, count, config)
        done += count
        last = checkpoint()
        print(f"{done:>8} {time.perf_counter() - start:>8.1f} {last['rss_kib'] / 1024:>8.1f} "
              f"{last['objects']:>8} {last['blocks']:>9}")
    seconds = time.perf_counter() - start
    print(f"{runs} runs in {seconds:.1f} s ({seconds / runs * 1e6:.0f} us a run), after {WARM_UP_RUNS} warm-up runs")
    print(f"growth from first to last checkpoint: RSS {(last['rss_kib'] - first['rss_kib']) / 1024:+.2f} MiB "
          f"({(last['rss_kib'] - first['rss_kib']) * 1024 / runs:+.1f} bytes a run), "
          f"objects {last['objects'] - first['objects']:+d}, blocks {last['blocks'] - first['blocks']:+d}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100_000)
    parser.add_argument("--every", type=int, default=10_000)
    arguments = parser.parse_args()
    asyncio.run(soak(arguments.runs, arguments.every))


if __name__ == "__main__":
    main()
