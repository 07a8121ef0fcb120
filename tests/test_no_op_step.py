import asyncio
from typing import TypedDict

from langgraph.graph import END, START, StateGraph
from vorn_datastore.cache_data_store.cache_data_store import InMemoryCacheDataStore

from vorn_pipeline.steps.no_op_step import NoOpStep
from vorn_pipeline.steps.state_operator_step import StateOperatorStep


def test_execute_gives_none_whatever_the_arguments():
    step = NoOpStep("skip")
    assert asyncio.run(step.execute({}, {})) is None
    assert asyncio.run(step.execute({"a": 1}, {"configurable": {"b": 2}})) is None


class GraphState(TypedDict, total=False):
    count: int


def test_steps_behind_it_still_run_in_a_langgraph_graph():
    graph = StateGraph(GraphState)
    endpoints = NoOpStep("skip").add_to_graph(graph, [START])
    assert endpoints == ["skip"]
    increment = StateOperatorStep("increment", ["count"], "count", lambda inputs: inputs["count"] + 1)
    graph.add_edge(increment.add_to_graph(graph, endpoints)[0], END)
    assert asyncio.run(graph.compile().ainvoke({"count": 1})) == {"count": 2}


def test_base_constructor_caches_execute_through_a_cache_store():
    store = InMemoryCacheDataStore()
    step = NoOpStep("skip", store)
    assert step._original_execute.__func__ is NoOpStep.execute
    config = {"configurable": {}, "metadata": {"user": "u", "langgraph_step": 1}}
    for _ in range(2):
        assert asyncio.run(step.execute({"a": 1}, config)) is None
    assert (store.misses, store.hits) == (1, 1)


def test_anything_but_a_cache_store_keeps_the_plain_execute():
    step = NoOpStep("skip", object())
    assert not hasattr(step, "_original_execute")
    assert step.execute.__func__ is NoOpStep.execute
