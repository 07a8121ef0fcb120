import asyncio
import inspect
import operator
import warnings
from typing import Annotated, Any, TypedDict

import pytest
from langgraph.graph import END, START, StateGraph

from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps import ConditionalStep, GuardStep, ParallelStep
from vorn_pipeline.steps import guard_step as module
from vorn_pipeline.steps.conditional_step import DEFAULT_BRANCH
from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.steps.terminator_step import TerminatorStep

CONFIG = {"configurable": {}}


class TrailState(TypedDict, total=False):
    is_valid: Any
    trail: Annotated[list[str], operator.add]


class Visit(BasePipelineStep):
    async def execute(self, state, config):
        return {"trail": [self.name]}


class Ending(TerminatorStep):
    """A terminator of the application's own."""


def is_terminator(step, name):
    return type(step) is TerminatorStep and step.name == name


def select(step, state=None):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        route = asyncio.run(step.select_path(state or {}, CONFIG))
    return route, [str(warning.message) for warning in caught]


class TestModule:
    def test_names_and_members(self):
        names = [name for name in vars(module) if not name.startswith("__")]
        assert names == ["Any", "DEFAULT_BRANCH", "ConditionalStep", "ConditionType", "BasePipelineStep",
                         "TerminatorStep", "GuardStep"]
        assert GuardStep.__bases__ == (ConditionalStep,)
        own = [name for name in vars(GuardStep) if name in ("__init__", "_ensure_terminator")]
        assert own == ["__init__", "_ensure_terminator"]
        assert isinstance(vars(GuardStep)["_ensure_terminator"], staticmethod)

    def test_constructor_signature(self):
        parameters = inspect.signature(GuardStep.__init__).parameters
        assert [(name, p.kind.name) for name, p in parameters.items()] == [
            ("self", "POSITIONAL_OR_KEYWORD"), ("name", "POSITIONAL_OR_KEYWORD"),
            ("condition", "POSITIONAL_OR_KEYWORD"), ("success_branch", "POSITIONAL_OR_KEYWORD"),
            ("failure_branch", "POSITIONAL_OR_KEYWORD"), ("kwargs", "VAR_KEYWORD")]
        assert parameters["failure_branch"].default is None
        assert parameters["condition"].default is inspect.Parameter.empty


class TestFailureBranch:
    def test_none_gives_a_lone_terminator_under_both_keys(self):
        ok = Visit("ok")
        guard = GuardStep("g", None, ok)
        assert list(guard.branches) == ["success", "failure", DEFAULT_BRANCH]
        assert guard.branches["success"] is ok
        failure = guard.branches["failure"]
        assert type(failure) is list and len(failure) == 1 and is_terminator(failure[0], "g_terminator")
        assert guard.branches[DEFAULT_BRANCH] is failure

    def test_list_gets_the_terminator_appended_in_place(self):
        h = Visit("h")
        given = [h]
        guard = GuardStep("g", None, Visit("ok"), given)
        assert guard.branches["failure"] is given is guard.branches[DEFAULT_BRANCH]
        assert given[0] is h and is_terminator(given[1], "g_terminator") and len(given) == 2

    @pytest.mark.parametrize("terminator", [TerminatorStep("t"), Ending("t")], ids=["terminator", "subclass"])
    def test_list_ending_in_a_terminator_is_left_alone(self, terminator):
        given = [Visit("h"), terminator]
        guard = GuardStep("g", None, Visit("ok"), given)
        assert guard.branches["failure"] is given and given[-1] is terminator and len(given) == 2

    def test_bare_terminator_is_kept_unwrapped(self):
        terminator = Ending("t")
        guard = GuardStep("g", None, Visit("ok"), terminator)
        assert guard.branches["failure"] is terminator is guard.branches[DEFAULT_BRANCH]

    @pytest.mark.parametrize("given", [Visit("h"), (Visit("h"),)], ids=["step", "tuple"])
    def test_anything_else_is_wrapped_with_a_terminator(self, given):
        guard = GuardStep(7, None, Visit("ok"), given)
        failure = guard.branches["failure"]
        assert failure[0] is given and is_terminator(failure[1], "7_terminator") and len(failure) == 2

    def test_empty_list_fails_with_the_hosts_index_error(self):
        with pytest.raises(IndexError):
            GuardStep("g", None, Visit("ok"), [])

    def test_two_guards_over_one_list_share_the_first_terminator(self):
        shared = [Visit("h")]
        GuardStep("first", None, Visit("ok"), shared)
        GuardStep("second", None, Visit("ok"), shared)
        assert len(shared) == 2 and shared[1].name == "first_terminator"

    def test_ensure_terminator_is_called_through_the_instance(self):
        class Custom(GuardStep):
            @staticmethod
            def _ensure_terminator(name, branch):
                return ["custom", name, branch]

        guard = Custom("g", None, Visit("ok"), "given")
        assert guard.branches["failure"] == ["custom", "g", "given"]


class TestConstruction:
    def test_attributes_come_from_the_conditional_step(self):
        state_map = {"ok": "is_valid"}
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            guard = GuardStep("g", len, Visit("ok"), input_state_map=state_map, output_state="route",
                              runtime_config_map={"r": "r"}, fixed_args={"f": 1})
        assert guard.condition == [len] and guard.input_state_map is state_map
        assert guard.output_state == "route" and guard.fixed_args == {"f": 1} and guard._selected_route is None

    def test_each_guard_has_its_own_aggregator(self):
        first, second = GuardStep("a", None, Visit("ok")), GuardStep("b", None, Visit("ok"))
        assert first.condition_aggregator is not second.condition_aggregator
        aggregate = first.condition_aggregator
        assert aggregate.__name__ == "<lambda>"
        assert aggregate.__qualname__ == "GuardStep.__init__.<locals>.<lambda>"
        assert [aggregate(results) for results in ([True, 1], [], [True, 0], ["false"])] == [
            "success", "success", "failure", "success"]

    @pytest.mark.parametrize("keyword", ["condition_aggregator", "branches"])
    def test_keywords_the_guard_sets_itself_are_refused(self, keyword):
        failure = [Visit("h")]
        with pytest.raises(TypeError, match=f"multiple values for (keyword )?argument '{keyword}'"):
            GuardStep("g", None, Visit("ok"), failure, **{keyword: None})
        assert len(failure) == 2

    def test_unknown_keyword_is_refused(self):
        with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
            GuardStep("g", None, Visit("ok"), colour="red")

    def test_invalid_condition(self):
        failure = [Visit("h")]
        with pytest.raises(TypeError, match="^All conditions must be either Component or Callable$"):
            GuardStep("g", 3, Visit("ok"), failure)
        assert len(failure) == 2


class TestRoutes:
    @pytest.mark.parametrize("result, route", [
        (True, "success"), ("false", "success"), (False, "failure"), (None, "failure"), (0, "failure"),
        ("", "failure"),
    ])
    def test_one_condition(self, result, route):
        assert select(GuardStep("g", lambda inputs: result, Visit("ok"))) == (route, [])

    @pytest.mark.parametrize("condition, route", [
        ([lambda inputs: True, lambda inputs: False], "failure"), ([], "success"),
    ], ids=["true-then-false", "no-conditions"])
    def test_condition_lists(self, condition, route):
        assert select(GuardStep("g", condition, Visit("ok")))[0] == route

    def test_raising_condition_takes_the_default_route(self):
        def condition(inputs):
            raise ValueError("broken")

        assert select(GuardStep("g", condition, Visit("ok"))) == (
            DEFAULT_BRANCH, ["Error in condition evaluation: broken. Returning default route."])

    @pytest.mark.parametrize("value, route", [(True, "success"), ("", "failure")])
    def test_mapped_value_is_the_condition_without_one(self, value, route):
        guard = GuardStep("g", None, Visit("ok"), input_state_map={"ok": "is_valid"})
        assert select(guard, {"is_valid": value})[0] == route


class TestRuns:
    @pytest.fixture
    def pipeline(self):
        guard = GuardStep("auth", lambda inputs: inputs["is_valid"], Visit("ok"), [Visit("denied")])
        return Pipeline([Visit("a"), guard, Visit("z")], state_type=TrailState)

    @pytest.mark.parametrize("is_valid, trail", [(True, ["a", "ok", "z"]), (False, ["a", "denied"])])
    def test_failure_branch_ends_the_run(self, pipeline, is_valid, trail):
        final = asyncio.run(pipeline.invoke({"trail": [], "is_valid": is_valid}))
        assert final["trail"] == trail

    def test_failed_selection_also_ends_the_run(self, pipeline):
        with pytest.warns(UserWarning, match="^Error in condition evaluation: 'is_valid'"):
            final = asyncio.run(pipeline.invoke({"trail": []}))
        assert final["trail"] == ["a", "denied"]

    @pytest.mark.parametrize("is_valid, trail", [(True, ["a", "ok", "z"]), (False, ["a", "denied", "left", "right", "after"])])
    def test_failure_branch_may_hold_an_expanded_parallel_step(self, is_valid, trail):
        # The failure list stands under two keys: joined twice, the fan would add its merger twice.
        fan = ParallelStep("fan", [Visit("left"), Visit("right")], squash=False)
        guard = GuardStep("auth", lambda inputs: inputs["is_valid"], Visit("ok"), [Visit("denied"), fan, Visit("after")])
        pipeline = Pipeline([Visit("a"), guard, Visit("z")], state_type=TrailState)
        final = asyncio.run(pipeline.invoke({"trail": [], "is_valid": is_valid}))
        assert final["trail"] == trail

    def test_wiring_of_the_worked_example(self):
        guard = GuardStep("auth", None, Visit("ok"))
        graph = StateGraph(TrailState)
        exits = guard.add_to_graph(graph, [START])
        assert list(graph.nodes) == ["auth", "ok", "auth_terminator"]
        assert graph.edges == {(START, "auth"), ("auth_terminator", END)}
        (branch,) = graph.branches["auth"].values()
        assert branch.ends == {"success": "ok", "failure": "auth_terminator", DEFAULT_BRANCH: "auth_terminator"}
        assert exits == ["ok"]


def test_diagram_of_the_worked_example():
    assert GuardStep("auth", None, Visit("ok")).get_mermaid_diagram() == "\n".join([
        "graph TD;", "subgraph auth", "    auth_condition", "    ok", "    auth_condition -- success --> ok",
        "    auth_terminator", "    auth_condition -- failure --> auth_terminator", "    auth_terminator",
        "    auth_condition -- __default__ --> auth_terminator", "end"])
