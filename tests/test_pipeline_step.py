from __future__ import annotations

from typing import Any
from unittest import mock

import pytest
from langchain_core.runnables import RunnableConfig
from langgraph.graph import END, START, StateGraph
from support import CounterState, Increment, RecordingGraph, RecordingStore, run
from vorn_datastore.cache_data_store.cache_data_store import InMemoryCacheDataStore
from vorn_datastore.cache_data_store.utils import generate_key_from_func
from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.steps.terminator_step import TerminatorStep


class Delegating(BasePipelineStep):
    async def execute(self, state: dict[str, Any], config: RunnableConfig) -> Any:
        return await super().execute(state, config)


class TestStepContract:
    def test_a_subclass_without_execute_cannot_be_instantiated(self):
        class Incomplete(BasePipelineStep):
            pass

        with pytest.raises(TypeError, match="abstract method execute"):
            Incomplete("incomplete")

    def test_awaiting_the_base_execute_raises_not_implemented_without_message(self):
        coroutine = Delegating("delegating").execute({}, {})
        with pytest.raises(NotImplementedError) as caught:
            run(coroutine)
        assert caught.value.args == ()

    def test_name_is_kept_unexamined_and_nothing_is_drawn(self):
        name = ("any", "value")
        step = Delegating(name)
        assert step.name is name
        assert step.get_mermaid_diagram() == ""

    def test_user_step_runs_as_a_node_of_a_real_graph_with_the_run_configuration(self):
        step = Increment("increment")
        graph = StateGraph(CounterState)
        assert step.add_to_graph(graph, [START]) == ["increment"]
        graph.add_edge("increment", END)
        events = run(graph.compile().ainvoke({"count": 1}, stream_mode=["values"]))
        assert events[-1] == ("values", {"count": 2})
        assert step.configs[0]["metadata"]["langgraph_node"] == "increment"


class TestAddToGraph:
    @pytest.mark.parametrize(
        "previous, edges",
        [
            ([START], [(START, "step")]),
            ([], []),
            (["a", "b"], [("a", "step"), ("b", "step")]),
        ],
    )
    def test_default_adds_the_node_then_an_edge_from_each_endpoint(self, previous, edges):
        step = Increment("step")
        graph = RecordingGraph()
        given = list(previous)
        endpoints = step.add_to_graph(graph, given)
        assert graph.calls == [("add_node", "step", step.execute)] + [("add_edge", *edge) for edge in edges]
        assert endpoints == ["step"]
        assert endpoints is not given and given == previous

    @pytest.mark.parametrize(
        "previous, edges",
        [
            (["a", "b"], [("a", "end"), ("b", "end"), ("end", END)]),
            ([], [("end", END)]),
        ],
    )
    def test_terminator_joins_its_node_to_end_and_hands_nothing_on(self, previous, edges):
        step = TerminatorStep("end")
        graph = RecordingGraph()
        endpoints = step.add_to_graph(graph, previous)
        assert graph.calls == [("add_node", "end", step.execute)] + [("add_edge", *edge) for edge in edges]
        assert endpoints == []

    def test_terminator_in_a_real_graph_leads_to_end(self):
        graph = StateGraph(CounterState)
        Increment("first").add_to_graph(graph, [START])
        assert TerminatorStep("stop").add_to_graph(graph, ["first"]) == []
        assert set(graph.nodes) == {"first", "stop"}
        assert graph.edges == {(START, "first"), ("first", "stop"), ("stop", END)}
        events = run(graph.compile().ainvoke({"count": 0}, stream_mode=["values"]))
        assert events[-1] == ("values", {"count": 1})

    def test_adding_a_step_twice_reaches_the_engine_twice(self):
        step = Increment("twice")
        graph = StateGraph(CounterState)
        step.add_to_graph(graph, [START])
        with pytest.raises(ValueError, match="Node `twice` already present."):
            step.add_to_graph(graph, ["twice"])

    @pytest.mark.parametrize("arguments", [({}, {}), (None, None), ({"count": 3}, {"configurable": {"x": 1}})])
    def test_terminator_execute_leaves_the_state_unchanged(self, arguments):
        assert run(TerminatorStep("end").execute(*arguments)) is None
        assert TerminatorStep("end").get_mermaid_diagram() == ""


GENERATED_KEY = "generated"


@pytest.fixture
def key_maker():
    with mock.patch(
        "vorn_pipeline.steps.pipeline_step.generate_key_from_func", return_value=GENERATED_KEY
    ) as patched:
        yield patched


class TestDefaultCacheKey:
    @pytest.mark.parametrize(
        "metadata, kept",
        [
            ({"langgraph_step": 1, "user": "u"}, {"user": "u"}),
            ({"LangGraph_step": 1, "my_langgraph_step": 2}, {"LangGraph_step": 1, "my_langgraph_step": 2}),
            ({"langgraph_": 0, "langgraph_node": "n"}, {}),
            ({}, {}),
        ],
    )
    def test_metadata_of_the_engine_is_left_out(self, key_maker, metadata, kept):
        state = {"langgraph_state_key": 1}
        config = {"metadata": metadata, "configurable": {"ignored": True}}
        assert Increment("step")._step_cache_key_func(state, config) == GENERATED_KEY
        key_maker.assert_called_once_with("step_step", state, kept)
        assert key_maker.call_args.args[1] is state

    def test_kept_entries_follow_the_order_of_the_metadata(self, key_maker):
        metadata = {"b": 1, "langgraph_x": 2, "a": 3}
        Increment("step")._step_cache_key_func({}, {"metadata": metadata})
        assert list(key_maker.call_args.args[2]) == ["b", "a"]

    def test_name_and_prefix_are_read_when_the_key_is_made(self, key_maker):
        step = Increment("before")
        step.name = "after"
        with mock.patch("vorn_pipeline.steps.pipeline_step.LANGGRAPH_CONFIG_PREFIX", "user"):
            step._step_cache_key_func({}, {"metadata": {"user_id": 1, "langgraph_step": 2}})
        key_maker.assert_called_once_with("step_after", {}, {"langgraph_step": 2})

    def test_unpatched_key_comes_from_the_datastore_helper(self):
        state = {"count": 1}
        key = Increment("step")._step_cache_key_func(state, {"metadata": {"langgraph_step": 1, "user": "u"}})
        assert key == generate_key_from_func("step_step", state, {"user": "u"})

    def test_configuration_without_metadata_raises_key_error(self):
        with pytest.raises(KeyError, match="metadata"):
            Increment("step")._step_cache_key_func({}, {"configurable": {}})


CACHEABLE_STEPS = [
    pytest.param(lambda store: TerminatorStep("t", store), id="terminator"),
    pytest.param(lambda store: Increment("t", cache_store=store), id="subclass"),
]


class TestStepCaching:
    @pytest.mark.parametrize("make_step", CACHEABLE_STEPS)
    def test_execute_is_replaced_by_the_store_wrapper(self, make_step):
        store = RecordingStore()
        step = make_step(store)
        assert step._original_execute.__self__ is step
        assert step._original_execute.__func__ is type(step).execute
        assert vars(step)["execute"] is step.execute
        assert step.execute.__wrapped__ is step._original_execute
        [request] = store.requests
        assert request == {"key_func": step._step_cache_key_func, "name": "step_t"}

    def test_node_action_is_the_wrapper(self):
        step = TerminatorStep("t", InMemoryCacheDataStore())
        graph = RecordingGraph()
        step.add_to_graph(graph, [])
        assert graph.calls[0][2] is step.execute

    @pytest.mark.parametrize("falsy", [None, 0, ""])
    def test_a_falsy_key_function_counts_as_not_given(self, falsy):
        store = RecordingStore()
        step = Increment("step", cache_store=store, cache_key_func=falsy)
        assert store.requests[0]["key_func"] == step._step_cache_key_func

    def test_given_key_function_and_a_replaced_default_are_used(self):
        def key_func(state, config):
            return "fixed"

        class OwnKey(Increment):
            def _step_cache_key_func(self, state, config):
                return "own"

        store = RecordingStore()
        Increment("given", cache_store=store, cache_key_func=key_func)
        own = OwnKey("own", cache_store=store)
        assert store.requests[0]["key_func"] is key_func
        assert store.requests[1]["key_func"] == own._step_cache_key_func
        assert store.requests[1]["key_func"]({}, {}) == "own"

    def test_cache_name_is_formed_from_the_text_of_the_name(self):
        store = RecordingStore()
        TerminatorStep(None, store)
        assert store.requests[0]["name"] == "step_None"

    class CacheLookalike:
        def cache(self, **options):
            raise AssertionError("only a BaseCacheDataStore is asked for a wrapper")

    @pytest.mark.parametrize(
        "options",
        [
            {"cache_store": {"cache": None}},
            {"cache_store": CacheLookalike()},
            {"cache_key_func": lambda state, config: "key"},
        ],
    )
    def test_without_a_cache_store_the_step_stays_uncached(self, options):
        step = Increment("step", **options)
        assert "execute" not in vars(step)
        assert not hasattr(step, "_original_execute")

    @pytest.mark.parametrize("make_step", CACHEABLE_STEPS)
    def test_second_run_is_answered_from_the_store(self, make_step):
        store = InMemoryCacheDataStore()
        step = make_step(store)
        pipeline = Pipeline([step], state_type=CounterState)
        first = run(pipeline.invoke({"count": 1}))
        second = run(pipeline.invoke({"count": 1}))
        assert first == second
        assert (store.misses, store.hits) == (1, 1)
