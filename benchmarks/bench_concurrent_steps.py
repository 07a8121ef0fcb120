"""Cost of the map-reduce and parallel steps against the same behaviour written in Python.

Both sides run in one event loop, taking turns round by round over the same inputs; the best
round of each is kept, many short rounds giving a shared machine's quiet moments a chance. The collector is off while a round is timed, as timeit keeps it, so that
collections the heap happens to need do not fall into one side's rounds, and what a call returns
is released after its clock stops. Prints native/python for each measurement; lower is better.

    PYTHONPATH=<build dir>:standins/vorn_core:standins/vorn_datastore python benchmarks/bench_concurrent_steps.py
"""

import asyncio
import gc
import time
from copy import deepcopy
from typing import Any

from bench_steps import PlainHasInputsMixin
from vorn_core.schema import Component

from vorn_pipeline.steps.map_reduce_step import MapReduceStep
from vorn_pipeline.steps.parallel_step import ParallelStep
from vorn_pipeline.steps.pipeline_step import BasePipelineStep



class PlainMapReduceStep(PlainHasInputsMixin):
    def __init__(self, name, input_state_map, output_state, map_func, reduce_func=lambda results: results,
                 runtime_config_map=None, fixed_args=None):
        self.name = name
        PlainHasInputsMixin.__init__(self, input_state_map, runtime_config_map, fixed_args)
        self.map_func = map_func
        self.reduce_func = reduce_func
        self.output_state = output_state

    async def execute(self, state, config):
        try:
            mapped_inputs = self._prepare_mapped_inputs_for_each_item(state, config)
            map_tasks = [self._apply_map(input_item) for input_item in mapped_inputs]
            map_results = await asyncio.gather(*map_tasks)
            reduced_result = self.reduce_func(map_results)
            if asyncio.iscoroutine(reduced_result):
                reduced_result = await reduced_result
            return {self.output_state: reduced_result}
        except Exception as error:
            raise RuntimeError(f"Error executing MapReduceStep {self.name}") from error

    async def _apply_map(self, input_item):
        if isinstance(self.map_func, Component):
            return await self.map_func.run(**input_item)
        result = self.map_func(input_item)
        if asyncio.iscoroutine(result):
            return await result
        return result

    def _prepare_mapped_inputs_for_each_item(self, state, config):
        inputs = self._prepare_mapped_inputs(state, config)
        list_inputs = {key: value for key, value in inputs.items() if isinstance(value, (list, tuple))}
        if not list_inputs:
            return [inputs]
        lengths = [len(value) for value in list_inputs.values()]
        if len(set(lengths)) > 1:
            raise ValueError(f"All iterable inputs must have the same length. Found lengths: {lengths}")
        common_length = lengths[0]
        mapped_inputs = []
        for index in range(common_length):
            input_item = {}
            for key, value in inputs.items():
                input_item[key] = list_inputs[key][index] if key in list_inputs else value
            mapped_inputs.append(input_item)
        return mapped_inputs


class PlainParallelStep(PlainHasInputsMixin):
    def __init__(self, name, branches, input_states=None, squash=True, runtime_config_map=None, fixed_args=None):
        self.name = name
        input_state_map = {key: key for key in input_states} if input_states is not None else {}
        PlainHasInputsMixin.__init__(self, input_state_map, runtime_config_map, fixed_args)
        self.branches = branches
        self.squash = squash

    async def execute(self, state, config):
        if not self.squash:
            return None
        try:
            self._validate_mapped_inputs(state, config)
        except Exception as error:
            raise RuntimeError(f"Error filtering state in ParallelStep {self.name}") from error
        tasks = []
        if self.input_state_map:
            filtered_state = deepcopy(self._prepare_mapped_inputs(state, config))
        else:
            filtered_state = deepcopy(state)
        for branch in self.branches:
            if isinstance(branch, list):
                tasks.append(self._run_sequential_steps(branch, filtered_state, config))
            else:
                tasks.append(branch.execute(filtered_state, config))
        try:
            results = await asyncio.gather(*tasks)
            merged_result = {}
            for result in results:
                if result is not None:
                    merged_result.update(result)
            return merged_result if merged_result else None
        except Exception as error:
            raise RuntimeError(f"Error executing parallel branches in {self.name}") from error

    async def _run_sequential_steps(self, steps, state, config):
        accumulated_updates = {}
        for step in steps:
            result = await step.execute(state, config)
            if result:
                state.update(result)
                accumulated_updates.update(result)
        return accumulated_updates if accumulated_updates else None


class Annotate(BasePipelineStep):
    async def execute(self, state, config):
        return {self.name: len(state["chunks"])}


def score(item):
    return len(item["chunk"]) * item["weight"] + item["top_k"]


ITEMS = 100_000
MAPPED_ITEMS = 20_000
PARALLEL_AWAITS = 50
MAP_REDUCE_ARGUMENTS = ("score", {"chunk": "chunks", "weight": "weights"}, "scores", score)
MAP_REDUCE_OPTIONS = {"runtime_config_map": {"top_k": "top_k"}, "fixed_args": {"mode": "fast"}}
CONFIG = {"configurable": {"top_k": 3}, "metadata": {}}


def map_reduce_state(count):
    return {"chunks": [f"passage {n}" for n in range(count)], "weights": list(range(count)), "user_query": "q"}


PARALLEL_STATE = {
    "user_query": "what is retrieval-augmented generation?",
    "queries": ["what is RAG", "retrieval augmented generation"],
    "chunks": [{"text": f"passage {n}", "score": n / 10} for n in range(5)],
    "history": [{"role": "user", "content": "hello"}],
}
BRANCHES = [Annotate(f"branch_{n}") for n in range(10)]


async def timed(run_once):
    gc.disable()
    start = time.perf_counter()
    result = await run_once()
    elapsed = time.perf_counter() - start
    del result
    gc.enable()
    return elapsed


def item_maps(step, state):
    async def run_once():
        return step._prepare_mapped_inputs_for_each_item(state, CONFIG)

    return run_once


def executes(step, state, awaits):
    async def run_once():
        for _ in range(awaits):
            result = await step.execute(state, CONFIG)
        return result

    return run_once


async def compare(label, native_run, plain_run, rounds):
    best = {native_run: float("inf"), plain_run: float("inf")}
    for round_number in range(rounds):
        # Which side goes first alternates, so that neither always inherits the other's heap.
        for run_once in (native_run, plain_run)[:: 1 if round_number % 2 == 0 else -1]:
            best[run_once] = min(best[run_once], await timed(run_once))
    native_best, plain_best = best[native_run], best[plain_run]
    print(f"{label:<52}{native_best * 1e3:>12.2f}{plain_best * 1e3:>12.2f}{native_best / plain_best:>16.2f}")


async def main():
    native_map_reduce = MapReduceStep(*MAP_REDUCE_ARGUMENTS, **MAP_REDUCE_OPTIONS)
    plain_map_reduce = PlainMapReduceStep(*MAP_REDUCE_ARGUMENTS, **MAP_REDUCE_OPTIONS)
    native_parallel, plain_parallel = ParallelStep("fan", BRANCHES), PlainParallelStep("fan", BRANCHES)
    items_state, mapped_state = map_reduce_state(ITEMS), map_reduce_state(MAPPED_ITEMS)
    for native, plain, state in [(native_map_reduce, plain_map_reduce, mapped_state),
                                 (native_parallel, plain_parallel, PARALLEL_STATE)]:
        assert await native.execute(state, CONFIG) == await plain.execute(state, CONFIG)

    print(f"{'operation':<52}{'native ms':>12}{'python ms':>12}{'native/python':>16}")
    await compare(f"_prepare_mapped_inputs_for_each_item, {ITEMS} items",
                  item_maps(native_map_reduce, items_state), item_maps(plain_map_reduce, items_state), 40)
    await compare(f"MapReduceStep.execute, {MAPPED_ITEMS} items, sync map",
                  executes(native_map_reduce, mapped_state, 1), executes(plain_map_reduce, mapped_state, 1), 30)
    await compare(f"ParallelStep.execute, squashed, 10 branches x {PARALLEL_AWAITS}",
                  executes(native_parallel, PARALLEL_STATE, PARALLEL_AWAITS),
                  executes(plain_parallel, PARALLEL_STATE, PARALLEL_AWAITS), 100)


if __name__ == "__main__":
    asyncio.run(main())
