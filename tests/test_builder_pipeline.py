"""A pipeline written only with the builders, run on the real engine."""

from typing import Any, TypedDict

import pytest
from vorn_core.event.event_emitter import EventEmitter
from vorn_core.schema import Component
from support import run

from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps import (
    bundle,
    guard,
    if_else,
    log,
    map_reduce,
    no_op,
    parallel,
    step,
    switch,
    toggle,
    transform,
)


class SearchState(TypedDict):
    user_query: str
    mode: str
    chunks: list
    lengths: int
    upper: list
    count: int
    route: str
    summary: dict
    verdict: str
    event_emitter: Any


CORPUS = ["graphs run nodes", "flowcharts from text", "pipelines of steps"]


class Retriever(Component):
    async def _run(self, query, top_k=3):
        return [chunk for chunk in CORPUS if set(query.split()) & set(chunk.split())][:top_k]


def chunk_length(item):
    return len(item["chunk"])


async def has_chunks(inputs):
    return bool(inputs["chunks"])


def build():
    return Pipeline([
        step(Retriever(), {"query": "user_query"}, "chunks", runtime_config_map={"top_k": "top_k"},
             name="retrieve"),
        switch(lambda inputs: inputs["mode"], {
            "loud": transform(lambda inputs: [c.upper() for c in inputs["chunks"]], ["chunks"], "upper",
                              name="shout"),
        }, default=no_op("quiet"), output_state="route", name="mode"),
        parallel([
            transform(lambda inputs: len(inputs["chunks"]), ["chunks"], "count", name="count"),
            [map_reduce({"chunk": "chunks"}, "lengths", chunk_length, sum, name="lengths"),
             bundle(["user_query", "lengths"], "summary", name="summary")],
        ], name="fan_out"),
        toggle("verbose", log("chunks: {chunks}", name="details"), runtime_config_map={"verbose": "verbose"},
               name="verbose"),
        guard(has_chunks, if_else(lambda inputs: inputs["lengths"] > 20,
                                  transform(lambda _: "long", [], "verdict", name="long"),
                                  transform(lambda _: "short", [], "verdict", name="short"), name="size"),
              failure_branch=log("nothing found for {user_query}", name="empty"), name="found"),
        log("done: {verdict}", name="done"),
    ], state_type=SearchState)


@pytest.mark.parametrize("query, mode, verbose, expected, messages", [
    pytest.param("graphs of steps", "loud", True,
                 {"chunks": ["graphs run nodes", "pipelines of steps"], "route": "loud",
                  "upper": ["GRAPHS RUN NODES", "PIPELINES OF STEPS"], "count": 2, "lengths": 34,
                  "summary": {"user_query": "graphs of steps", "lengths": 34}, "verdict": "long"},
                 ["chunks: ['graphs run nodes', 'pipelines of steps']", "done: long"], id="found-loud-verbose"),
    pytest.param("text", "plain", False,
                 {"chunks": ["flowcharts from text"], "route": "__default__", "upper": None, "count": 1,
                  "lengths": 20, "summary": {"user_query": "text", "lengths": 20}, "verdict": "short"},
                 ["done: short"], id="found-default-route"),
    pytest.param("nothing", "loud", False,
                 {"chunks": [], "route": "loud", "upper": [], "count": 0, "lengths": 0,
                  "summary": {"user_query": "nothing", "lengths": 0}, "verdict": None},
                 ["nothing found for nothing"], id="guard-fails"),
])
@pytest.mark.filterwarnings("ignore:Condition returned")
def test_builder_pipeline_runs_every_kind_of_step(query, mode, verbose, expected, messages):
    emitter = EventEmitter()
    final = run(build().invoke({"user_query": query, "mode": mode, "event_emitter": emitter},
                               {"verbose": verbose, "top_k": 2}))
    assert {key: final.get(key) for key in expected} == expected
    assert [message for message, _ in emitter.events] == messages


def test_builder_pipeline_draws_its_branches():
    diagram = build().get_mermaid_diagram()
    for name in ("retrieve", "mode", "fan_out", "verbose", "found", "size", "done"):
        assert name in diagram
    assert diagram.startswith("graph TD")
