"""Cost of awaiting the native steps' execute against the same behaviour written in Python.

Both sides run in one event loop, interleaved, each timed over the same number of awaits; the
best of several rounds is kept. Prints native/python for each step; lower is better.
"""

import asyncio
import time
from typing import Any

from vorn_core.schema import MethodSignature, ParameterInfo, ArgUsages, Component, RunProfile

from vorn_pipeline.steps.component_step import ComponentStep
from vorn_pipeline.steps.state_operator_step import StateOperatorStep

STATE_KEYS = ["user_query", "queries", "chunks", "history", "context"]
STATE = {key: f"value of {key}" for key in STATE_KEYS} | {"response": None}
CONFIG = {"configurable": {"retrieval_top_k": 10, "thread_id": "t"}, "metadata": {}}
RUNTIME_CONFIG_MAP = {"top_k": "retrieval_top_k"}
FIXED_ARGS = {"mode": "fast"}
OUTPUT_STATE = ["response", "references"]

ROUNDS = 7
AWAITS = 20_000


class PlainHasInputsMixin:
    def __init__(self, input_state_map=None, runtime_config_map=None, fixed_args=None):
        self.input_state_map = input_state_map or {}
        self.runtime_config_map = runtime_config_map or {}
        self.fixed_args = fixed_args or {}

    def _validate_mapped_inputs(self, state, config):
        if self.input_state_map:
            missing = [key for key in self.input_state_map.values() if key not in state]
            if missing:
                raise KeyError(f"Missing required keys in state: {missing}")
        if self.runtime_config_map:
            missing = [key for key in self.runtime_config_map.values() if key not in config["configurable"]]
            if missing:
                raise KeyError(f"Missing required keys in config: {missing}")

    def _get_state_inputs(self, state):
        return {name: state[key] for name, key in self.input_state_map.items()}

    def _get_runtime_inputs(self, config):
        return {name: config["configurable"].get(key) for name, key in self.runtime_config_map.items()}

    def _prepare_mapped_inputs(self, state, config):
        input_data = self._get_state_inputs(state)
        input_data.update(self._get_runtime_inputs(config))
        input_data.update(self.fixed_args)
        return input_data


def plain_output_update(output_state, result):
    if output_state is None:
        return None
    if len(output_state) == 1:
        return {output_state[0]: result}
    return dict(zip(output_state, result))


class PlainStateOperatorStep(PlainHasInputsMixin):
    def __init__(self, name, input_states, output_state, operation, runtime_config_map=None, fixed_args=None):
        self.name = name
        PlainHasInputsMixin.__init__(self, {key: key for key in input_states}, runtime_config_map, fixed_args)
        self.output_state = output_state if isinstance(output_state, list) else [output_state]
        self.operation = operation

    async def execute(self, state, config):
        self._validate_mapped_inputs(state, config)
        inputs = self._prepare_mapped_inputs(state, config)
        try:
            result = self.operation(inputs)
        except Exception as error:
            raise RuntimeError(f"Error executing operation in step {self.name}") from error
        return plain_output_update(self.output_state, result)


class PlainComponentStep(PlainHasInputsMixin):
    def __init__(self, name, component, input_state_map, output_state=None, runtime_config_map=None, fixed_args=None):
        self.name = name
        PlainHasInputsMixin.__init__(self, input_state_map, runtime_config_map, fixed_args)
        self.component = component
        if output_state is None or isinstance(output_state, list):
            self.output_state = output_state
        else:
            self.output_state = [output_state]

    def _validate_input(self, state, config):
        self._validate_mapped_inputs(state, config)
        required = self._get_required_arguments()
        covered = set(self.input_state_map) | set(self.runtime_config_map) | set(self.fixed_args)
        missing = [name for name in required if name not in covered]
        if missing:
            raise KeyError(f"Missing required arguments: {missing}")

    def _prepare_inputs(self, state, config):
        inputs = self._prepare_mapped_inputs(state, config)
        merged = {**state, **config["configurable"]}
        if "event_emitter" in merged:
            inputs["event_emitter"] = merged["event_emitter"]
        return inputs

    def _get_required_arguments(self):
        required = set()
        for _, signature in self.component.run_profile.method_signatures.items():
            for name, parameter in signature.parameters.items():
                if parameter.default is None:
                    required.add(name)
        required.update(self.component.run_profile.arg_usages.required)
        return required

    async def execute(self, state, config):
        self._validate_input(state, config)
        inputs = self._prepare_inputs(state, config)
        try:
            result = await self.component.run(**inputs)
        except Exception as error:
            raise RuntimeError(f"Error executing component {self.name}") from error
        return plain_output_update(self.output_state, result)


class Synthesizer(Component):
    # Made once, so that the benchmark times the steps and not the derivation of the profile.
    run_profile = RunProfile(
        method_signatures={
            "_run": MethodSignature(
                parameters={name: ParameterInfo(name, None) for name in STATE_KEYS + ["top_k", "mode"]}
            )
        },
        arg_usages=ArgUsages(required=STATE_KEYS + ["top_k", "mode"]),
    )

    async def run(self, **inputs: Any):
        return inputs["user_query"], inputs["top_k"]


def operation(inputs):
    return inputs["user_query"], inputs["top_k"]


def make_pair(native_class, plain_class, *arguments, **keywords):
    return native_class(*arguments, **keywords), plain_class(*arguments, **keywords)


async def time_awaits(step):
    execute, state, config = step.execute, STATE, CONFIG
    start = time.perf_counter()
    for _ in range(AWAITS):
        await execute(state, config)
    return time.perf_counter() - start


async def compare(native, plain):
    assert await native.execute(STATE, CONFIG) == await plain.execute(STATE, CONFIG)
    native_best = plain_best = float("inf")
    for _ in range(ROUNDS):
        native_best = min(native_best, await time_awaits(native))
        plain_best = min(plain_best, await time_awaits(plain))
    return native_best, plain_best


async def main():
    pairs = {
        "StateOperatorStep.execute": make_pair(
            StateOperatorStep, PlainStateOperatorStep, "operate", STATE_KEYS, OUTPUT_STATE, operation,
            RUNTIME_CONFIG_MAP, FIXED_ARGS),
        "ComponentStep.execute": make_pair(
            ComponentStep, PlainComponentStep, "synthesize", Synthesizer(), {key: key for key in STATE_KEYS},
            OUTPUT_STATE, RUNTIME_CONFIG_MAP, FIXED_ARGS),
    }
    print(f"{'operation':<28}{'native us':>12}{'python us':>12}{'native/python':>16}")
    for label, (native, plain) in pairs.items():
        native_time, plain_time = await compare(native, plain)
        per_await = 1e6 / AWAITS
        print(f"{label:<28}{native_time * per_await:>12.3f}{plain_time * per_await:>12.3f}"
              f"{native_time / plain_time:>16.2f}")


if __name__ == "__main__":
    asyncio.run(main())
