import asyncio
from typing import Any, TypedDict

import pytest
from langgraph.graph import END, START, StateGraph
from support import execute_of

from vorn_pipeline.steps.state_operator_step import StateOperatorStep

CONFIG = {"configurable": {}}


class Stop(BaseException):
    """An exit outside the Exception family."""


class Recording:
    """An operation that keeps every input map and returns a fixed result."""

    def __init__(self, result="done"):
        self.result = result
        self.inputs = []

    def __call__(self, inputs):
        self.inputs.append(inputs)
        return self.result


def raise_value_error(inputs):
    raise ValueError("bad value")


class TestConstruction:
    @pytest.mark.parametrize(
        "input_states, state_map",
        [(["a", "b", "a"], {"a": "a", "b": "b"}), ("ab", {"a": "a", "b": "b"}), ([], {})],
        ids=["repeated-key", "text-is-iterated", "empty"],
    )
    def test_input_states_become_an_identity_map(self, input_states, state_map):
        step = StateOperatorStep("s", input_states, "out", len)
        assert list(step.input_state_map.items()) == list(state_map.items())

    def test_input_states_that_cannot_be_iterated_fail(self):
        with pytest.raises(TypeError):
            StateOperatorStep("s", None, "out", len)

    @pytest.mark.parametrize(
        "given, kept",
        [("out", ["out"]), (("a", "b"), [("a", "b")]), (None, [None]), (["a", "b"], ["a", "b"])],
        ids=["text", "tuple-is-one-key", "none-is-one-key", "list"],
    )
    def test_output_state_is_always_a_list(self, given, kept):
        assert StateOperatorStep("s", [], given, len).output_state == kept

    def test_attributes_and_no_cache(self):
        keys, fixed = ["a"], {"f": 1}
        step = StateOperatorStep("s", ["x"], keys, None, {"c": "k"}, fixed)
        assert step.name == "s" and step.operation is None
        assert step.output_state is keys and step.fixed_args is fixed
        assert step.runtime_config_map == {"c": "k"}
        assert not hasattr(step, "_original_execute")


class TestExecute:
    def test_operation_gets_state_then_config_then_fixed_values(self):
        operation = Recording()
        step = StateOperatorStep("s", ["query", "chunks", "k"], "out", operation,
                                 runtime_config_map={"k": "top_k", "mode": "mode"}, fixed_args={"chunks": "fixed"})
        execute_of(step, {"query": "q", "chunks": [1], "k": 1}, {"configurable": {"top_k": 5, "mode": "m"}})
        assert list(operation.inputs[0].items()) == [("query", "q"), ("chunks", "fixed"), ("k", 5), ("mode", "m")]

    @pytest.mark.parametrize(
        "output_state, result, update",
        [
            ("out", [1, 2], {"out": [1, 2]}),
            ("out", None, {"out": None}),
            (None, "r", {None: "r"}),
            (["a", "b"], (1, 2, 3), {"a": 1, "b": 2}),
            (["a", "b"], [1], {"a": 1}),
            (["a", "b"], {"k1": 1, "k2": 2}, {"a": "k1", "b": "k2"}),
            ([], [1], {}),
        ],
        ids=["one-key", "none-result", "none-key", "longer-result", "shorter-result", "map-result", "empty"],
    )
    def test_result_to_update(self, output_state, result, update):
        step = StateOperatorStep("s", [], output_state, Recording(result))
        assert execute_of(step, {}, {}) == update

    @pytest.mark.parametrize("output_state", [[], ["a", "b"]])
    def test_result_that_cannot_be_iterated_fails_unwrapped(self, output_state):
        step = StateOperatorStep("s", [], output_state, Recording(7))
        with pytest.raises(TypeError):
            execute_of(step, {})

    def test_extended_output_list_is_used_by_the_next_run(self):
        keys = ["a"]
        step = StateOperatorStep("s", [], keys, Recording((1, 2)))
        assert execute_of(step, {}) == {"a": (1, 2)}
        keys.append("b")
        assert execute_of(step, {}) == {"a": 1, "b": 2}

    def test_coroutine_result_is_stored_without_being_awaited(self):
        async def pending():
            return "never awaited"

        produced = pending()
        step = StateOperatorStep("s", [], "out", Recording(produced))
        assert execute_of(step, {})["out"] is produced
        produced.close()

    def test_state_inputs_come_from_a_subclass_override(self):
        class Defaulting(StateOperatorStep):
            def _get_state_inputs(self, state):
                return {"query": state.get("query", "fallback")}

        operation = Recording()
        asyncio.run(Defaulting("s", [], "out", operation).execute({}, {}))
        assert operation.inputs == [{"query": "fallback"}]

    def test_configuration_without_configurable_is_fine_without_config_inputs(self):
        assert execute_of(StateOperatorStep("s", ["x"], "out", Recording()), {"x": 1}, {}) == {"out": "done"}


class TestFailures:
    @pytest.mark.parametrize(
        "config_map, state, config, args",
        [
            (None, {"x": 1}, CONFIG, ("Missing required keys in state: ['query']",)),
            ({"k": "top_k"}, {"query": "q"}, CONFIG, ("Missing required keys in config: ['top_k']",)),
            ({"k": "top_k"}, {"query": "q"}, {}, ("configurable",)),
        ],
        ids=["state-key", "config-key", "no-configurable"],
    )
    def test_input_errors_pass_unwrapped_before_the_operation(self, config_map, state, config, args):
        operation = Recording()
        step = StateOperatorStep("s", ["query"], "out", operation, config_map)
        with pytest.raises(KeyError) as raised:
            execute_of(step, state, config)
        assert raised.type is KeyError and raised.value.args == args
        assert operation.inputs == []

    @pytest.mark.parametrize(
        "operation, cause",
        [(raise_value_error, ValueError), (None, TypeError), (lambda: None, TypeError)],
        ids=["raises", "not-callable", "wrong-arity"],
    )
    def test_operation_failures_are_wrapped_with_the_cause(self, operation, cause):
        step = StateOperatorStep("rank", [], "out", operation)
        with pytest.raises(RuntimeError) as raised:
            execute_of(step, {})
        assert raised.value.args == ("Error executing operation in step rank",)
        assert type(raised.value.__cause__) is cause

    def test_exits_outside_the_exception_family_pass_unwrapped(self):
        def stop(inputs):
            raise Stop()

        coroutine = StateOperatorStep("s", [], "out", stop).execute({}, {})
        with pytest.raises(Stop):
            coroutine.send(None)


class GraphState(TypedDict, total=False):
    query: str
    words: int
    shout: str


def test_runs_as_a_node_of_a_langgraph_graph():
    def analyse(inputs):
        return len(inputs["query"].split()) * inputs["weight"], inputs["query"].upper() + inputs["suffix"]

    step = StateOperatorStep("analyse", ["query"], ["words", "shout"], analyse,
                             runtime_config_map={"weight": "weight"}, fixed_args={"suffix": "!"})
    graph = StateGraph(GraphState)
    step.add_to_graph(graph, [START])
    graph.add_edge("analyse", END)
    final = asyncio.run(graph.compile().ainvoke({"query": "two words"}, config={"configurable": {"weight": 10}}))
    assert final == {"query": "two words", "words": 20, "shout": "TWO WORDS!"}
