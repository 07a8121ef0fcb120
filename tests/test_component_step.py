import ast
import asyncio
from types import MappingProxyType, SimpleNamespace
from typing import Any, TypedDict

import pytest
from langgraph.graph import END, START, StateGraph
from vorn_core.event.event_emitter import EventEmitter
from vorn_core.schema import ArgUsages, Component, RunProfile

from vorn_pipeline.steps.component_step import ComponentStep
from support import CONFIG_EMITTER, EMITTER_PRECEDENCE, STATE_EMITTER, execute_of

CONFIG = {"configurable": {}}


class Recorder(Component):
    """Returns a fixed result and keeps the keyword inputs of every run."""

    def __init__(self, result="answer"):
        self.result = result
        self.calls = []

    async def _run(self, query, **extra):
        self.calls.append({"query": query, **extra})
        return self.result


class Failing(Component):
    async def _run(self, query):
        raise ValueError("retriever down")


class NotAwaitable(Component):
    async def _run(self, query):
        return None

    def run(self, **kwargs):
        return 5


class WithoutRun:
    """Offers a run profile and nothing to run."""

    run_profile = Recorder().run_profile


def profile_requiring(names):
    return RunProfile(arg_usages=ArgUsages(required=list(names)))


def recorder_step(output_state=None, result="answer", **maps):
    recorder = Recorder(result)
    step = ComponentStep("answer_step", recorder, maps.pop("input_state_map", {"query": "user_query"}),
                         output_state, **maps)
    return step, recorder


class KeysOnly:
    def keys(self):
        return ["query"]


class Lookup(KeysOnly):
    def __getitem__(self, key):
        return f"looked up {key}"


class KeysTwice(Lookup):
    def keys(self):
        return ["query", "query"]


class KeysFail(Lookup):
    def keys(self):
        raise AttributeError("keys failed")


class LookupFails(Lookup):
    def __getitem__(self, key):
        raise KeyError(key)


class HidesEntries(dict):
    """A dict whose own iteration leaves out all but "query": `**` then reads it through keys()."""

    def __iter__(self):
        return iter(["query"])

    def keys(self):
        return ["query"]


# What a subclass's _prepare_inputs may return in place of a mapping of inputs.
PREPARED = {
    "None": None,
    "number": 5,
    "list": ["query"],
    "keys without lookup": KeysOnly(),
    "keys and lookup": Lookup(),
    "a key twice": KeysTwice(),
    "keys raises AttributeError": KeysFail(),
    "lookup raises KeyError": LookupFails(),
    "dict iterating over some of its entries": HidesEntries(query="stored", hidden="left out"),
    "read-only proxy": MappingProxyType({"query": "proxy"}),
}


async def prepared_execute_twin(step, state, config):
    """ComponentStep.execute after input validation, for a step without output keys, written in
    Python."""
    inputs = step._prepare_inputs(state, config)
    try:
        await step.component.run(**inputs)
    except Exception as error:
        raise RuntimeError(f"Error executing component {step.name}") from error


def outcome_of(coroutine):
    """The result of a run, or the wrapping error and its cause, by type and text."""
    try:
        return "returned", asyncio.run(coroutine)
    except RuntimeError as error:
        cause = error.__cause__
        return type(error), str(error), type(cause), str(cause), error.__context__ is cause


class TestConstruction:
    @pytest.mark.parametrize(
        "given, kept",
        [(None, None), ("answer", ["answer"]), (["a", "b"], ["a", "b"]), (("a", "b"), [("a", "b")])],
        ids=["none", "text", "list", "tuple-is-one-key"],
    )
    def test_output_state_is_held_as_a_list_of_keys(self, given, kept):
        step, _ = recorder_step(given)
        assert step.output_state == kept

    def test_list_output_state_is_the_very_object(self):
        keys = ["a"]
        step, _ = recorder_step(keys)
        assert step.output_state is keys

    def test_both_base_constructors_run_and_no_cache_is_set(self):
        step, recorder = recorder_step(runtime_config_map={"top_k": "k"})
        assert step.name == "answer_step"
        assert step.component is recorder
        assert step.runtime_config_map == {"top_k": "k"} and step.fixed_args == {}
        assert not hasattr(step, "_original_execute")

    def test_base_constructors_are_read_from_the_module_at_call_time(self, monkeypatch):
        import vorn_pipeline.steps.component_step as module

        seen = []

        class Base(module.BasePipelineStep):
            def __init__(self, name):
                seen.append(name)
                self.name = name

        monkeypatch.setattr(module, "BasePipelineStep", Base)
        recorder_step()
        assert seen == ["answer_step"]


class TestOutputMapping:
    @pytest.mark.parametrize(
        "output_state, result, update",
        [
            (None, [1, 2], None),
            ("answer", [1, 2], {"answer": [1, 2]}),
            (["answer"], {"k": "v"}, {"answer": {"k": "v"}}),
            (["a", "b"], ("x", "y", "z"), {"a": "x", "b": "y"}),
            (["a", "b", "c"], ["x"], {"a": "x"}),
            (["a", "b"], {"k1": 1, "k2": 2}, {"a": "k1", "b": "k2"}),
            (["a", "a"], "xy", {"a": "y"}),
            ([], [1, 2], {}),
        ],
        ids=["none", "one-key", "one-key-list", "longer-result", "shorter-result", "map-result", "repeated-key", "empty"],
    )
    def test_result_to_update(self, output_state, result, update):
        step, recorder = recorder_step(output_state, result)
        assert execute_of(step, {"user_query": "q"}) == update
        assert len(recorder.calls) == 1

    def test_one_key_stores_the_result_object_itself(self):
        result = [1, 2]
        step, _ = recorder_step("answer", result)
        assert execute_of(step, {"user_query": "q"})["answer"] is result

    def test_no_more_items_are_drawn_than_there_are_keys(self):
        drawn = []

        def items():
            for item in range(5):
                drawn.append(item)
                yield item

        step, _ = recorder_step(["a", "b"], items())
        assert execute_of(step, {"user_query": "q"}) == {"a": 0, "b": 1}
        assert drawn == [0, 1]

    @pytest.mark.parametrize("output_state", [[], ["a", "b"]])
    def test_result_that_cannot_be_iterated_fails_unwrapped(self, output_state):
        step, _ = recorder_step(output_state, 42)
        with pytest.raises(TypeError):
            execute_of(step, {"user_query": "q"})

    def test_extended_output_list_is_used_by_the_next_run(self):
        keys = ["a"]
        step, _ = recorder_step(keys, ("x", "y"))
        assert execute_of(step, {"user_query": "q"}) == {"a": ("x", "y")}
        keys.append("b")
        assert execute_of(step, {"user_query": "q"}) == {"a": "x", "b": "y"}


class TestInputs:
    def test_inputs_merge_state_config_and_fixed_arguments(self):
        step, recorder = recorder_step(
            runtime_config_map={"top_k": "k"}, fixed_args={"mode": "fast", "top_k": 9},
            input_state_map={"query": "user_query", "history": "history"})
        execute_of(step, {"user_query": "q", "history": []}, {"configurable": {"k": 3}})
        assert recorder.calls == [{"query": "q", "history": [], "top_k": 9, "mode": "fast"}]

    def test_required_argument_covered_by_a_fixed_none_passes(self):
        step, recorder = recorder_step(input_state_map=None, fixed_args={"query": None})
        assert step.input_state_map == {}
        execute_of(step, {})
        assert recorder.calls == [{"query": None}]

    def test_required_arguments_are_parameters_recorded_with_none_and_listed_ones(self):
        class EqualsNone:
            def __eq__(self, other):
                return other is None

        parameter = lambda default: SimpleNamespace(default=default)
        profile = SimpleNamespace(
            method_signatures={
                "_run": SimpleNamespace(parameters={"query": parameter(None), "top_k": parameter(5)}),
                "other": SimpleNamespace(parameters={"locale": parameter(None), "mode": parameter(EqualsNone())}),
            },
            arg_usages=SimpleNamespace(required=("history",)),
        )
        component = type("Profiled", (Recorder,), {"run_profile": profile})()
        step = ComponentStep("s", component, {"query": "user_query"})
        assert step._get_required_arguments() == {"query", "locale", "history"}
        with pytest.raises(KeyError) as raised:
            execute_of(step, {"user_query": "q"})
        assert raised.value.args[0].startswith("Missing required arguments: [")
        assert sorted(ast.literal_eval(raised.value.args[0].split(": ", 1)[1])) == ["history", "locale"]

    def test_required_arguments_come_from_a_subclass_override(self):
        class Stricter(ComponentStep):
            def _get_required_arguments(self):
                return {"query", "locale"}

        step = Stricter("s", Recorder(), {"query": "user_query"})
        with pytest.raises(KeyError) as raised:
            execute_of(step, {"user_query": "q"})
        assert raised.value.args == ("Missing required arguments: ['locale']",)

    def test_argument_listed_twice_as_required_is_reported_once(self):
        profile = profile_requiring(["query", "locale", "locale"])
        component = type("Listed", (Recorder,), {"run_profile": profile})()
        with pytest.raises(KeyError) as raised:
            execute_of(ComponentStep("s", component, {"query": "user_query"}), {"user_query": "q"})
        assert raised.value.args == ("Missing required arguments: ['locale']",)

    def test_many_keyword_inputs_reach_the_component(self):
        fixed = {f"option_{index}": index for index in range(20)}
        step, recorder = recorder_step(fixed_args=fixed)
        execute_of(step, {"user_query": "q"})
        assert recorder.calls == [{"query": "q", **fixed}]

    @staticmethod
    def prepared_step(inputs):
        class Prepared(ComponentStep):
            def _prepare_inputs(self, state, config):
                return inputs

        recorder = Recorder()
        return Prepared("s", recorder, {"query": "user_query"}), recorder

    def test_prepared_mapping_of_another_type_is_unpacked_as_keywords(self):
        step, recorder = self.prepared_step(MappingProxyType({"query": "proxy"}))
        execute_of(step, {"user_query": "q"})
        assert recorder.calls == [{"query": "proxy"}]

    def test_prepared_key_that_is_no_name_fails_inside_the_wrapping(self):
        step, recorder = self.prepared_step({1: "not a name"})
        with pytest.raises(RuntimeError) as raised:
            execute_of(step, {"user_query": "q"})
        assert type(raised.value.__cause__) is TypeError
        assert recorder.calls == []

    @pytest.mark.parametrize("prepared", PREPARED.values(), ids=PREPARED)
    def test_prepared_inputs_are_unpacked_as_the_hosts_double_star_unpacks_them(self, prepared):
        native_step, native_recorder = self.prepared_step(prepared)
        twin_step, twin_recorder = self.prepared_step(prepared)
        native = outcome_of(native_step.execute({"user_query": "q"}, CONFIG))
        assert native == outcome_of(prepared_execute_twin(twin_step, {"user_query": "q"}, CONFIG))
        assert native_recorder.calls == twin_recorder.calls
        if prepared is None:
            assert native[3] == "vorn_core.schema.Component.run() argument after ** must be a mapping, not NoneType"

    def test_state_inputs_come_from_a_subclass_override(self):
        class Rewriting(ComponentStep):
            def _get_state_inputs(self, state):
                return {"query": state["user_query"].upper()}

        recorder = Recorder()
        step = Rewriting("s", recorder, {"query": "user_query"})
        execute_of(step, {"user_query": "q"})
        assert recorder.calls == [{"query": "Q"}]


EMITTER_CASES = EMITTER_PRECEDENCE + [
    pytest.param({"event_emitter": "not an emitter"}, {}, "not an emitter", id="type-not-tested"),
]


class TestEventEmitter:
    @pytest.mark.parametrize("state_extra, configurable, expected", EMITTER_CASES)
    def test_precedence(self, state_extra, configurable, expected):
        step, recorder = recorder_step(fixed_args={"event_emitter": "fixed"})
        execute_of(step, {"user_query": "q", **state_extra}, {"configurable": configurable})
        assert recorder.calls[0]["event_emitter"] is expected

    def test_no_emitter_anywhere_passes_none_of_it(self):
        step, recorder = recorder_step()
        execute_of(step, {"user_query": "q"})
        assert recorder.calls == [{"query": "q"}]

    def test_emitter_does_not_cover_a_required_argument(self):
        class NeedsEmitter(Component):
            async def _run(self, query, event_emitter):
                return event_emitter

        step = ComponentStep("s", NeedsEmitter(), {"query": "user_query"})
        with pytest.raises(KeyError) as raised:
            execute_of(step, {"user_query": "q", "event_emitter": STATE_EMITTER})
        assert raised.value.args == ("Missing required arguments: ['event_emitter']",)


class TestFailures:
    @pytest.mark.parametrize(
        "maps, state, config, error, args",
        [
            ({"runtime_config_map": {"top_k": "k"}}, {}, {"configurable": {"k": 1}},
             KeyError, ("Missing required keys in state: ['user_query']",)),
            ({"runtime_config_map": {"top_k": "k"}}, {"user_query": "q"}, {"configurable": {}},
             KeyError, ("Missing required keys in config: ['k']",)),
            ({"input_state_map": {"question": "user_query"}}, {"user_query": "q"}, CONFIG,
             KeyError, ("Missing required arguments: ['query']",)),
            ({}, {"user_query": "q"}, {}, KeyError, ("configurable",)),
        ],
        ids=["state-key", "config-key", "required-argument", "no-configurable"],
    )
    def test_input_errors_pass_unwrapped_and_the_component_never_runs(self, maps, state, config, error, args):
        step, recorder = recorder_step("answer", **maps)
        with pytest.raises(error) as raised:
            execute_of(step, state, config)
        assert raised.type is error and raised.value.args == args
        assert recorder.calls == []

    def test_component_without_run_profile_fails_with_the_lookup_error(self):
        step = ComponentStep("s", object(), {"query": "user_query"})
        with pytest.raises(AttributeError):
            execute_of(step, {"user_query": "q"})

    @pytest.mark.parametrize(
        "component, cause",
        [(Failing(), ValueError), (NotAwaitable(), TypeError), (WithoutRun(), AttributeError)],
        ids=["run-raises", "run-not-awaitable", "no-run"],
    )
    def test_run_failures_are_wrapped_with_the_cause(self, component, cause):
        step = ComponentStep("retrieve", component, {"query": "user_query"}, "answer")
        with pytest.raises(RuntimeError) as raised:
            execute_of(step, {"user_query": "q"})
        assert raised.value.args == ("Error executing component retrieve",)
        assert type(raised.value.__cause__) is cause


class GraphState(TypedDict, total=False):
    user_query: str
    top_k: int
    answer: Any


def test_runs_as_a_node_of_a_langgraph_graph():
    recorder = Recorder(result=("first", "second"))
    step = ComponentStep("answer_step", recorder, {"query": "user_query"}, ["answer", "top_k"],
                         runtime_config_map={"limit": "limit"})
    emitter = EventEmitter()
    graph = StateGraph(GraphState)
    assert step.add_to_graph(graph, [START]) == ["answer_step"]
    graph.add_edge("answer_step", END)
    final = asyncio.run(graph.compile().ainvoke(
        {"user_query": "q"}, config={"configurable": {"limit": 4, "event_emitter": emitter}}))
    assert final == {"user_query": "q", "answer": "first", "top_k": "second"}
    assert recorder.calls == [{"query": "q", "limit": 4, "event_emitter": emitter}]
