from __future__ import annotations

import asyncio
import copy
import inspect
from abc import ABC
from typing import Any, TypedDict
from unittest import mock

import pytest
from support import RecordingGraph, execute_of, run
from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from vorn_pipeline.steps.guard_step import GuardStep
from vorn_pipeline.steps.parallel_step import ParallelStep
from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.steps.terminator_step import TerminatorStep
from vorn_pipeline.utils.has_inputs_mixin import HasInputsMixin

CONFIG = {"configurable": {}}


class Write(BasePipelineStep):
    """Returns a fixed update after awaiting `before` (an event, when given), and keeps what it
    was called with: the state object, a copy of its contents, the configuration and the run's
    superstep."""

    def __init__(self, name: Any, update: Any = None, before: asyncio.Event | None = None) -> None:
        super().__init__(name)
        self.update = update
        self.before = before
        self.calls: list[dict[str, Any]] = []

    async def execute(self, state, config):
        if self.before is not None:
            await self.before.wait()
        self.calls.append({
            "state": state,
            "seen": dict(state),
            "config": config,
            "superstep": config.get("metadata", {}).get("langgraph_step"),
        })
        return self.update


class Drawing(Write):
    def __init__(self, name: Any, diagram: str) -> None:
        super().__init__(name)
        self.diagram = diagram

    def get_mermaid_diagram(self) -> str:
        return self.diagram


class TwoExits(Write):
    """Joins the graph as a step whose branches end in two nodes, as a conditional step does."""

    def add_to_graph(self, graph, previous_endpoints):
        super().add_to_graph(graph, previous_endpoints)
        return [f"{self.name}_x", f"{self.name}_y"]


class MembershipGraph(RecordingGraph):
    """A recording graph that answers `name in graph.nodes` as a StateGraph does."""

    def __init__(self, existing: tuple[str, ...] = ()) -> None:
        super().__init__()
        self.existing = list(existing)

    @property
    def nodes(self) -> dict[str, None]:
        return dict.fromkeys([*self.existing, *self.node_names()])

    def shape(self) -> list[tuple[str, ...]]:
        return [(kind, *ends) if kind == "add_edge" else ("add_node", ends[0]) for kind, *ends in self.calls]


def steps(*names: str) -> dict[str, Write]:
    return {name: Write(name) for name in names}


# --- the class and its constructor ---------------------------------------------------------------


def test_class_shape_and_signatures():
    assert ParallelStep.__mro__ == (ParallelStep, BasePipelineStep, ABC, HasInputsMixin, object)
    parameters = inspect.signature(ParallelStep.__init__).parameters
    assert {name: parameter.default for name, parameter in parameters.items()} == {
        "self": inspect.Parameter.empty, "name": inspect.Parameter.empty, "branches": inspect.Parameter.empty,
        "input_states": None, "squash": True, "runtime_config_map": None, "fixed_args": None,
    }
    assert inspect.iscoroutinefunction(ParallelStep.execute)
    assert inspect.iscoroutinefunction(ParallelStep._run_sequential_steps)
    assert not inspect.iscoroutinefunction(ParallelStep.add_to_graph)
    own = [name for name in vars(ParallelStep) if callable(vars(ParallelStep)[name])]
    assert own == [
        "__init__", "add_to_graph", "execute", "_add_to_graph_squashed", "_add_to_graph_expanded",
        "_process_sequential_branch", "_get_branch_entry_points", "_run_sequential_steps",
        "_get_base_diagram", "_get_step_diagrams", "get_mermaid_diagram",
    ]


@pytest.mark.parametrize(
    "input_states, expected",
    [(None, {}), ([], {}), (["a", "b", "a"], {"a": "a", "b": "b"}), (("q",), {"q": "q"}), ({"k": 1}, {"k": "k"})],
    ids=["none", "empty", "repeats", "tuple", "any-iterable"],
)
def test_input_states_become_an_identity_map(input_states, expected):
    step = ParallelStep("p", [], input_states)
    assert step.input_state_map == expected and list(step.input_state_map) == list(expected)
    assert not hasattr(step, "input_states")


def test_constructor_holds_what_it_is_given():
    branches, config_map, fixed = [Write("a")], {"k": "key"}, {"f": 1}
    step = ParallelStep("p", branches, None, 0, config_map, fixed)
    assert step.branches is branches and step.squash == 0 and type(step.squash) is int
    assert step.runtime_config_map is config_map and step.fixed_args is fixed
    assert "execute" not in vars(step)
    defaults = ParallelStep("p", branches)
    assert defaults.squash is True and defaults.runtime_config_map == {} and defaults.fixed_args == {}


@pytest.mark.parametrize("input_states", [5, [["unhashable"]]])
def test_input_states_that_cannot_make_a_map_fail_with_type_error(input_states):
    with pytest.raises(TypeError):
        ParallelStep("p", [], input_states)


# --- graph wiring ----------------------------------------------------------------------------------


def test_squashed_form_is_one_node_whose_action_is_execute():
    step = ParallelStep("X", None)
    step.execute = replacement = Write("stand-in").execute
    graph = MembershipGraph()
    first = step.add_to_graph(graph, ["P", "Q"])
    assert graph.calls == [("add_node", "X", replacement), ("add_edge", "P", "X"), ("add_edge", "Q", "X")]
    assert first == ["X"] and step.add_to_graph(MembershipGraph(), []) is not first


def expanded(branches: list, previous: list[str], existing: tuple[str, ...] = ()) -> tuple[list, MembershipGraph]:
    graph = MembershipGraph(existing)
    return ParallelStep("X", branches, squash=False).add_to_graph(graph, previous), graph


def test_expanded_form_worked_example():
    a, b, c = steps("A", "B", "C").values()
    endpoints, graph = expanded([a, [b, c]], ["P"])
    assert endpoints == ["X_merger"]
    assert graph.calls[:4] == [
        ("add_node", "A", a.execute), ("add_node", "B", b.execute), ("add_node", "C", c.execute), ("add_edge", "B", "C"),
    ]
    assert graph.shape()[4:] == [
        ("add_node", "X_merger"),
        ("add_edge", "P", "A"), ("add_edge", "P", "B"), ("add_edge", "A", "X_merger"), ("add_edge", "C", "X_merger"),
    ]
    assert "X" not in graph.nodes


S = steps("A", "B", "C", "S")
T = TerminatorStep("T")
SAME_NAME = Write("A")
FORKED = TwoExits("F")


@pytest.mark.parametrize(
    "branches, previous, existing, shape",
    [
        pytest.param([S["A"], [S["B"]]], [], (), [
            ("add_node", "A"), ("add_node", "B"), ("add_node", "X_merger"),
            ("add_edge", "A", "X_merger"), ("add_edge", "B", "X_merger"),
        ], id="no-previous-endpoints"),
        pytest.param([], ["P"], (), [("add_node", "X_merger")], id="no-branches"),
        pytest.param([[], []], ["P", "Q"], (), [("add_node", "X_merger")], id="only-empty-lists"),
        pytest.param([S["A"]], ["P", "Q"], ("A",), [
            ("add_node", "X_merger"), ("add_edge", "P", "A"), ("add_edge", "Q", "A"), ("add_edge", "A", "X_merger"),
        ], id="existing-node-is-joined-not-added"),
        pytest.param([S["A"], S["A"]], ["P"], (), [
            ("add_node", "A"), ("add_node", "X_merger"),
            ("add_edge", "P", "A"), ("add_edge", "P", "A"), ("add_edge", "A", "X_merger"), ("add_edge", "A", "X_merger"),
        ], id="same-step-twice"),
        pytest.param([S["A"], SAME_NAME], [], (), [
            ("add_node", "A"), ("add_node", "X_merger"), ("add_edge", "A", "X_merger"), ("add_edge", "A", "X_merger"),
        ], id="two-steps-one-name"),
        pytest.param([[S["A"], S["S"], S["C"]]], ["P"], ("S",), [
            ("add_node", "A"), ("add_edge", "A", "S"), ("add_node", "C"), ("add_edge", "S", "C"),
            ("add_node", "X_merger"), ("add_edge", "P", "A"), ("add_edge", "C", "X_merger"),
        ], id="sequence-through-an-existing-node"),
        pytest.param([[S["A"], T, S["B"]]], ["P"], (), [
            ("add_node", "A"), ("add_node", "T"), ("add_edge", "A", "T"), ("add_edge", "T", "__end__"),
            ("add_node", "B"), ("add_node", "X_merger"), ("add_edge", "P", "A"), ("add_edge", "B", "X_merger"),
        ], id="sequence-goes-on-after-a-terminator"),
        pytest.param([[S["A"], T], S["B"]], ["P"], (), [
            ("add_node", "A"), ("add_node", "T"), ("add_edge", "A", "T"), ("add_edge", "T", "__end__"),
            ("add_node", "B"), ("add_node", "X_merger"),
            ("add_edge", "P", "A"), ("add_edge", "P", "B"), ("add_edge", "B", "X_merger"),
        ], id="sequence-ending-in-a-terminator-has-no-exit"),
        pytest.param([FORKED], ["P"], (), [
            ("add_node", "F"), ("add_node", "X_merger"),
            ("add_edge", "P", "F"), ("add_edge", "F_x", "X_merger"), ("add_edge", "F_y", "X_merger"),
        ], id="branch-with-several-exits"),
    ],
)
def test_expanded_form(branches, previous, existing, shape):
    endpoints, graph = expanded(branches, previous, existing)
    assert endpoints == ["X_merger"]
    assert graph.shape() == shape
    # Only the merger waits for the whole fan-out; the branch steps join as they always do.
    assert graph.node_options.pop("X_merger") == {"defer": True}
    assert not any(graph.node_options.values())


def test_merger_action_is_a_new_plain_function_of_one_parameter_per_build():
    def merger_of(graph):
        return next(action for kind, name, action in graph.calls if kind == "add_node" and name == "X_merger")

    first, second = (merger_of(expanded([], [])[1]) for _ in range(2))
    assert first is not second
    assert not inspect.iscoroutinefunction(first) and list(inspect.signature(first).parameters) == ["_"]
    assert first({"count": 1}) is None and first(None) is None


def test_expanded_entry_points_are_read_anew_for_every_previous_endpoint():
    step = ParallelStep("X", [Write("A"), [], [Write("B"), Write("C")]], squash=False)
    assert step._get_branch_entry_points() == ["A", "B"]
    with mock.patch.object(ParallelStep, "_get_branch_entry_points", autospec=True, return_value=["E"]) as entries:
        step.add_to_graph(MembershipGraph(), ["P", "Q"])
        assert entries.call_count == 2
        step.add_to_graph(MembershipGraph(), [])
        assert entries.call_count == 2


def test_form_is_chosen_at_every_build_and_a_failing_truth_test_propagates():
    class Undecided:
        def __bool__(self):
            raise ValueError("undecided")

    step = ParallelStep("X", [Write("A")])
    assert step.add_to_graph(MembershipGraph(), []) == ["X"]
    step.squash = False
    assert step.add_to_graph(MembershipGraph(), []) == ["X_merger"]
    step.squash = Undecided()
    with pytest.raises(ValueError, match="undecided"):
        step.add_to_graph(MembershipGraph(), [])


def test_expanded_malformed_branch_fails_while_building_squashed_only_while_running():
    with pytest.raises(AttributeError):
        expanded([(Write("A"), Write("B"))], [])
    squashed = ParallelStep("X", [(Write("A"), Write("B"))])
    assert squashed.add_to_graph(MembershipGraph(), []) == ["X"]
    with pytest.raises(AttributeError):
        execute_of(squashed, {})


# --- on the real engine ----------------------------------------------------------------------------


class FanState(TypedDict, total=False):
    query: str
    a: int
    b: int
    c: int
    d: int
    shared: str


def task_supersteps(final_state: dict) -> list[tuple[int, str]]:
    """The nodes the engine ran, by superstep, from the run's debug logs."""
    return sorted((log["step"], log["payload"]["name"]) for log in final_state["__state_logs__"] if log["type"] == "task")


def test_expanded_branches_run_as_parallel_nodes_and_join_at_the_merger():
    start, after = Write("start"), Write("after")
    a, b = Write("a", {"a": 1}), Write("b", {"b": 2})
    pipeline = Pipeline([start, ParallelStep("fan", [a, [b]], squash=False), after], state_type=FanState)
    final = run(pipeline.invoke({"query": "q"}, {"debug_state": True}))
    assert task_supersteps(final) == [(1, "start"), (2, "a"), (2, "b"), (3, "fan_merger"), (4, "after")]
    assert [call["seen"] for call in after.calls] == [{"query": "q", "a": 1, "b": 2}]
    assert final["a"] == 1 and final["b"] == 2


def test_merger_of_branches_of_different_lengths_waits_for_the_longest():
    after = Write("after")
    short = Write("a", {"a": 1})
    long = [Write("b", {"b": 1}), Write("c", {"c": 1}), Write("d", {"d": 1})]
    pipeline = Pipeline([ParallelStep("fan", [short, long], squash=False), after], state_type=FanState)
    final = run(pipeline.invoke({"query": "q"}, {"debug_state": True}))
    assert task_supersteps(final) == [(1, "a"), (1, "b"), (2, "c"), (3, "d"), (4, "fan_merger"), (5, "after")]
    assert [call["seen"] for call in after.calls] == [{"query": "q", "a": 1, "b": 1, "c": 1, "d": 1}]


def fan(name: str, branches: list) -> ParallelStep:
    return ParallelStep(name, branches, squash=False)


def passes(check: bool):
    return lambda inputs: check


# Expanded steps nested inside a branch of an expanded step, each as the steps of a pipeline
# that ends in `after`: (pipeline steps, the branch steps that must each run once).
NESTED_FANS = {
    "inner-fan-ends-a-branch": lambda w: (
        [w("first"), fan("outer", [[w("x"), fan("inner", [w("l"), w("r")])], w("y")])],
        ["x", "y", "l", "r"]),
    "three-deep": lambda w: (
        [fan("f1", [[w("a"), fan("f2", [[w("b"), fan("f3", [w("c"), w("d")])], w("e")])], w("f")])],
        ["a", "b", "c", "d", "e", "f"]),
    "steps-after-the-inner-fan": lambda w: (
        [fan("outer", [[w("x"), fan("inner", [w("l"), w("r")]), w("z1"), w("z2")], w("y")])],
        ["x", "l", "r", "z1", "z2", "y"]),
    "inner-branches-of-different-lengths": lambda w: (
        [fan("outer", [[w("x"), fan("inner", [w("l"), [w("r1"), w("r2"), w("r3")]])], w("y")])],
        ["x", "l", "r1", "r2", "r3", "y"]),
    "fan-in-a-guard-success-list": lambda w: (
        [fan("outer", [GuardStep("g", passes(True), [w("x"), fan("inner", [w("l"), w("r")]), w("z")]), w("y")])],
        ["g", "x", "l", "r", "z", "y"]),
}


# The engine releases every deferred node that waits once no other task is pending: an outer
# merger goes with the inner one, and again after the inner one (and the steps after it) ran.
@pytest.mark.xfail(strict=True, reason="nested deferred mergers are released in one superstep")
@pytest.mark.parametrize("shape", NESTED_FANS.values(), ids=NESTED_FANS.keys())
def test_step_after_nested_fans_runs_once_after_every_branch_step(shape):
    steps, branch_steps = shape(Write)
    pipeline = Pipeline([*steps, Write("after")], state_type=FanState)
    ran = task_supersteps(run(pipeline.invoke({"query": "q"}, {"debug_state": True})))
    names = [name for _, name in ran]
    assert {name: names.count(name) for name in [*branch_steps, "after"]} == dict.fromkeys([*branch_steps, "after"], 1)
    after = next(superstep for superstep, name in ran if name == "after")
    assert all(superstep < after for superstep, name in ran if name in branch_steps)


def test_merger_runs_once_when_the_branch_holding_a_nested_fan_ends_at_a_guards_terminator():
    # An outer merger that waited for the inner merger's run would wait here for ever.
    inner = fan("inner", [Write("l"), Write("r")])
    outer = fan("outer", [GuardStep("g", passes(False), [Write("x"), inner]), Write("y")])
    after = Write("after")
    ran = task_supersteps(run(Pipeline([outer, after], state_type=FanState).invoke({"query": "q"}, {"debug_state": True})))
    assert ran == [(1, "g"), (1, "y"), (2, "g_terminator"), (3, "outer_merger"), (4, "after")]
    assert len(after.calls) == 1


def test_conditional_step_as_an_expanded_branch_joins_the_merger_through_its_branch_exits():
    chosen, other, peer, after = Write("chosen", {"a": 1}), Write("other", {"b": 1}), Write("peer", {"c": 1}), Write("after")
    route = ConditionalStep("route", {"x": chosen, DEFAULT_BRANCH: other}, lambda inputs: "x")
    pipeline = Pipeline([ParallelStep("fan", [route, peer], squash=False), after], state_type=FanState)
    final = run(pipeline.invoke({"query": "q"}, {"debug_state": True}))
    assert task_supersteps(final) == [(1, "peer"), (1, "route"), (2, "chosen"), (3, "fan_merger"), (4, "after")]
    assert not other.calls and final["a"] == 1 and final["c"] == 1


def test_squashed_branches_run_concurrently_inside_one_node():
    async def scenario():
        # Each branch waits for the event the other one sets: run one after the other, they
        # would wait for ever.
        first_ready, second_ready = asyncio.Event(), asyncio.Event()

        class Meet(Write):
            def __init__(self, name, mine, theirs):
                super().__init__(name, {name: 1})
                self.mine, self.theirs = mine, theirs

            async def execute(self, state, config):
                self.mine.set()
                await self.theirs.wait()
                return await super().execute(state, config)

        one, two = Meet("a", first_ready, second_ready), Meet("b", second_ready, first_ready)
        pipeline = Pipeline([ParallelStep("fan", [one, [two]])], state_type=FanState)
        final = await asyncio.wait_for(pipeline.invoke({"query": "q"}, {"debug_state": True}), 5)
        return final, one, two

    final, one, two = asyncio.run(scenario())
    assert task_supersteps(final) == [(1, "fan")]
    assert final["a"] == 1 and final["b"] == 1
    assert one.calls[0]["superstep"] == two.calls[0]["superstep"] == 1


# --- squashed execution ----------------------------------------------------------------------------


def test_later_branch_wins_a_key_even_when_it_finishes_first():
    async def scenario():
        released = asyncio.Event()
        early = Write("early", {"shared": "early", "a": 1}, before=released)

        class Release(Write):
            async def execute(self, state, config):
                result = await super().execute(state, config)
                released.set()
                return result

        late = Release("late", {"shared": "late", "b": 2})
        return await ParallelStep("p", [early, late]).execute({}, CONFIG), early, late

    merged, early, late = asyncio.run(scenario())
    assert merged == {"shared": "late", "a": 1, "b": 2}
    assert list(merged) == ["shared", "a", "b"]


def test_all_branches_share_one_deep_copy_and_the_callers_state_is_untouched():
    class Mutate(Write):
        async def execute(self, state, config):
            state["nested"].append("changed")
            state["added"] = True
            return await super().execute(state, config)

    nested = ["original"]
    state = {"nested": nested, "other": "x"}
    one, two = Mutate("one"), Write("two")
    with mock.patch("vorn_pipeline.steps.parallel_step.deepcopy", side_effect=copy.deepcopy) as deepcopy:
        assert execute_of(ParallelStep("p", [one, [two]]), state) is None
    assert deepcopy.call_count == 1
    assert state == {"nested": ["original"], "other": "x"} and state["nested"] is nested
    shared = one.calls[0]["state"]
    assert shared is two.calls[0]["state"] and shared is not state
    assert shared == {"nested": ["original", "changed"], "other": "x", "added": True}


@pytest.mark.parametrize(
    "input_states, expected_copy",
    [
        (["query", "top_k"], {"query": "q", "top_k": 7, "mode": "fast"}),
        (None, {"query": "q", "top_k": 1, "other": "o"}),
        ([], {"query": "q", "top_k": 1, "other": "o"}),
    ],
    ids=["named-inputs-with-config-and-fixed", "whole-state", "empty-list-is-whole-state"],
)
def test_what_the_branches_receive(input_states, expected_copy):
    branch = Write("b")
    step = ParallelStep("p", [branch], input_states, runtime_config_map={"top_k": "k"}, fixed_args={"mode": "fast"})
    config = {"configurable": {"k": 7}}
    execute_of(step, {"query": "q", "top_k": 1, "other": "o"}, config)
    assert branch.calls[0]["seen"] == expected_copy
    assert branch.calls[0]["config"] is config


def test_sequential_branch_updates_the_copy_in_place_as_its_steps_finish():
    first = Write("first", {"a": 1, "shared": "first"})
    empty = Write("empty", {})
    second = Write("second", {"b": 2, "shared": "second"})
    single = Write("single", {"c": 3})
    merged = execute_of(ParallelStep("p", [[first, empty, second], single]), {"query": "q"})
    assert second.calls[0]["seen"] == {"query": "q", "a": 1, "shared": "first"}
    assert merged == {"a": 1, "shared": "second", "b": 2, "c": 3}
    # A single-step branch's result reaches only the merge, never the shared copy.
    assert "c" not in second.calls[0]["state"]


def test_run_sequential_steps_directly():
    state = {"x": 0}
    one, none, two = Write("one", {"x": 1}), Write("none"), Write("two", {"y": 2})
    step = ParallelStep("p", [])
    assert run(step._run_sequential_steps([one, none, two], state, CONFIG)) == {"x": 1, "y": 2}
    assert state == {"x": 1, "y": 2}
    assert run(step._run_sequential_steps([none], state, CONFIG)) is None


class Branches(list):
    pass


@pytest.mark.parametrize(
    "branches, expected",
    [
        ([], None),
        ([Write("a"), Write("b", {})], None),
        ([[Write("a")], [TerminatorStep("t"), Write("after_terminator", {"ran": True})]], {"ran": True}),
        ([Branches([Write("a", {"a": 1}), Write("b", {"b": 2})])], {"a": 1, "b": 2}),
        ([ParallelStep("inner", [Write("never", {"never": 1})], squash=False), Write("b", {"b": 1})], {"b": 1}),
    ],
    ids=["no-branches", "nothing-to-merge", "terminator-stops-nothing", "list-subclass-is-sequential",
         "expanded-inner-contributes-nothing"],
)
def test_merged_results(branches, expected):
    assert execute_of(ParallelStep("p", branches), {}) == expected


def test_nested_squashed_step_runs_on_a_second_copy():
    leaf = Write("leaf", {"leaf": 1})
    inner = ParallelStep("inner", [leaf])
    outer_peer = Write("peer")
    with mock.patch("vorn_pipeline.steps.parallel_step.deepcopy", side_effect=copy.deepcopy) as deepcopy:
        assert execute_of(ParallelStep("outer", [inner, outer_peer]), {"q": 1}) == {"leaf": 1}
    assert deepcopy.call_count == 2
    assert leaf.calls[0]["state"] is not outer_peer.calls[0]["state"]


def test_expanded_step_executed_directly_does_nothing():
    branch = Write("b", {"b": 1})
    step = ParallelStep("p", [branch], ["missing"], squash=False)
    assert execute_of(step, {}) is None and not branch.calls


class Fails(BasePipelineStep):
    async def execute(self, state, config):
        raise ValueError("branch failed")


class ReturnsNumber(BasePipelineStep):
    async def execute(self, state, config):
        return 5


@pytest.mark.parametrize(
    "step, state, config, message, cause, cause_text",
    [
        (ParallelStep("p", [Write("b")], ["k"]), {}, CONFIG,
         "Error filtering state in ParallelStep p", KeyError, "\"Missing required keys in state: ['k']\""),
        (ParallelStep(7, [Write("b")], runtime_config_map={"top_k": "k"}), {}, CONFIG,
         "Error filtering state in ParallelStep 7", KeyError, "\"Missing required keys in config: ['k']\""),
        (ParallelStep("p", [Write("b")], runtime_config_map={"top_k": "k"}), {}, {},
         "Error filtering state in ParallelStep p", KeyError, "'configurable'"),
        (ParallelStep("p", [Write("b"), [Write("c"), Fails("f")]]), {}, CONFIG,
         "Error executing parallel branches in p", ValueError, "branch failed"),
        (ParallelStep("p", [ReturnsNumber("n")]), {}, CONFIG,
         "Error executing parallel branches in p", TypeError, None),
        (ParallelStep("p", [[ReturnsNumber("n")]]), {}, CONFIG,
         "Error executing parallel branches in p", TypeError, None),
    ],
    ids=["missing-state-key", "missing-config-key", "no-configurable", "branch-fails", "result-not-a-map",
         "sequential-result-not-a-map"],
)
def test_failures_are_wrapped_with_their_causes(step, state, config, message, cause, cause_text):
    with pytest.raises(RuntimeError) as failure:
        execute_of(step, state, config)
    assert str(failure.value) == message and type(failure.value.__cause__) is cause
    if cause_text is not None:
        assert str(failure.value.__cause__) == cause_text


def test_branch_needing_a_key_outside_the_input_states_fails_inside_its_branch():
    class NeedsOther(BasePipelineStep):
        async def execute(self, state, config):
            return {"x": state["other"]}

    with pytest.raises(RuntimeError, match="^Error executing parallel branches in p$") as failure:
        execute_of(ParallelStep("p", [NeedsOther("n")], ["query"]), {"query": "q", "other": 1})
    assert isinstance(failure.value.__cause__, KeyError)


# The first branch's coroutine is made before the malformed branch fails, and is never awaited.
@pytest.mark.filterwarnings("ignore:coroutine 'Write.execute' was never awaited")
@pytest.mark.parametrize(
    "branches, state",
    [
        ([Write("ran"), (Write("a"), Write("b"))], {}),
        ([Write("ran"), None], {}),
        ([Write("ran")], {"generator": (n for n in range(2))}),
    ],
    ids=["tuple-branch", "none-branch", "state-deepcopy-cannot-copy"],
)
def test_unwrapped_failures_before_any_branch_runs(branches, state):
    with pytest.raises((AttributeError, TypeError)) as failure:
        execute_of(ParallelStep("p", branches), state)
    assert not isinstance(failure.value, RuntimeError)
    assert not branches[0].calls


# --- diagram ---------------------------------------------------------------------------------------


def test_worked_diagram_example():
    lookup, score, reply = steps("lookup", "score", "reply").values()
    step = ParallelStep("fan_out", [lookup, [score, reply]])
    assert step.get_mermaid_diagram() == "\n".join([
        "subgraph fan_out",
        '    fan_out_merger["fan_out_merger"]',
        '    lookup["lookup"]',
        "    lookup --> fan_out_merger",
        '    score["score"]',
        '    reply["reply"]',
        "    score --> reply",
        "    reply --> fan_out_merger",
        "end",
    ])
    step.squash = False
    assert step.get_mermaid_diagram() == ""


INNER = ParallelStep("inner", [Write("leaf")])


@pytest.mark.parametrize(
    "branches, squash, lines",
    [
        ([], True, ["subgraph p", '    p_merger["p_merger"]', "end"]),
        ([[], Write("a")], True, ["subgraph p", '    p_merger["p_merger"]', '    a["a"]', "    a --> p_merger", "end"]),
        ([[Write("a")]], True, ["subgraph p", '    p_merger["p_merger"]', '    a["a"]', "    a --> p_merger", "end"]),
        ([[Write("a"), Write(""), Write("b")]], True, [
            "subgraph p", '    p_merger["p_merger"]', '    a["a"]', '    n:[""]', "    a --> n:", '    b["b"]',
            "    b --> p_merger", "end",
        ]),
        ([[Write(None)]], True, ["subgraph p", '    p_merger["p_merger"]', '    None["None"]', "end"]),
        ([Drawing("cond", "graph TD;\nsubgraph cond\n    x\nend")], True, [
            "subgraph p", '    p_merger["p_merger"]', '    cond["cond"]', "    cond --> p_merger", "end",
            "subgraph cond", "    x", "end",
        ]),
        ([INNER], True, [
            "subgraph p", '    p_merger["p_merger"]', '    inner["inner"]', "    inner --> p_merger", "end",
            "subgraph inner", '    inner_merger["inner_merger"]', '    leaf["leaf"]', "    leaf --> inner_merger", "end",
        ]),
        ([Write("a"), [Drawing("d", "d1"), Drawing("e", "graph TD;\ne1")]], False, ["", "d1", "e1"]),
    ],
    ids=["no-branches", "empty-list-draws-nothing", "one-step-sequence", "empty-name-draws-no-edge", "none-name",
         "branch-with-header", "nested-squashed", "expanded-passes-on-branch-diagrams"],
)
def test_diagram(branches, squash, lines):
    assert ParallelStep("p", branches, squash=squash).get_mermaid_diagram() == "\n".join(lines)


@pytest.mark.parametrize("squash", [True, False])
def test_diagram_of_a_tuple_branch_fails_with_attribute_error(squash):
    with pytest.raises(AttributeError):
        ParallelStep("p", [(Write("a"), Write("b"))], squash=squash).get_mermaid_diagram()


def test_diagram_parts_are_asked_of_the_instance():
    class Custom(ParallelStep):
        def _get_base_diagram(self):
            return "base"

        def _get_step_diagrams(self):
            return "steps"

    assert Custom("p", []).get_mermaid_diagram() == "base\nsteps"
    assert Custom("p", [], squash=False).get_mermaid_diagram() == "\nsteps"


def test_steps_package_exports_the_class():
    import vorn_pipeline.steps as package

    assert package.ParallelStep is ParallelStep and "ParallelStep" in package.__all__
