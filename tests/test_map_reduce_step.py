from __future__ import annotations

import asyncio
import inspect
from abc import ABC
from typing import TypedDict
from unittest import mock

import pytest
from support import execute_of, run
from vorn_core.schema import Component
from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps.map_reduce_step import MapReduceStep
from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.utils.has_inputs_mixin import HasInputsMixin

CONFIG = {"configurable": {}}


def identity(item):
    return item


def make(input_state_map=None, map_func=identity, **options) -> MapReduceStep:
    return MapReduceStep("mr", input_state_map, "out", map_func, **options)


# --- the class and its constructor ---------------------------------------------------------------


def test_class_shape_and_signature():
    assert MapReduceStep.__mro__ == (MapReduceStep, BasePipelineStep, ABC, HasInputsMixin, object)
    assert [name for name in vars(MapReduceStep) if callable(vars(MapReduceStep)[name])] == [
        "__init__", "execute", "_apply_map", "_prepare_mapped_inputs_for_each_item",
    ]
    parameters = inspect.signature(MapReduceStep.__init__).parameters
    assert list(parameters) == [
        "self", "name", "input_state_map", "output_state", "map_func", "reduce_func", "runtime_config_map", "fixed_args",
    ]
    assert parameters["runtime_config_map"].default is None and parameters["fixed_args"].default is None
    assert inspect.iscoroutinefunction(MapReduceStep.execute) and inspect.iscoroutinefunction(MapReduceStep._apply_map)
    assert not inspect.iscoroutinefunction(MapReduceStep._prepare_mapped_inputs_for_each_item)


def test_constructor_holds_what_it_is_given_and_validates_nothing():
    inputs, reduce_func = {"a": "a"}, len
    step = MapReduceStep(name="mr", input_state_map=inputs, output_state=3, map_func="not callable",
                         reduce_func=reduce_func)
    assert step.input_state_map is inputs and step.map_func == "not callable" and step.reduce_func is reduce_func
    assert step.output_state == 3 and step.runtime_config_map == {} and step.fixed_args == {}
    assert "execute" not in vars(step)


def test_default_reducer_is_one_shared_identity_function():
    first, second = make(), make()
    assert first.reduce_func is second.reduce_func
    assert first.reduce_func is inspect.signature(MapReduceStep.__init__).parameters["reduce_func"].default
    assert list(inspect.signature(first.reduce_func).parameters) == ["results"]
    results = [1, 2]
    assert first.reduce_func(results) is results
    assert "<lambda>" not in vars(inspect.getmodule(MapReduceStep))


# --- item maps -------------------------------------------------------------------------------------


class Pair(tuple):
    pass


SHARED = {"shared": "map"}


@pytest.mark.parametrize(
    "input_state_map, state, configurable, options, items",
    [
        pytest.param({"a": "a", "b": "b", "c": "c"}, {"a": [1, 2], "b": 3, "c": SHARED}, {}, {},
                     [{"a": 1, "b": 3, "c": SHARED}, {"a": 2, "b": 3, "c": SHARED}], id="list-with-broadcast-scalars"),
        pytest.param({"a": "a", "b": "b"}, {"a": (1, 2), "b": Pair(("x", "y"))}, {}, {},
                     [{"a": 1, "b": "x"}, {"a": 2, "b": "y"}], id="tuples-and-subclasses-split"),
        pytest.param({"s": "s", "m": "m", "r": "r"}, {"s": "text", "m": {1: 2}, "r": range(2)}, {}, {},
                     [{"s": "text", "m": {1: 2}, "r": range(2)}], id="text-maps-ranges-repeat-whole"),
        pytest.param({"a": "a"}, {"a": [1, 2]}, {"k": [10, 20]}, {"runtime_config_map": {"c": "k", "gone": "nope"},
                                                                  "fixed_args": {"f": ("p", "q")}},
                     [{"a": 1, "c": 10, "gone": None, "f": "p"}, {"a": 2, "c": 20, "gone": None, "f": "q"}],
                     id="config-and-fixed-lists-split"),
        pytest.param({"a": "a", "b": "b"}, {"a": "state", "b": 1}, {}, {"fixed_args": {"a": [7, 8]}},
                     [{"a": 7, "b": 1}, {"a": 8, "b": 1}], id="fixed-wins-at-the-state-inputs-place"),
        pytest.param({"a": "a", "b": "b"}, {"a": [], "b": ()}, {}, {}, [], id="all-lists-empty"),
        pytest.param(None, {"ignored": [1]}, {}, {}, [{}], id="no-inputs"),
    ],
)
def test_item_maps(input_state_map, state, configurable, options, items):
    step = make(input_state_map, **options)
    config = {"configurable": configurable}
    made = step._prepare_mapped_inputs_for_each_item(state, config)
    assert made == items
    assert [list(item) for item in made] == [list(item) for item in items]
    repeated = {key: value for key, value in step._prepare_mapped_inputs(state, config).items()
                if not isinstance(value, (list, tuple))}
    assert all(item[key] is value for item in made for key, value in repeated.items())


def test_without_list_inputs_the_merged_map_itself_is_the_one_item():
    merged = {"q": "text"}

    class Prepared(MapReduceStep):
        def _prepare_mapped_inputs(self, state, config):
            return merged

    made = Prepared("mr", None, "out", identity)._prepare_mapped_inputs_for_each_item({}, CONFIG)
    assert len(made) == 1 and made[0] is merged


def test_list_values_are_the_inputs_own_elements_never_copies():
    element = {"deep": []}
    made = make({"a": "a"})._prepare_mapped_inputs_for_each_item({"a": [element]}, CONFIG)
    assert made[0]["a"] is element


def test_list_subclass_elements_and_length_come_through_its_own_methods():
    class Doubled(list):
        def __len__(self):
            return 2

        def __getitem__(self, index):
            return f"item {index}"

    made = make({"a": "a"})._prepare_mapped_inputs_for_each_item({"a": Doubled()}, CONFIG)
    assert made == [{"a": "item 0"}, {"a": "item 1"}]


@pytest.mark.parametrize(
    "state, lengths",
    [({"a": [1, 2], "b": [1, 2], "c": [1, 2, 3]}, "[2, 2, 3]"), ({"a": [], "b": (1,), "c": [5, 6]}, "[0, 1, 2]")],
)
def test_unequal_lengths(state, lengths):
    step = make({"a": "a", "b": "b", "c": "c"})
    message = f"All iterable inputs must have the same length. Found lengths: {lengths}"
    with pytest.raises(ValueError) as direct:
        step._prepare_mapped_inputs_for_each_item(state, CONFIG)
    assert str(direct.value) == message
    with pytest.raises(RuntimeError, match="^Error executing MapReduceStep mr$") as wrapped:
        execute_of(step, state)
    assert type(wrapped.value.__cause__) is ValueError and str(wrapped.value.__cause__) == message


def test_item_maps_match_the_python_twin():
    def twin(inputs):
        list_inputs = {key: value for key, value in inputs.items() if isinstance(value, (list, tuple))}
        if not list_inputs:
            return [inputs]
        lengths = [len(value) for value in list_inputs.values()]
        if len(set(lengths)) > 1:
            raise ValueError(f"All iterable inputs must have the same length. Found lengths: {lengths}")
        return [{key: list_inputs[key][i] if key in list_inputs else value for key, value in inputs.items()}
                for i in range(lengths[0])]

    state = {"q": list(range(50)), "r": tuple(range(50, 100)), "s": "x", "t": None, "u": [[1]] * 50}
    step = make({key: key for key in state}, fixed_args={"v": 1.5})
    merged = step._prepare_mapped_inputs(state, CONFIG)
    assert step._prepare_mapped_inputs_for_each_item(state, CONFIG) == twin(merged)


# --- map calls and reduction -----------------------------------------------------------------------


def test_results_stay_in_item_order_when_later_items_finish_first():
    finished = []

    async def slower_for_earlier_items(item):
        await asyncio.sleep(0.01 * (3 - item["n"]))
        finished.append(item["n"])
        return item["n"] * 10

    step = make({"n": "n"}, slower_for_earlier_items)
    assert execute_of(step, {"n": [0, 1, 2]}) == {"out": [0, 10, 20]}
    assert finished == [2, 1, 0]


def test_every_map_call_runs_in_a_task_of_its_own_and_all_start_together():
    async def scenario():
        started, tasks = [], []
        gate = asyncio.Event()

        async def record(item):
            started.append(item["n"])
            tasks.append(asyncio.current_task())
            if len(started) == 3:
                gate.set()
            await gate.wait()
            return item["n"]

        caller = asyncio.current_task()
        result = await asyncio.wait_for(make({"n": "n"}, record).execute({"n": [1, 2, 3]}, CONFIG), 5)
        return result, started, tasks, caller

    result, started, tasks, caller = asyncio.run(scenario())
    assert result == {"out": [1, 2, 3]} and started == [1, 2, 3]
    assert len(set(tasks)) == 3 and caller not in tasks


def test_synchronous_map_calls_run_one_after_another_in_item_order():
    seen = []
    step = make({"n": "n"}, lambda item: seen.append(item["n"]))
    assert execute_of(step, {"n": ["a", "b", "c"]}) == {"out": [None, None, None]}
    assert seen == ["a", "b", "c"]


class Scorer(Component):
    def __init__(self):
        self.calls = []

    async def run(self, **kwargs):
        self.calls.append(kwargs)
        await asyncio.sleep(0)
        return kwargs.get("doc", "no doc")


def test_component_map_function_receives_the_item_entries_as_keywords_only():
    scorer = Scorer()
    step = make({"doc": "docs", "query": "query"}, scorer)
    state = {"docs": ["d1", "d2"], "query": "q", "event_emitter": object()}
    assert execute_of(step, state) == {"out": ["d1", "d2"]}
    assert scorer.calls == [{"doc": "d1", "query": "q"}, {"doc": "d2", "query": "q"}]
    assert execute_of(make(None, scorer), {}) == {"out": ["no doc"]} and scorer.calls[-1] == {}


@pytest.mark.parametrize("reducer_kind", ["plain", "coroutine"])
def test_reducer_is_called_once_with_the_results_and_awaited_when_it_returns_a_coroutine(reducer_kind):
    received = []

    def plain(results):
        received.append(results)
        return sum(results)

    async def coroutine(results):
        await asyncio.sleep(0)
        return plain(results)

    step = make({"n": "n"}, lambda item: item["n"], reduce_func=plain if reducer_kind == "plain" else coroutine)
    assert execute_of(step, {"n": [1, 2, 3]}) == {"out": 6}
    assert execute_of(step, {"n": []}) == {"out": 0}
    assert received == [[1, 2, 3], []]


def test_empty_lists_make_no_map_call_and_reduce_an_empty_list():
    calls = []
    assert execute_of(make({"n": "n"}, calls.append), {"n": []}) == {"out": []} and calls == []


def test_a_future_returned_by_the_map_function_is_the_items_result_unawaited():
    async def scenario():
        future = asyncio.get_running_loop().create_future()
        return await make(None, lambda item: future).execute({}, CONFIG), future

    result, future = asyncio.run(scenario())
    assert result == {"out": [future]} and not future.done()


def test_component_test_runs_on_every_call_against_the_modules_component():
    class Both:
        async def run(self, **kwargs):
            return "as component"

        def __call__(self, item):
            return "as callable"

    step = make(None, Both())
    assert execute_of(step, {}) == {"out": ["as callable"]}
    with mock.patch("vorn_pipeline.steps.map_reduce_step.Component", Both):
        assert execute_of(step, {}) == {"out": ["as component"]}


def test_map_function_gets_the_item_map_itself():
    seen, item = [], {"a": 1}
    step = make({"a": "a"}, seen.append)
    step._prepare_mapped_inputs_for_each_item = lambda state, config: [item]
    execute_of(step, {})
    assert seen[0] is item


# --- failures --------------------------------------------------------------------------------------


async def fails_on_two(item):
    await asyncio.sleep(0.01 if item["n"] == 1 else 0)
    if item["n"] >= 2:
        raise ValueError(f"item {item['n']}")
    return item["n"]


def failing_reducer(results):
    raise LookupError("reduce failed")


async def failing_coroutine_reducer(results):
    raise LookupError("reduce coroutine failed")


@pytest.mark.parametrize(
    "step, state, config, cause, text",
    [
        (make({"a": "missing"}), {}, CONFIG, KeyError, "'missing'"),
        (make(runtime_config_map={"c": "k"}), {}, {}, KeyError, "'configurable'"),
        (make(None, "not callable"), {}, CONFIG, TypeError, None),
        (make({"n": "n"}, fails_on_two), {"n": [1, 2, 3]}, CONFIG, ValueError, "item 2"),
        (make(reduce_func=failing_reducer), {}, CONFIG, LookupError, "reduce failed"),
        (make(reduce_func=failing_coroutine_reducer), {}, CONFIG, LookupError, "reduce coroutine failed"),
    ],
    ids=["missing-state-key", "no-configurable", "map-not-callable", "first-failing-map-call", "reducer-raises",
         "reducer-coroutine-raises"],
)
def test_failures_are_wrapped_with_their_causes(step, state, config, cause, text):
    with pytest.raises(RuntimeError) as failure:
        execute_of(step, state, config)
    assert str(failure.value) == "Error executing MapReduceStep mr"
    assert type(failure.value.__cause__) is cause
    if text is not None:
        assert str(failure.value.__cause__) == text


def test_component_without_a_usable_run_is_wrapped():
    class Broken(Component):
        run = None

    with pytest.raises(RuntimeError, match="^Error executing MapReduceStep mr$") as failure:
        execute_of(make(None, Broken()), {})
    assert isinstance(failure.value.__cause__, TypeError)


def test_item_that_is_no_mapping_fails_for_a_component_map_function_as_double_star_does():
    class Unmapped(MapReduceStep):
        def _prepare_mapped_inputs_for_each_item(self, state, config):
            return [None]

    scorer = Scorer()
    with pytest.raises(RuntimeError, match="^Error executing MapReduceStep mr$") as failure:
        execute_of(Unmapped("mr", None, "out", scorer), {})
    with pytest.raises(TypeError) as host:
        scorer.run(**None)
    cause = failure.value.__cause__
    assert type(cause) is TypeError and str(cause) == str(host.value)
    assert str(cause) == "test_map_reduce_step.Scorer.run() argument after ** must be a mapping, not NoneType"
    assert scorer.calls == []


def test_missing_state_key_fails_unwrapped_when_item_maps_are_asked_for_directly():
    with pytest.raises(KeyError):
        make({"a": "missing"})._prepare_mapped_inputs_for_each_item({}, CONFIG)


# --- on the real engine ----------------------------------------------------------------------------


class ScoreState(TypedDict, total=False):
    docs: list[str]
    query: str
    scores: list[int]


def test_map_reduce_as_a_pipeline_node():
    async def score(item):
        await asyncio.sleep(0)
        return len(item["doc"]) * item["weight"]

    step = MapReduceStep("score", {"doc": "docs"}, "scores", score, sorted, runtime_config_map={"weight": "w"})
    pipeline = Pipeline([step], state_type=ScoreState)
    final = run(pipeline.invoke({"docs": ["ccc", "a", "bb"], "query": "q"}, {"w": 2}))
    assert final["scores"] == [2, 4, 6]


def test_steps_package_exports_the_class():
    import vorn_pipeline.steps as package

    assert package.MapReduceStep is MapReduceStep and "MapReduceStep" in package.__all__
