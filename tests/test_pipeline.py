from __future__ import annotations

import typing
from typing import Any
from unittest import mock

import pytest
from langgraph.graph import END, START
from support import CounterState, Dead, Increment, RecordingGraph, RecordingStore
from vorn_core.event.event_emitter import EventEmitter
from vorn_pipeline.pipeline import Pipeline, RAGState
from vorn_pipeline.steps.terminator_step import TerminatorStep


class LabelledState(CounterState):
    label: str


class OtherState(typing.TypedDict):
    text: str


class Interrupt(BaseException):
    pass


@pytest.fixture
def recording_graphs():
    """Makes every build of a pipeline record its calls on a RecordingGraph."""
    made: list[RecordingGraph] = []

    def make(state_type: Any) -> RecordingGraph:
        made.append(RecordingGraph(state_type))
        return made[-1]

    with mock.patch("vorn_pipeline.pipeline.pipeline.StateGraph", side_effect=make):
        yield made


class TestRAGState:
    def test_is_a_total_typed_dict_of_the_package(self):
        assert typing.is_typeddict(RAGState)
        assert RAGState.__name__ == "RAGState"
        assert RAGState.__module__ == "vorn_pipeline.pipeline.states"
        assert RAGState.__total__ is True
        assert RAGState.__required_keys__ == frozenset(RAGState.__annotations__)
        assert RAGState.__optional_keys__ == frozenset()

    def test_annotations_are_evaluated_types_in_order(self):
        assert list(typing.get_type_hints(RAGState).items()) == list(RAGState.__annotations__.items()) == [
            ("user_query", str),
            ("queries", list[str]),
            ("retrieval_params", dict[str, Any]),
            ("chunks", list),
            ("history", str),
            ("context", str),
            ("response_synthesis_bundle", dict[str, Any]),
            ("response", str),
            ("references", str | list[str]),
            ("event_emitter", EventEmitter),
        ]


class TestConstruction:
    @pytest.mark.parametrize("steps", [[], None, (), ""])
    @pytest.mark.parametrize("state_type", [CounterState, dict])
    def test_steps_must_be_truthy_and_are_checked_first(self, steps, state_type):
        with pytest.raises(ValueError, match=r"^Pipeline must have at least one step\.$"):
            Pipeline(steps, state_type=state_type)

    @pytest.mark.parametrize("state_type", [dict, object, {"count": 1}, 3, "CounterState"])
    def test_state_type_must_be_a_typed_dict(self, state_type):
        with pytest.raises(ValueError, match=r"^State type must be a TypedDict\.$"):
            Pipeline([Increment("a")], state_type=state_type)

    @pytest.mark.parametrize(
        "options, expected",
        [({}, RAGState), ({"state_type": None}, RAGState), ({"state_type": LabelledState}, LabelledState)],
    )
    def test_state_type(self, options, expected):
        assert Pipeline([Increment("a")], **options).state_type is expected

    def test_holds_its_settings_without_building(self):
        steps = (Increment("a"),)
        pipeline = Pipeline(steps, CounterState, 7, "named")
        assert pipeline.steps is steps
        assert (pipeline.state_type, pipeline.recursion_limit, pipeline.name) == (CounterState, 7, "named")
        assert pipeline._graph is None and pipeline._app is None

    def test_defaults(self):
        pipeline = Pipeline([Increment("a")])
        assert (pipeline.recursion_limit, pipeline.name) == (30, None)
        assert "invoke" not in vars(pipeline)

    @pytest.mark.parametrize("key_func", [None, lambda state, config: "key"])
    def test_cache_store_wraps_invoke(self, key_func):
        store = RecordingStore()
        pipeline = Pipeline([Increment("a")], cache_store=store, cache_key_func=key_func)
        assert store.requests == [{"key_func": key_func, "name": "pipeline_invoke"}]
        assert pipeline._original_invoke.__self__ is pipeline
        assert pipeline._original_invoke.__func__ is Pipeline.invoke
        assert vars(pipeline)["invoke"].__wrapped__ is pipeline._original_invoke

    @pytest.mark.parametrize("cache_store", [{"cache": None}, "store", RecordingStore])
    def test_other_cache_stores_are_ignored(self, cache_store):
        pipeline = Pipeline([Increment("a")], cache_store=cache_store, cache_key_func=lambda s, c: "key")
        assert "invoke" not in vars(pipeline)
        assert not hasattr(pipeline, "_original_invoke")


class TestStateType:
    @pytest.mark.parametrize("same", [RAGState, None])
    def test_assigning_the_current_type_does_nothing(self, same):
        pipeline = Pipeline([Increment("a")])
        graph, app = pipeline.graph, pipeline._app
        pipeline.state_type = same
        assert pipeline.state_type is RAGState
        assert (pipeline._graph, pipeline._app) == (graph, app)

    def test_before_the_first_build_a_new_type_is_only_stored(self, recording_graphs):
        pipeline = Pipeline([Increment("a")], state_type=CounterState)
        pipeline.state_type = LabelledState
        assert pipeline.state_type is LabelledState
        assert recording_graphs == [] and pipeline._graph is None and pipeline._app is None
        pipeline.graph
        assert [graph.state_type for graph in recording_graphs] == [LabelledState]

    def test_after_the_first_build_a_new_type_rebuilds_at_once(self):
        pipeline = Pipeline([Increment("a")], state_type=CounterState)
        graph, app = pipeline.graph, pipeline._app
        pipeline.state_type = LabelledState
        assert pipeline._graph is not graph and pipeline._app is not app
        assert pipeline._graph.state_schema is LabelledState
        assert set(pipeline._graph.nodes) == {"a"}

    @pytest.mark.parametrize("build_first", [False, True])
    def test_invalid_type_leaves_everything_untouched(self, build_first):
        pipeline = Pipeline([Increment("a")], state_type=CounterState)
        if build_first:
            pipeline.graph
        before = (pipeline._graph, pipeline._app)
        with pytest.raises(ValueError, match=r"^State type must be a TypedDict\.$"):
            pipeline.state_type = dict
        assert pipeline.state_type is CounterState
        assert (pipeline._graph, pipeline._app) == before


class TestGraphBuilding:
    def test_graph_is_built_once_on_first_read(self, recording_graphs):
        pipeline = Pipeline([Increment("a")])
        first = pipeline.graph
        assert pipeline.graph is first
        assert recording_graphs == [first]
        assert pipeline._app is not None

    def test_build_graph_replaces_graph_and_compiled_graph(self):
        pipeline = Pipeline([Increment("a")], state_type=CounterState)
        graph, app = pipeline.graph, pipeline._app
        assert pipeline.build_graph() is None
        assert pipeline._graph is not graph and pipeline._app is not app
        assert pipeline.graph is pipeline._graph

    def test_one_step_runs_from_start_to_end(self):
        graph = Pipeline([Increment("a")], state_type=CounterState).graph
        assert set(graph.nodes) == {"a"}
        assert graph.edges == {(START, "a"), ("a", END)}

    def test_steps_are_chained_in_order(self, recording_graphs):
        steps = [Increment("a"), Increment("b"), Increment("c")]
        Pipeline(steps).graph
        [graph] = recording_graphs
        assert graph.node_names() == ["a", "b", "c"]
        assert graph.edges() == [(START, "a"), ("a", "b"), ("b", "c"), ("c", END)]

    def test_building_stops_after_a_terminator(self, recording_graphs):
        after = mock.Mock()
        Pipeline([Increment("a"), TerminatorStep("t"), after]).graph
        [graph] = recording_graphs
        assert graph.node_names() == ["a", "t"]
        assert graph.edges() == [(START, "a"), ("a", "t"), ("t", END)]
        after.add_to_graph.assert_not_called()

    def test_a_terminator_in_the_middle_ends_the_real_graph(self):
        graph = Pipeline([Increment("a"), TerminatorStep("t"), Increment("b")], state_type=CounterState).graph
        assert set(graph.nodes) == {"a", "t"}
        assert graph.edges == {(START, "a"), ("a", "t"), ("t", END)}

    @pytest.mark.parametrize(
        "steps, edges",
        [
            ([Increment("a"), Dead("dead"), Increment("b")], [(START, "a"), ("a", "dead"), ("b", END)]),
            ([Increment("a"), Dead("dead")], [(START, "a"), ("a", "dead")]),
        ],
    )
    def test_a_step_without_endpoints_does_not_stop_the_build(self, recording_graphs, steps, edges):
        Pipeline(steps).graph
        [graph] = recording_graphs
        assert graph.node_names() == [step.name for step in steps]
        assert graph.edges() == edges

    def test_steps_list_is_read_at_each_build(self):
        steps = [Increment("a")]
        pipeline = Pipeline(steps, state_type=CounterState)
        steps.append(Increment("b"))
        assert set(pipeline.graph.nodes) == {"a", "b"}
        steps.append(Increment("c"))
        assert set(pipeline.graph.nodes) == {"a", "b"}
        pipeline.build_graph()
        assert set(pipeline.graph.nodes) == {"a", "b", "c"}


def repeated_step() -> list:
    step = Increment("same")
    return [step, step]


class TestBuildFailures:
    @pytest.mark.parametrize(
        "make_steps, cause_type, cause_text",
        [
            (repeated_step, ValueError, "Node `same` already present."),
            (lambda: [Increment("same"), Increment("same")], ValueError, "Node `same` already present."),
            (lambda: 5, TypeError, "'int' object is not iterable"),
            (lambda: [Increment("a"), object()], AttributeError, "'object' object has no attribute 'add_to_graph'"),
        ],
    )
    def test_failure_is_wrapped_with_its_cause(self, make_steps, cause_type, cause_text):
        pipeline = Pipeline(make_steps(), state_type=CounterState)
        with pytest.raises(RuntimeError, match=r"^Error building pipeline graph\.$") as caught:
            pipeline.graph
        assert type(caught.value.__cause__) is cause_type
        assert str(caught.value.__cause__) == cause_text

    def test_a_failed_build_leaves_the_pipeline_unbuilt(self):
        pipeline = Pipeline(repeated_step(), state_type=CounterState)
        for _ in range(2):
            with pytest.raises(RuntimeError, match="Error building pipeline graph."):
                pipeline.graph
            assert pipeline._graph is None and pipeline._app is None

    def test_a_failed_rebuild_drops_its_graph_and_keeps_the_compiled_one(self):
        step = Increment("a")
        pipeline = Pipeline([step], state_type=CounterState)
        pipeline.graph
        compiled = pipeline._app
        with mock.patch.object(step, "add_to_graph", side_effect=ValueError("refused")):
            with pytest.raises(RuntimeError, match="Error building pipeline graph."):
                pipeline.state_type = LabelledState
        assert pipeline.state_type is LabelledState
        assert pipeline._graph is None and pipeline._app is compiled
        assert pipeline.graph.state_schema is LabelledState

    def test_an_interrupt_passes_unwrapped(self):
        step = Increment("a")
        pipeline = Pipeline([step], state_type=CounterState)
        with mock.patch.object(step, "add_to_graph", side_effect=Interrupt()):
            with pytest.raises(Interrupt):
                pipeline.build_graph()
        assert pipeline._graph is None and pipeline._app is None
