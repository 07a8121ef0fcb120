import asyncio
from abc import ABC
import contextlib
import dataclasses
import inspect
import operator
import re
import sys
import threading
import warnings
from typing import Annotated, Any, Callable, TypedDict
from unittest import mock

import pytest
from langgraph.graph import END, START, StateGraph
from vorn_core.event.event_emitter import EventEmitter
from vorn_core.schema import Component

from support import EMITTER_PRECEDENCE, TextFails, context_chain
from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps import ConditionalStep, ParallelStep, if_else, no_op
from vorn_pipeline.steps import conditional_step as module
from vorn_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionType
from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.steps.terminator_step import TerminatorStep

CONFIG = {"configurable": {}}
NO_DEFAULT = ("No default branch (__default__) defined in ConditionalStep '{}'. "
              "This may lead to runtime errors if conditions return unexpected values.")


class TrailState(TypedDict, total=False):
    choice: Any
    inner: Any
    route: Any
    trail: Annotated[list[str], operator.add]


class Visit(BasePipelineStep):
    """Appends its name to the run's trail."""

    async def execute(self, state, config):
        return {"trail": [self.name]}


def visits(*names):
    return [Visit(name) for name in names]


def pick(key):
    """A condition that routes by the value under `key` in the merged inputs."""
    return lambda inputs: inputs[key]


def router(name="router", branches=None, condition=None, **options):
    """A step whose default-branch warning, tested on its own, is kept out of the way."""
    branches = {DEFAULT_BRANCH: Visit("d")} if branches is None else branches
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ConditionalStep(name, branches, condition, **options)


def select(step, state, config=CONFIG):
    """The route that `select_path` returns, with the warnings it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        route = asyncio.run(step.select_path(state, config))
    return route, [str(warning.message) for warning in caught]


def trail_of(pipeline, state=None, config=None):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        final = asyncio.run(pipeline.invoke({"trail": [], **(state or {})}, config))
    return final["trail"], [str(warning.message) for warning in caught]


class TestModule:
    def test_names_in_the_order_the_module_makes_them(self):
        names = [name for name in vars(module) if not name.startswith("__")]
        assert names == [
            "asyncio", "inspect", "dataclass", "Any", "Callable", "warn", "EventEmitter", "Component",
            "RunnableConfig", "StateGraph", "BasePipelineStep", "TerminatorStep", "HasInputsMixin",
            "MERMAID_HEADER", "combine_mermaid_diagrams", "extract_step_diagrams", "ConditionType",
            "DEFAULT_BRANCH", "ConditionInputs", "ConditionalStep",
        ]
        assert module.warn is warnings.warn and module.asyncio is asyncio

    def test_branch_key_and_condition_type(self):
        assert DEFAULT_BRANCH == "__default__"
        assert ConditionType == Component | Callable[[dict[str, Any]], str]

    def test_condition_inputs_is_a_plain_data_class(self):
        ConditionInputs = module.ConditionInputs
        assert dataclasses.is_dataclass(ConditionInputs) and ConditionInputs.__bases__ == (object,)
        fields = [(field.name, str(field.type)) for field in dataclasses.fields(ConditionInputs)]
        assert fields == [("merged", "dict[str, typing.Any]"), ("mapped", "dict[str, typing.Any]"),
                          ("event_emitter", "vorn_core.event.event_emitter.EventEmitter | None")]
        inputs = ConditionInputs({"a": 1}, mapped={}, event_emitter=None)
        assert inputs == ConditionInputs({"a": 1}, {}, None)
        assert repr(inputs) == "ConditionInputs(merged={'a': 1}, mapped={}, event_emitter=None)"
        with pytest.raises(TypeError):
            hash(inputs)
        with pytest.raises(TypeError):
            ConditionInputs({}, {})

    def test_members_in_definition_order(self):
        members = [name for name, value in vars(ConditionalStep).items()
                   if (callable(value) or isinstance(value, staticmethod))
                   and (not name.startswith("__") or name == "__init__")]
        assert members == [
            "__init__", "_initialize_condition", "add_to_graph", "_add_branch_to_graph",
            "_get_branch_entry_point", "_get_active_endpoints", "_get_step_by_name", "_get_state_inputs",
            "_prepare_input_data", "_execute_condition", "select_path", "get_all_steps", "execute",
            "_get_base_diagram", "_get_step_diagrams", "get_mermaid_diagram",
        ]
        assert ConditionalStep.__mro__[1:] == (BasePipelineStep, ABC, module.HasInputsMixin, object)
        assert isinstance(vars(ConditionalStep)["_initialize_condition"], staticmethod)
        assert inspect.iscoroutinefunction(ConditionalStep._execute_condition)
        for name in ("execute", "select_path"):
            assert inspect.iscoroutinefunction(getattr(ConditionalStep, name))

    def test_constructor_signature(self):
        parameters = inspect.signature(ConditionalStep.__init__).parameters
        assert list(parameters) == ["self", "name", "branches", "condition", "input_state_map", "output_state",
                                    "condition_aggregator", "runtime_config_map", "fixed_args"]
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters.values())
        defaults = {name: p.default for name, p in parameters.items() if p.default is not inspect.Parameter.empty}
        assert list(defaults) == ["condition", "input_state_map", "output_state", "condition_aggregator",
                                  "runtime_config_map", "fixed_args"]
        assert inspect.signature(ConditionalStep.__init__).return_annotation is inspect.Signature.empty


class TestConstruction:
    def test_attributes(self):
        branches, state_map = {DEFAULT_BRANCH: []}, {"q": "query"}
        aggregate = "".join
        step = ConditionalStep("s", branches, None, state_map, "route", aggregate)
        assert step.name == "s" and step.branches is branches and step.input_state_map is state_map
        assert step.condition is None and step.output_state == "route" and step.condition_aggregator is aggregate
        assert step._selected_route is None
        assert step.runtime_config_map == {} and step.fixed_args == {}
        assert not hasattr(step, "_original_execute")

    def test_falsy_input_maps_become_new_maps_of_each_step(self):
        first, second = router(input_state_map={}), router()
        assert first.input_state_map == {} and first.input_state_map is not second.input_state_map
        assert first.fixed_args is not second.fixed_args

    def test_missing_default_branch_warns_at_the_callers_line(self):
        with pytest.warns(UserWarning) as caught:
            step = ConditionalStep("router", {"a": Visit("a")})
        line = sys._getframe().f_lineno - 1
        assert [str(warning.message) for warning in caught] == [NO_DEFAULT.format("router")]
        assert caught[0].category is UserWarning and (caught[0].filename, caught[0].lineno) == (__file__, line)
        assert step._selected_route is None

    def test_default_branch_present_gives_no_warning(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            router(branches={"a": Visit("a"), DEFAULT_BRANCH: []})

    def test_warning_goes_through_the_modules_own_warn(self):
        with mock.patch("vorn_pipeline.steps.conditional_step.warn") as warn:
            ConditionalStep(7, {})
        assert warn.call_count == 1
        assert warn.call_args.args == (NO_DEFAULT.format(7),)
        assert set(warn.call_args.kwargs) == {"stacklevel"}

    def test_warning_raised_as_error_after_attributes_are_set(self):
        created = []

        class Kept(ConditionalStep):
            def __init__(self, *args):
                created.append(self)
                super().__init__(*args)

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning):
                Kept("k", {}, len)
        assert created[0].condition == [len] and created[0]._selected_route is None

    def test_default_aggregator_is_one_shared_function(self):
        default = inspect.signature(ConditionalStep.__init__).parameters["condition_aggregator"].default
        assert router().condition_aggregator is default is router().condition_aggregator
        assert router(condition_aggregator=None).condition_aggregator is None

    @pytest.mark.parametrize("results, key", [
        (["a"], "a"), (["a", "b"], "a;b"), ([True, 1, None], "True;1;None"), ([], ""), (iter(["x", "y"]), "x;y"),
    ])
    def test_default_aggregator(self, results, key):
        assert router().condition_aggregator(results) == key


class Plain(Component):
    """A component that is not callable."""

    async def _run(self, **kwargs):
        return "a"


class CallableObject:
    def __call__(self, inputs):
        return "a"


class TestConditionCheck:
    def test_none_stays_none(self):
        assert router().condition is None

    def test_one_condition_becomes_a_new_list(self):
        condition = CallableObject()
        assert router(condition=condition).condition == [condition]

    @pytest.mark.parametrize("conditions", [[], [len, Plain()]], ids=["empty", "two"])
    def test_a_list_is_held_as_given(self, conditions):
        assert router(condition=conditions).condition is conditions

    @pytest.mark.parametrize("condition", [str, CallableObject(), Plain(), len, print, lambda inputs: "a"])
    def test_components_and_callables_pass(self, condition):
        assert router(condition=condition).condition == [condition]

    @pytest.mark.parametrize("condition", [(len, len), "text", [len, 3, len], 0],
                             ids=["tuple", "text", "one-bad-item", "number"])
    def test_anything_else_is_refused(self, condition):
        with pytest.raises(TypeError, match="^All conditions must be either Component or Callable$"):
            router(condition=condition)

    def test_a_subclass_may_replace_the_check(self):
        class Lenient(ConditionalStep):
            @staticmethod
            def _initialize_condition(condition):
                return ["replaced", condition]

        step = Lenient("s", {DEFAULT_BRANCH: []}, 3)
        assert step.condition == ["replaced", 3]


# --- graph wiring --------------------------------------------------------------------------------


def wired(step, previous=(START,), graph=None):
    graph = graph or StateGraph(TrailState)
    exits = step.add_to_graph(graph, list(previous))
    return graph, exits


def path_map(graph, source):
    (branch,) = graph.branches[source].values()
    return branch.ends


def routing_function(graph, source):
    (branch,) = graph.branches[source].values()
    return branch.path.func


class TestWiring:
    def test_routing_node_branches_and_path_map(self):
        a, b, c = visits("a", "b", "c")
        step = router(branches={"x": a, DEFAULT_BRANCH: [b, c]})
        graph, exits = wired(step)
        assert list(graph.nodes) == ["router", "a", "b", "c"]
        assert graph.edges == {(START, "router"), ("b", "c")}
        assert path_map(graph, "router") == {"x": "a", DEFAULT_BRANCH: "b"}
        assert sorted(exits) == ["a", "c"]
        assert graph.nodes["router"].runnable.afunc.__self__ is step

    def test_terminator_inside_a_list_stops_the_walk(self):
        a, b = visits("a", "b")
        step = router(branches={"x": [a, TerminatorStep("t"), b], DEFAULT_BRANCH: Visit("d")})
        graph, exits = wired(step)
        assert list(graph.nodes) == ["router", "a", "t", "d"]
        assert graph.edges == {(START, "router"), ("a", "t"), ("t", END)}
        assert exits == ["d"]

    def test_terminator_as_a_single_step_branch(self):
        step = router(branches={"x": TerminatorStep("t"), DEFAULT_BRANCH: Visit("d")})
        graph, exits = wired(step)
        assert graph.edges == {(START, "router"), ("t", END)}
        assert path_map(graph, "router") == {"x": "t", DEFAULT_BRANCH: "d"}
        assert exits == ["d"]

    @pytest.mark.parametrize("branches", [{}, {"x": []}, {"x": [Visit("")]}, {"x": Visit("")}],
                             ids=["no-branches", "empty-list", "unnamed-first-step", "unnamed-step"])
    def test_branches_without_an_entry_are_passed_over(self, branches):
        with pytest.warns(UserWarning):
            step = ConditionalStep("router", branches)
        graph, exits = wired(step, previous=["p", "q"])
        assert list(graph.nodes) == ["router"]
        assert graph.edges == {("p", "router"), ("q", "router")}
        assert path_map(graph, "router") == {} and exits == []
        assert list(step.branches) == list(branches)

    def test_nested_step_as_a_single_step_branch_stands_for_its_exits(self):
        p, q, r, s = visits("p", "q", "r", "s")
        nested = router("n", {"p": [p, q], "q": r, "r": [s, TerminatorStep("t")]})
        step = router(branches={"x": nested, DEFAULT_BRANCH: Visit("d")})
        graph, exits = wired(step)
        assert list(graph.nodes) == ["router", "n", "p", "q", "r", "s", "t", "d"]
        assert path_map(graph, "n") == {"p": "p", "q": "r", "r": "s"}
        assert sorted(exits) == ["d", "q", "r"]

    def test_nested_step_at_the_end_of_a_list_branch(self):
        a, e, f = visits("a", "e", "f")
        nested = router("n", {"e": e, DEFAULT_BRANCH: [f]})
        step = router(branches={"x": [a, nested]})
        graph, exits = wired(step)
        assert ("a", "n") in graph.edges and sorted(exits) == ["e", "f"]

    def test_exits_of_steps_nested_at_any_depth_are_their_innermost_exits(self):
        inner = router("inner", {DEFAULT_BRANCH: Visit("i")})
        middle = router("middle", {DEFAULT_BRANCH: inner})
        graph, exits = wired(router(branches={DEFAULT_BRANCH: middle}))
        assert exits == ["i"]
        # Joined from "inner" itself, the next step would run beside "i" rather than after it.
        nest = router(branches={DEFAULT_BRANCH: router("m", {DEFAULT_BRANCH: router("n", {DEFAULT_BRANCH: Visit("i")})})})
        pipeline = Pipeline([nest, Visit("z")], state_type=TrailState)
        assert trail_of(pipeline)[0] == ["i", "z"]

    @pytest.mark.parametrize("nested_branches, exits", [
        ({"e": [], DEFAULT_BRANCH: Visit("e")}, ["e"]),
        ({"e": [Visit("e"), TerminatorStep("t"), Visit("after_t")], DEFAULT_BRANCH: Visit("d")}, ["d"]),
        ({"e": [Visit("e"), ParallelStep("fan", [Visit("l"), Visit("r")], squash=False)], DEFAULT_BRANCH: Visit("d")},
         ["d", "fan_merger"]),
    ], ids=["empty-branch", "steps-after-a-terminator", "ends-in-an-expanded-parallel-step"])
    def test_nested_step_exits_are_the_nodes_its_branches_end_at(self, nested_branches, exits):
        nested = router("n", nested_branches)
        graph, found = wired(router(branches={DEFAULT_BRANCH: nested}))
        assert sorted(found) == exits and set(found) <= set(graph.nodes)

    def test_step_already_a_node_is_joined_not_added(self):
        x, y, join = visits("x", "y", "join")
        step = router(branches={"x": [x, join], DEFAULT_BRANCH: [y, join]})
        graph, exits = wired(step)
        assert list(graph.nodes) == ["router", "x", "join", "y"]
        assert {("x", "join"), ("y", "join")} <= graph.edges
        assert exits == ["join"]

    def test_branch_entry_already_a_node_gets_no_plain_edge(self):
        shared, after = visits("shared", "after")
        graph = StateGraph(TrailState)
        shared.add_to_graph(graph, [START])
        wired(router(branches={DEFAULT_BRANCH: [shared, after]}), previous=["shared"], graph=graph)
        assert graph.edges == {(START, "shared"), ("shared", "router"), ("shared", "after")}

    def test_one_list_under_two_keys(self):
        a, t = Visit("a"), TerminatorStep("t")
        failure = [a, t]
        step = router(branches={"ok": Visit("ok"), "failure": failure, DEFAULT_BRANCH: failure})
        graph, exits = wired(step)
        assert list(graph.nodes) == ["router", "ok", "a", "t"]
        assert path_map(graph, "router") == {"ok": "ok", "failure": "a", DEFAULT_BRANCH: "a"}
        assert exits == ["ok"]

    def test_tuple_branch_has_no_name(self):
        step = router(branches={DEFAULT_BRANCH: (Visit("a"),)})
        with pytest.raises(AttributeError):
            wired(step)

    def test_routing_function(self):
        step = router(branches={"x": Visit("x"), DEFAULT_BRANCH: Visit("d")})
        graph, _ = wired(step)
        route = routing_function(graph, "router")
        assert route.__name__ == "<lambda>"
        assert route.__qualname__ == "ConditionalStep.add_to_graph.<locals>.<lambda>"
        assert len(inspect.signature(route).parameters) == 1
        for stored, returned in [("x", "x"), (None, DEFAULT_BRANCH), ("", DEFAULT_BRANCH), ("other", "other")]:
            step._selected_route = stored
            assert route({"ignored": True}) == returned
        with mock.patch.object(module, "DEFAULT_BRANCH", "patched"):
            step._selected_route = None
            assert route(None) == "patched"

    def test_every_build_makes_a_new_routing_function(self):
        step = router()
        first, second = (routing_function(wired(step)[0], "router") for _ in range(2))
        assert first is not second

    def test_members_are_called_through_the_instance(self):
        class NoNested(ConditionalStep):
            def _get_active_endpoints(self, branch_endpoints):
                return ["replaced", *branch_endpoints]

        step = NoNested("s", {"x": Visit("x"), DEFAULT_BRANCH: Visit("d")})
        assert wired(step)[1] == ["replaced", "x", DEFAULT_BRANCH]

    def test_step_by_name_searches_the_top_level_only(self):
        a, e = visits("a", "e")
        nested = router("n", {DEFAULT_BRANCH: e})
        step = router(branches={"x": [a, nested], "y": "not a step", DEFAULT_BRANCH: []})
        assert step._get_step_by_name("a") is a and step._get_step_by_name("n") is nested
        assert step._get_step_by_name("e") is None

    def test_branch_entry_point(self):
        step = router()
        assert step._get_branch_entry_point([]) is None
        assert step._get_branch_entry_point([Visit("a"), Visit("b")]) == "a"
        assert step._get_branch_entry_point(Visit("c")) == "c"


# --- runs on the real engine ---------------------------------------------------------------------


def branching_pipeline(**options):
    """a -> router(x: [x1, x2], y: y, default: d) -> z, routed by the state's "choice"."""
    x1, x2 = visits("x1", "x2")
    step = router(branches={"x": [x1, x2], "y": Visit("y"), DEFAULT_BRANCH: Visit("d")},
                  condition=pick("choice"), **options)
    return Pipeline([Visit("a"), step, Visit("z")], state_type=TrailState), step


class TestRuns:
    @pytest.mark.parametrize("choice, trail", [("x", ["a", "x1", "x2", "z"]), ("y", ["a", "y", "z"])])
    def test_branch_keys_route_and_rejoin(self, choice, trail):
        pipeline, step = branching_pipeline()
        assert trail_of(pipeline, {"choice": choice}) == (trail, [])
        assert step._selected_route == choice

    def test_unknown_key_falls_back_to_the_default_with_a_warning(self):
        pipeline, step = branching_pipeline()
        assert trail_of(pipeline, {"choice": "c"}) == (
            ["a", "d", "z"], ["Condition returned 'c' which is not a valid branch. Using default branch."])
        assert step._selected_route == DEFAULT_BRANCH

    def test_route_is_written_to_the_output_state(self):
        pipeline, _ = branching_pipeline(output_state="route")
        final = asyncio.run(pipeline.invoke({"trail": [], "choice": "y"}))
        assert final["route"] == "y"

    @pytest.mark.parametrize("position", ["single-step", "end-of-list"])
    @pytest.mark.parametrize("inner, trail", [("p", ["p", "q"]), ("r", ["r"]), ("s", ["s"])])
    def test_nested_step_exits_become_the_outer_exits(self, position, inner, trail):
        p, q, r, s = visits("p", "q", "r", "s")
        nested = router("n", {"p": [p, q], "r": r, DEFAULT_BRANCH: [s, TerminatorStep("t")]},
                        condition=pick("inner"))
        branch = nested if position == "single-step" else [Visit("before"), nested]
        outer = router(branches={"in": branch, DEFAULT_BRANCH: Visit("d")}, condition=pick("choice"))
        pipeline = Pipeline([outer, Visit("z")], state_type=TrailState)
        before = [] if position == "single-step" else ["before"]
        ended = trail == ["s"]
        expected = before + trail + ([] if ended else ["z"])
        assert trail_of(pipeline, {"choice": "in", "inner": inner})[0] == expected
        assert trail_of(pipeline, {"choice": "out", "inner": inner})[0] == ["d", "z"]

    def test_terminator_inside_a_branch_ends_the_run(self):
        step = router(branches={"stop": [Visit("last"), TerminatorStep("t")], DEFAULT_BRANCH: Visit("d")},
                      condition=pick("choice"))
        pipeline = Pipeline([step, Visit("z")], state_type=TrailState)
        assert trail_of(pipeline, {"choice": "stop"})[0] == ["last"]
        assert trail_of(pipeline, {"choice": "go"})[0] == ["d", "z"]

    def test_step_shared_by_two_branches_runs_once_per_run(self):
        x, y, join = visits("x", "y", "join")
        step = router(branches={"x": [x, join], DEFAULT_BRANCH: [y, join]}, condition=pick("choice"))
        pipeline = Pipeline([step, Visit("z")], state_type=TrailState)
        assert trail_of(pipeline, {"choice": "x"})[0] == ["x", "join", "z"]
        assert trail_of(pipeline, {"choice": "y"})[0] == ["y", "join", "z"]

    @pytest.mark.parametrize("position", ["single-step", "first-of-list"])
    def test_expanded_parallel_step_as_branch_entry_is_refused_at_build(self, position):
        fan = ParallelStep("fan", [Visit("left"), Visit("right")], squash=False)
        step = router(branches={DEFAULT_BRANCH: fan if position == "single-step" else [fan, Visit("after")]})
        pipeline = Pipeline([step], state_type=TrailState)
        with pytest.raises(RuntimeError, match=r"^Error building pipeline graph\.$") as raised:
            pipeline.graph
        assert isinstance(raised.value.__cause__, ValueError) and "'fan'" in str(raised.value.__cause__)

    def test_condition_none_routes_by_the_mapped_value(self):
        step = router(branches={"b": Visit("b"), DEFAULT_BRANCH: Visit("d")}, input_state_map={"c": "choice"})
        pipeline = Pipeline([step], state_type=TrailState)
        assert trail_of(pipeline, {"choice": "b"}) == (["b"], [])


# --- route selection -----------------------------------------------------------------------------


class Recorder(Component):
    """A condition component that keeps the keywords of every run."""

    def __init__(self, result="a"):
        self.result = result
        self.calls = []

    async def _run(self, **kwargs):
        self.calls.append(kwargs)
        return self.result


class TestConditionKinds:
    def test_component_gets_mapped_inputs_and_the_event_emitter(self):
        component, emitter = Recorder(), EventEmitter()
        step = router(branches={"a": [], DEFAULT_BRANCH: []}, condition=component,
                      input_state_map={"text": "query"}, fixed_args={"k": 3})
        config = {"configurable": {"event_emitter": emitter, "other": 1}}
        assert select(step, {"query": "q", "unmapped": 0}, config) == ("a", [])
        assert component.calls == [{"text": "q", "k": 3, "event_emitter": emitter}]

    @pytest.mark.parametrize("state_entries, configurable, emitter", EMITTER_PRECEDENCE)
    def test_event_emitter_precedence(self, state_entries, configurable, emitter):
        component = Recorder()
        step = router(branches={"a": []}, condition=component, input_state_map={"text": "query"})
        select(step, {"query": "q", **state_entries}, {"configurable": configurable})
        assert component.calls[0]["event_emitter"] is emitter

    def test_component_run_gets_none_without_an_emitter(self):
        class Strict(Component):
            async def run(self, text, event_emitter):
                return event_emitter

        step = router(branches={"none": []}, condition=Strict(), input_state_map={"text": "query"},
                      condition_aggregator=lambda results: "none" if results == [None] else "other")
        assert select(step, {"query": "q"}) == ("none", [])

    def test_coroutine_function_is_awaited_on_the_loop_thread(self):
        threads = []

        async def condition(inputs):
            threads.append(threading.get_ident())
            await asyncio.sleep(0)
            return "a"

        step = router(branches={"a": []}, condition=condition)

        async def main():
            return await step.select_path({}, CONFIG), threading.get_ident()

        route, loop_thread = asyncio.run(main())
        assert route == "a" and threads == [loop_thread]

    def test_plain_function_runs_on_a_worker_thread_with_the_merged_map(self):
        seen = []

        def condition(inputs):
            seen.append((threading.get_ident(), inputs))
            return "a"

        step = router(branches={"a": []}, condition=condition)
        assert select(step, {"x": 1}) == ("a", [])
        assert seen[0][0] != threading.get_ident() and seen[0][1] == {"x": 1}

    def test_function_returning_a_coroutine_yields_the_coroutine_unawaited(self):
        async def later():
            return "a"

        results = []
        step = router(branches={"a": []}, condition=lambda inputs: later(),
                      condition_aggregator=lambda found: results.extend(found) or "a")
        assert select(step, {}) == ("a", [])
        assert asyncio.iscoroutine(results[0])
        results[0].close()

    def test_conditions_run_one_after_another(self):
        events = []

        def condition(label):
            async def run(inputs):
                events.append(f"{label} start")
                await asyncio.sleep(0)
                events.append(f"{label} end")
                return label
            return run

        step = router(branches={"x;y": []}, condition=[condition("x"), condition("y")])
        assert select(step, {}) == ("x;y", [])
        assert events == ["x start", "x end", "y start", "y end"]

    def test_one_record_serves_every_condition(self):
        seen = []
        step = router(branches={"None;None": []}, condition=[seen.append, seen.append])
        select(step, {"x": 1})
        assert seen[0] is seen[1]

    def test_condition_none_takes_the_values_of_the_mapped_inputs(self):
        step = router(branches={"b;5": []}, input_state_map={"choice": "next_step"},
                      runtime_config_map={"n": "n"})
        assert select(step, {"next_step": "b"}, {"configurable": {"n": 5}}) == ("b;5", [])


class TestInputs:
    def test_merged_map_holds_state_then_config_then_fixed_entries(self):
        seen = []
        step = router(branches={"None": []}, condition=seen.append, input_state_map={"q": "query"},
                      runtime_config_map={"m": "mode"}, fixed_args={"query": "fixed", "k": 1})
        select(step, {"query": "q", "s": 1}, {"configurable": {"mode": "fast", "s": 2}})
        assert list(seen[0].items()) == [("query", "fixed"), ("s", 2), ("mode", "fast"), ("k", 1)]

    def test_empty_input_state_map_changes_the_state_in_place(self):
        component, emitter = Recorder(), EventEmitter()
        state = {"query": "q", "event_emitter": emitter, "mode": "state value"}
        step = router(branches={"a": []}, condition=component, runtime_config_map={"mode": "run_mode"},
                      fixed_args={"k": 1})
        assert select(step, state, {"configurable": {"run_mode": "fast"}}) == ("a", [])
        assert state == {"query": "q", "mode": "fast", "k": 1}
        assert component.calls == [{"query": "q", "mode": "fast", "k": 1, "event_emitter": emitter}]

    def test_empty_input_state_map_puts_runtime_inputs_into_the_merged_map(self):
        seen = []
        step = router(branches={"None": []}, condition=seen.append, runtime_config_map={"mode": "run_mode"})
        select(step, {"query": "q"}, {"configurable": {"run_mode": "fast"}})
        assert seen[0] == {"query": "q", "mode": "fast", "run_mode": "fast"}

    def test_mapped_state_is_left_alone(self):
        state = {"query": "q", "event_emitter": EventEmitter()}
        step = router(branches={"q": []}, input_state_map={"text": "query"}, fixed_args={"extra": 1},
                      condition=lambda inputs: "q")
        select(step, state)
        assert list(state) == ["query", "event_emitter"]

    def test_prepare_input_data_without_configurable(self):
        step = router(input_state_map={"text": "query"})
        inputs = step._prepare_input_data({"query": "q", "event_emitter": None}, {})
        assert inputs == module.ConditionInputs({"query": "q", "event_emitter": None}, {"text": "q"}, None)

    def test_get_state_inputs_override(self):
        state = {"query": "q"}
        assert router()._get_state_inputs(state) is state
        assert router(input_state_map={"t": "query"})._get_state_inputs(state) == {"t": "q"}


class Narrow(Component):
    async def run(self, text):
        return "a"


def raising(error):
    def condition(inputs):
        raise error
    return condition


def not_called(inputs):
    raise AssertionError("a later condition ran")


def error_warning(text):
    return f"Error in condition evaluation: {text}. Returning default route."


FAILURES = [
    pytest.param({"input_state_map": {"q": "query"}}, {}, CONFIG,
                 error_warning("\"Missing required keys in state: ['query']\""), id="missing-state-key"),
    pytest.param({"runtime_config_map": {"m": "mode"}}, {}, CONFIG,
                 error_warning("\"Missing required keys in config: ['mode']\""), id="missing-config-key"),
    pytest.param({"runtime_config_map": {"m": "mode"}}, {}, {},
                 error_warning("'configurable'"), id="no-configurable"),
    pytest.param({}, {}, {"configurable": ["not", "a", "map"]},
                 error_warning("unsupported operand type(s) for |: 'dict' and 'list'"), id="configurable-not-a-map"),
    pytest.param({"condition": [raising(KeyError("query")), not_called]}, {}, CONFIG,
                 error_warning("'query'"), id="condition-raises"),
    pytest.param({"condition": [raising(ValueError("bad")), not_called]}, {}, CONFIG,
                 error_warning("bad"), id="condition-raises-value-error"),
    pytest.param({"condition": Narrow(), "input_state_map": {"q": "query"}}, {"query": 1}, CONFIG,
                 error_warning("Narrow.run() got an unexpected keyword argument 'q'"), id="run-refuses-a-keyword"),
    pytest.param({"condition_aggregator": raising(RuntimeError("aggregate"))}, {}, CONFIG,
                 error_warning("aggregate"), id="aggregator-raises"),
    pytest.param({"condition_aggregator": None}, {}, CONFIG,
                 error_warning("'NoneType' object is not callable"), id="no-aggregator"),
    pytest.param({"condition_aggregator": lambda results: ["x"]}, {}, CONFIG,
                 error_warning("unhashable type: 'list'"), id="aggregate-unhashable"),
    pytest.param({"condition": lambda inputs: "c"}, {}, CONFIG,
                 "Condition returned 'c' which is not a valid branch. Using default branch.", id="unknown-key"),
    pytest.param({"condition": []}, {}, CONFIG,
                 "Condition returned '' which is not a valid branch. Using default branch.", id="no-conditions"),
]


class TestFailures:
    @pytest.mark.parametrize("options, state, config, text", FAILURES)
    def test_each_failure_warns_once_and_takes_the_default_route(self, options, state, config, text):
        options = {"condition": lambda inputs: "a", **options}
        step = router(branches={"a": [], DEFAULT_BRANCH: []}, **options)
        route, caught = select(step, state, config)
        assert (route, caught) == (DEFAULT_BRANCH, [text])
        assert step._selected_route == DEFAULT_BRANCH

    def test_invalid_condition_placed_after_construction(self):
        step = router(branches={"a": []}, condition=lambda inputs: "a")
        step.condition.append(3)
        step.condition.pop(0)
        assert select(step, {}) == (DEFAULT_BRANCH, [error_warning(
            "Invalid condition type: <class 'int'>. Expected Component or Callable.")])

    def test_route_is_default_even_without_a_default_branch(self):
        with pytest.warns(UserWarning):
            step = ConditionalStep("s", {"a": []}, lambda inputs: "c")
        assert select(step, {})[0] == DEFAULT_BRANCH

    def test_non_string_route_is_formatted(self):
        step = router(branches={"a": []}, condition=lambda inputs: 7, condition_aggregator=lambda results: results[0])
        assert select(step, {})[1] == ["Condition returned '7' which is not a valid branch. Using default branch."]

    def test_selection_warnings_belong_to_the_module_whoever_awaits(self):
        # As in the Python implementation, where a helper method warns with stacklevel 2 and names
        # select_path's own frame: never the awaiting line (see TestWarningPlaces).
        step = router(branches={"a": []}, condition=lambda inputs: "c")

        async def main():
            await step.select_path({}, CONFIG)

        with pytest.warns(UserWarning) as caught:
            asyncio.run(main())
        assert (caught[0].filename, caught[0].lineno) == ("<native>", 1)

    def test_warnings_go_through_the_modules_own_warn(self):
        step = router(branches={"a": []}, condition=lambda inputs: "c")
        with mock.patch("vorn_pipeline.steps.conditional_step.warn") as warn:
            assert asyncio.run(step.execute({}, CONFIG)) is None
        assert [call.args for call in warn.call_args_list] == [
            ("Condition returned 'c' which is not a valid branch. Using default branch.",)]

    def test_warning_turned_into_an_error_leaves_execute(self):
        step = router(branches={"a": []}, condition=lambda inputs: "c")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning) as raised:
                asyncio.run(step.execute({}, CONFIG))
        assert str(raised.value) == error_warning(
            "Condition returned 'c' which is not a valid branch. Using default branch.")
        assert step._selected_route is None

    @pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
    def test_errors_outside_the_exception_family_pass(self, error):
        async def condition(inputs):
            raise error

        step = router(condition=condition)
        step._selected_route = "before"
        # Driven by hand: nothing suspends, and no event loop has to survive the interrupt.
        with pytest.raises(type(error)):
            step.execute({}, CONFIG).send(None)
        assert step._selected_route is None


class RecordingWarn:
    """Stands for the module's warn: keeps each message with the exception being handled at the
    call, then warns through the host."""

    def __init__(self):
        self.given = []

    def __call__(self, message, stacklevel=1):
        self.given.append((message, context_chain(sys.exception())))
        warnings.warn(message, stacklevel=stacklevel + 1)


async def select_path_twin(step, state, config, warn):
    """ConditionalStep.select_path for coroutine-function conditions, written in Python."""
    try:
        inputs = {**state, **config["configurable"]}
        results = [await condition(inputs) for condition in step.condition]
        route = step.condition_aggregator(results)
        if route not in step.branches:
            warn(f"Condition returned '{route}' which is not a valid branch. Using default branch.", stacklevel=2)
            route = DEFAULT_BRANCH
        step._selected_route = route
        return route
    except Exception as error:
        warn(f"Error in condition evaluation: {error}. Returning default route.", stacklevel=2)
        step._selected_route = DEFAULT_BRANCH
        return DEFAULT_BRANCH


def raising_later(make_error):
    async def condition(inputs):
        raise make_error()
    return condition


async def returns_c(inputs):
    return "c"


# (the condition, the host's warning filter)
FAILURES_WHILE_HANDLING = {
    "condition raises": (raising_later(lambda: ValueError("bad")), "always"),
    "condition raises, warnings raised": (raising_later(lambda: ValueError("bad")), "error"),
    "route names no branch, warnings raised": (returns_c, "error"),
    "error without a text": (raising_later(TextFails), "always"),
}


class TestFailureHandling:
    """While a failed selection is reported, the failure is the exception being handled, as in
    the `except` clause of the same code written in Python."""

    @staticmethod
    def selected_while_the_caller_handles_another(select, warning_filter):
        """How `select(warn)` ends, run while the caller handles an error of its own, with what
        `warn` was given and what the caller handles afterwards."""

        async def ending():
            # Read before asyncio.run raises the error again, which would give it a new context.
            try:
                return "returned", await select(warn)
            except Exception as error:  # noqa: BLE001 - the whole ending is compared
                return "raised", context_chain(error)

        warn = RecordingWarn()
        outer = LookupError("handled by the caller")
        with warnings.catch_warnings(record=True):
            warnings.simplefilter(warning_filter)
            try:
                raise outer
            except LookupError:
                result = asyncio.run(ending())
                handled_after = sys.exception()
        return result, warn.given, handled_after is outer

    @pytest.mark.parametrize("condition, warning_filter", FAILURES_WHILE_HANDLING.values(),
                             ids=FAILURES_WHILE_HANDLING)
    def test_failure_is_the_handled_exception_while_it_is_reported(self, condition, warning_filter):
        step = router(branches={"a": [], DEFAULT_BRANCH: []}, condition=[condition])

        async def native(warn):
            with mock.patch.object(module, "warn", warn):
                return await step.select_path({}, CONFIG)

        twin_step = router(branches={"a": [], DEFAULT_BRANCH: []}, condition=[condition])
        native_ending = self.selected_while_the_caller_handles_another(native, warning_filter)
        twin_ending = self.selected_while_the_caller_handles_another(
            lambda warn: select_path_twin(twin_step, {}, CONFIG, warn), warning_filter)
        assert native_ending == twin_ending
        (how, chain), given, handled_after = native_ending
        assert handled_after
        if warning_filter == "error":
            # The warning raised in place of the report has the failure it reports as its context.
            assert how == "raised" and chain[0][0] is UserWarning and chain[1:] == given[-1][1]

    def test_text_of_a_failure_is_made_while_it_is_handled(self):
        error = TextFails()
        step = router(branches={"a": [], DEFAULT_BRANCH: []}, condition=[raising(error)])
        with pytest.raises(ValueError, match="^no text for this error$") as raised:
            asyncio.run(step.select_path({}, CONFIG))
        assert error.handled_then is error and raised.value.__context__ is error


class TestExecute:
    @pytest.mark.parametrize("output_state, update", [("route", {"route": "a"}), (None, None), ("", None)])
    def test_update_holds_the_route_under_the_output_key(self, output_state, update):
        step = router(branches={"a": []}, condition=lambda inputs: "a", output_state=output_state)
        assert asyncio.run(step.execute({}, CONFIG)) == update
        assert step._selected_route == "a"

    def test_execute_goes_through_select_path_of_the_instance(self):
        class Fixed(ConditionalStep):
            async def select_path(self, state, config):
                return f"{state['x']}-{config['configurable']['y']}"

        step = Fixed("s", {DEFAULT_BRANCH: []}, output_state="route")
        assert asyncio.run(step.execute({"x": 1}, {"configurable": {"y": 2}})) == {"route": "1-2"}


# --- where warnings point ------------------------------------------------------------------------
#
# The same library written in Python, as far as its warnings go: each module a namespace under the
# library module's name, so that a frame of its functions has that module's __name__ and
# __warningregistry__, as a frame of the library's Python source would, and the names one module
# imports from another given to it. The native library and the twin are driven by the same lines
# of this file and warn alike: stopped by the same module filters, kept in the registry of the
# same module, and, where the warning names the caller's line, at the same line.

CONDITIONAL, GUARD, FUNC = ("vorn_pipeline.steps.conditional_step", "vorn_pipeline.steps.guard_step",
                            "vorn_pipeline.steps._func")

TWIN_SOURCES = {
    CONDITIONAL: """
from warnings import warn

DEFAULT_BRANCH = "__default__"


class ConditionalStep:
    def __init__(self, name, branches, condition=None):
        self.name, self.branches = name, branches
        self.condition = condition if isinstance(condition, list) else [condition]
        if DEFAULT_BRANCH not in branches:
            warn(f"No default branch ({DEFAULT_BRANCH}) defined in ConditionalStep '{name}'. "
                 "This may lead to runtime errors if conditions return unexpected values.", stacklevel=2)

    def _warn(self, message):
        warn(message, stacklevel=2)

    async def select_path(self, state, config):
        try:
            route = ";".join(str(condition(state)) for condition in self.condition)
            if route not in self.branches:
                self._warn(f"Condition returned '{route}' which is not a valid branch. Using default branch.")
                route = DEFAULT_BRANCH
            return route
        except Exception as error:
            self._warn(f"Error in condition evaluation: {error}. Returning default route.")
            return DEFAULT_BRANCH
""",
    GUARD: """
class GuardStep(ConditionalStep):
    def __init__(self, name, condition, success_branch, failure_branch=None):
        failure = [] if failure_branch is None else failure_branch
        super().__init__(name, {"success": success_branch, "failure": failure, DEFAULT_BRANCH: failure},
                         condition)
""",
    FUNC: """
def switch(condition, branches, default=None, name=None):
    if default is not None:
        branches[DEFAULT_BRANCH] = default
    return ConditionalStep(name, branches, condition)


def guard(condition, success_branch, failure_branch=None, name=None):
    return GuardStep(name, lambda state: "success" if condition(state) else "failure", success_branch,
                     failure_branch)
""",
}


def load_twin():
    """The twin's modules by name, each given the public names of those before it."""
    modules, given = {}, {}
    for name, source in TWIN_SOURCES.items():
        namespace = {"__name__": name, **given}
        exec(compile(source, f"<twin of {name}>", "exec"), namespace)
        given.update({key: value for key, value in namespace.items() if not key.startswith("__")})
        modules[name] = namespace
    return modules


NATIVE = {name: vars(sys.modules[name]) for name in (CONDITIONAL, GUARD, FUNC)}
TWIN = load_twin()


@contextlib.contextmanager
def replaced(namespace, key, value):
    """`namespace[key]` set to `value` for the block: a module global patched by hand, where
    mock.patch.dict would put the whole namespace back, registry included."""
    before = namespace[key]
    namespace[key] = value
    try:
        yield
    finally:
        namespace[key] = before


def always(value):
    return lambda state: value


def selected(step):
    return asyncio.run(step.select_path({}, CONFIG))


def user_subclass(lib):
    class Routed(lib[CONDITIONAL]["ConditionalStep"]):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)

    return Routed


# The line of the subclass's super().__init__ call.
SUBCLASS_INIT_LINE = user_subclass(TWIN).__init__.__code__.co_firstlineno + 1


def switch_making_a_subclass(lib):
    with replaced(lib[FUNC], "ConditionalStep", user_subclass(lib)):
        lib[FUNC]["switch"](always("a"), {"a": []}, name="s")


def guard_step_without_its_default(build):
    """With the conditional step's default key changed, the guard's branches lack it and the
    base's __init__ warns about its caller, the guard's __init__."""
    def act(lib):
        with replaced(lib[CONDITIONAL], "DEFAULT_BRANCH", "other"):
            build(lib)
    return act


# What each case warns about, and the module a Python implementation attributes its warning to
# (this test module where stack level 2 is a line here).
PLACES = {
    "switch without default": (lambda lib: lib[FUNC]["switch"](always("a"), {"a": []}, name="s"), FUNC),
    "constructed here": (lambda lib: lib[CONDITIONAL]["ConditionalStep"]("s", {"a": []}), __name__),
    "subclass constructed here": (lambda lib: user_subclass(lib)("s", {"a": []}), __name__),
    "switch making a subclass": (switch_making_a_subclass, __name__),
    "guard step constructed here": (
        guard_step_without_its_default(lambda lib: lib[GUARD]["GuardStep"]("g", always(True), [])), GUARD),
    "guard builder": (guard_step_without_its_default(lambda lib: lib[FUNC]["guard"](always(True), [], name="g")),
                      GUARD),
    "condition raises": (lambda lib: selected(lib[CONDITIONAL]["ConditionalStep"](
        "s", {"a": [], DEFAULT_BRANCH: []}, [raising(ValueError("bad"))])), CONDITIONAL),
    "route names no branch": (lambda lib: selected(lib[CONDITIONAL]["ConditionalStep"](
        "s", {"a": [], DEFAULT_BRANCH: []}, [always("c")])), CONDITIONAL),
    "guard's condition raises": (lambda lib: selected(lib[FUNC]["guard"](raising(ValueError("bad")), [], name="g")),
                                 CONDITIONAL),
}


def clear_registries(lib):
    for namespace in (*lib.values(), globals()):
        namespace.pop("__warningregistry__", None)


def stopped_by(act, lib):
    """The modules, of the library's and this one, whose "error" filter stops the warning of `act`."""
    stopped = []
    for name in (*lib, __name__):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            warnings.filterwarnings("error", module=re.escape(name) + "$")
            try:
                act(lib)
            except UserWarning:
                stopped.append(name)
    return stopped


def registry_entries(namespace):
    """The entries of a module's registry, each as (text, category name, length of the key): the
    line in a key of three is where the warning was issued, in the twin's source or the native
    place."""
    return sorted((key[0], key[1].__name__, len(key)) for key in namespace.get("__warningregistry__", {})
                  if key != "version")


def registries_holding(act, lib, action="default"):
    """The modules, of the library's and this one, whose registry keeps the warning of `act`, each
    with its entries."""
    clear_registries(lib)
    with warnings.catch_warnings(record=True):
        warnings.simplefilter(action)
        act(lib)
    namespaces = [*lib.items(), (__name__, globals())]
    return [(name, registry_entries(namespace)) for name, namespace in namespaces if registry_entries(namespace)]


def warned(act, lib):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        act(lib)
    return [(str(warning.message), warning.category, warning.filename, warning.lineno) for warning in caught]


CALLER_SOURCE = """
def build(switch):
    return switch(lambda state: "a", {"a": []}, name="s")


def select(step):
    return asyncio.run(step.select_path({}, {"configurable": {}}))
"""


def caller_module(name, blank_lines):
    """Application code of its own module, its functions on lines of their own."""
    namespace = {"__name__": name, "asyncio": asyncio}
    exec(compile("\n" * blank_lines + CALLER_SOURCE, f"<{name}>", "exec"), namespace)
    return namespace


CALLERS = [caller_module("app.first", 0), caller_module("app.second", 10)]


class TestWarningPlaces:
    """Each warning attributed where the Python implementation attributes it: to the library's
    module where stack level 2 is a frame of the library, to the caller's line where it is a line
    of the caller."""

    def test_the_twin_warns_from_the_library_module_names(self):
        switch = TWIN[FUNC]["switch"]
        assert switch.__globals__["__name__"] == FUNC and switch.__globals__ is not NATIVE[FUNC]

    @pytest.mark.parametrize("act, module", PLACES.values(), ids=PLACES)
    def test_module_filters_stop_the_warning_where_they_stop_the_twins(self, act, module):
        assert stopped_by(act, NATIVE) == stopped_by(act, TWIN) == [module]

    @pytest.mark.parametrize("act, module", PLACES.values(), ids=PLACES)
    def test_the_warning_is_kept_in_the_registry_of_the_twins_module(self, act, module):
        [(text, *_)] = warned(act, TWIN)
        native = registries_holding(act, NATIVE)
        assert native == registries_holding(act, TWIN) == [(module, [(text, "UserWarning", 3)])]

    @pytest.mark.parametrize("act, module", PLACES.values(), ids=PLACES)
    def test_a_callers_line_as_the_twin_names_it_and_the_native_place_in_the_library(self, act, module):
        native, twin = warned(act, NATIVE), warned(act, TWIN)
        assert [warning[:2] for warning in native] == [warning[:2] for warning in twin]
        assert len(native) == 1
        if module == __name__:
            assert native == twin and native[0][2] == __file__
        else:
            assert native[0][2:] == ("<native>", 1) and twin[0][2] == f"<twin of {module}>"

    def test_a_subclass_calling_the_base_init_is_the_callers_line(self):
        assert warned(PLACES["subclass constructed here"][0], NATIVE)[0][2:] == (__file__, SUBCLASS_INIT_LINE)
        assert warned(switch_making_a_subclass, NATIVE)[0][2:] == (__file__, SUBCLASS_INIT_LINE)

    def test_the_native_place_is_where_the_code_of_the_library_functions_stands(self):
        from vorn_pipeline.steps import _func

        code = _func.switch.__code__
        for act in (PLACES["switch without default"][0], PLACES["condition raises"][0]):
            assert warned(act, NATIVE)[0][2:] == (code.co_filename, code.co_firstlineno)
        assert ConditionalStep.select_path.__code__.co_filename == code.co_filename

    @pytest.mark.parametrize("action, count", [("default", 1), ("once", 1), ("module", 1), ("always", 2)])
    @pytest.mark.parametrize("kind", ["switch", "selection"])
    def test_the_library_registry_keeps_one_warning_for_callers_of_two_modules(self, kind, action, count):
        def act(lib):
            for caller in CALLERS:
                if kind == "switch":
                    caller["build"](lib[FUNC]["switch"])
                else:
                    caller["select"](lib[CONDITIONAL]["ConditionalStep"]("s", {DEFAULT_BRANCH: []}, [always("c")]))

        outcome = {}
        for name, lib in (("native", NATIVE), ("twin", TWIN)):
            clear_registries(lib)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter(action)
                act(lib)
            module = FUNC if kind == "switch" else CONDITIONAL
            outcome[name] = (len(caught), registry_entries(lib[module]),
                             [registry_entries(caller) for caller in CALLERS])
        assert outcome["native"] == outcome["twin"]
        assert outcome["native"][0] == count and outcome["native"][2] == [[], []]

    def test_a_filter_on_the_library_stops_the_run_with_the_warning_as_cause(self):
        def cond(state):
            raise ValueError("boom")

        pipeline = Pipeline([if_else(cond, no_op("y"), no_op("n"), name="ie")])
        with warnings.catch_warnings():
            warnings.filterwarnings("error", module="vorn_pipeline")
            with pytest.raises(RuntimeError, match="^Error executing pipeline") as raised:
                asyncio.run(pipeline.invoke({"user_query": "q"}))
        cause = raised.value.__cause__
        assert context_chain(cause) == [(UserWarning, (error_warning("boom"),)), (ValueError, ("boom",))]

    @pytest.mark.parametrize("act", [PLACES["condition raises"][0], PLACES["route names no branch"][0]],
                             ids=["condition raises", "route names no branch"])
    def test_a_warning_a_filter_raises_has_what_the_twins_has_as_context(self, act):
        chains = []
        for lib in (NATIVE, TWIN):
            with warnings.catch_warnings():
                warnings.filterwarnings("error", module="vorn_pipeline")
                with pytest.raises(UserWarning) as raised:
                    act(lib)
            chains.append(context_chain(raised.value))
        assert chains[0] == chains[1]

    @pytest.mark.parametrize("case", ["switch without default", "constructed here", "condition raises",
                                      "route names no branch"])
    def test_a_replaced_warn_is_called_as_before(self, case):
        # Wherever the warning would land, a replacement gets the message and the stack level one
        # lower than the Python implementation passes, as it always has: forwarded to the host's
        # warn, that names the nearest Python frame.
        act = PLACES[case][0]
        [(text, *_)] = warned(act, TWIN)
        warn = mock.Mock()
        with replaced(NATIVE[CONDITIONAL], "warn", warn), warnings.catch_warnings():
            warnings.simplefilter("error")
            act(NATIVE)
        assert warn.call_args_list == [mock.call(text, stacklevel=1)]


# --- diagram -------------------------------------------------------------------------------------


class Drawn(Visit):
    def get_mermaid_diagram(self):
        return f"graph TD;\nsubgraph {self.name}\nend"


class TestDiagram:
    def test_worked_example(self):
        a, b, c, d = visits("a", "b", "c", "d")
        step = ConditionalStep("pick", {"x": a, "y": [b, c], DEFAULT_BRANCH: d})
        assert step.get_mermaid_diagram() == "\n".join([
            "graph TD;", "subgraph pick", "    pick_condition", "    a", "    pick_condition -- x --> a",
            "    b", "    pick_condition -- y --> b", "    c", "    b --> c", "    d",
            "    pick_condition -- __default__ --> d", "end"])

    def test_nested_step_follows_the_block(self):
        a, d, e = visits("a", "d", "e")
        with pytest.warns(UserWarning):
            q = ConditionalStep("q", {"z": e})
        step = ConditionalStep("pick", {"x": a, "y": q, DEFAULT_BRANCH: d})
        assert step.get_mermaid_diagram() == "\n".join([
            "graph TD;", "subgraph pick", "    pick_condition", "    a", "    pick_condition -- x --> a",
            "    q", "    pick_condition -- y --> q", "    d", "    pick_condition -- __default__ --> d", "end",
            "subgraph q", "    q_condition", "    e", "    q_condition -- z --> e", "end"])

    def test_no_branches(self):
        with pytest.warns(UserWarning):
            step = ConditionalStep("s", {})
        assert step.get_mermaid_diagram() == "graph TD;\nsubgraph s\n    s_condition\nend"

    def test_chains_empty_lists_and_text_forms(self):
        b, c, e = visits("b", "c", "e")
        step = router(7, {"long": [b, c, e], "empty": [], 3: Visit(4), DEFAULT_BRANCH: []})
        assert step._get_base_diagram().split("\n")[2:-1] == [
            "    7_condition", "    b", "    7_condition -- long --> b", "    c", "    b --> c",
            "    e", "    c --> e", "    4", "    7_condition -- 3 --> 4"]

    def test_all_steps_and_their_diagrams(self):
        drawn, a, b = Drawn("drawn"), Visit("a"), Visit("b")
        shared = [drawn]
        step = router(branches={"x": a, "y": [], "z": [b, Drawn("other")], "s": shared, DEFAULT_BRANCH: shared})
        assert [s.name for s in step.get_all_steps()] == ["a", "b", "other", "drawn", "drawn"]
        assert step._get_step_diagrams() == "\n".join(
            ["subgraph other", "end", "subgraph drawn", "end", "subgraph drawn", "end"])
        assert step.get_mermaid_diagram() == step._get_base_diagram() + "\n" + step._get_step_diagrams()

    def test_diagram_reflects_later_changes_of_the_branches(self):
        step = router(branches={DEFAULT_BRANCH: []})
        step.branches["late"] = Visit("late")
        assert step.get_mermaid_diagram().split("\n")[-3:] == [
            "    late", "    router_condition -- late --> late", "end"]

    def test_branch_without_a_name_fails(self):
        with pytest.raises(AttributeError):
            router(branches={DEFAULT_BRANCH: None}).get_mermaid_diagram()
