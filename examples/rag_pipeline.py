"""A small retrieval-augmented generation pipeline, written with the step builders and run end to end.

It rewrites the query, retrieves chunks from an in-memory corpus, scores them in parallel with a
map-reduce, guards against an empty result, picks an answer style, answers through a nested
pipeline and logs through an event emitter. It prints the final state and the pipeline's Mermaid
diagram.
"""

import asyncio
from typing import Any, TypedDict

from vorn_core.event import EventEmitter
from vorn_core.schema import Component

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
    terminate,
    toggle,
    transform,
)
from vorn_pipeline.steps._func import subgraph

CORPUS = [
    "LangGraph runs state graphs of named nodes.",
    "Mermaid draws flowcharts from plain text.",
    "A pipeline is a sequence of steps over one shared state.",
    "Each step of a pipeline returns a partial update of the state.",
]


class State(TypedDict):
    user_query: str
    queries: list[str]
    chunks: list[str]
    scores: list[int]
    best_score: int
    context: str
    style: str
    response: str
    response_synthesis_bundle: dict[str, Any]


class AnswerState(TypedDict):
    user_query: str
    context: str
    response: str


class Retriever(Component):
    """Returns the corpus entries that share a word with one of the queries."""

    async def _run(self, queries: list[str], top_k: int = 2):
        words = {word for query in queries for word in query.lower().split()}
        hits = [chunk for chunk in CORPUS if words & set(chunk.lower().rstrip(".").split())]
        return hits[:top_k]


class Responder(Component):
    """Answers with the context it is given."""

    async def _run(self, query: str, context: str):
        return f"Q: {query}\nA: {context}"


def overlap(item: dict[str, Any]) -> int:
    """How many words of the query a chunk holds."""
    return len(set(item["query"].lower().split()) & set(item["chunk"].lower().rstrip(".").split()))


async def found_anything(inputs: dict[str, Any]) -> bool:
    return bool(inputs["chunks"])


def answer_pipeline() -> Pipeline:
    """The nested pipeline that writes the answer."""
    respond = step(Responder(), {"query": "user_query", "context": "context"}, "response", name="respond")
    return Pipeline([respond], state_type=AnswerState, name="answer")


def build_pipeline() -> Pipeline:
    rewrite = transform(lambda inputs: [inputs["user_query"], inputs["user_query"].replace("?", "")],
                        ["user_query"], "queries", name="rewrite")
    retrieve = step(Retriever(), {"queries": "queries"}, "chunks", runtime_config_map={"top_k": "top_k"},
                    name="retrieve")
    score = parallel([
        map_reduce({"chunk": "chunks", "query": "user_query"}, "scores", overlap, name="score"),
        [map_reduce({"chunk": "chunks", "query": "user_query"}, "best_score", overlap, max, name="best"),
         log("best overlap: {best_score}", name="report_best")],
    ], name="scoring")
    join = transform(lambda inputs: " ".join(inputs["chunks"]), ["chunks"], "context", name="join")
    answer = subgraph(answer_pipeline(), {"user_query": "user_query", "context": "context"},
                      {"response": "response"}, name="answer")
    shape = switch(lambda inputs: inputs["style"], {
        "short": transform(lambda inputs: inputs["response"].splitlines()[-1], ["response"], "response",
                           name="shorten"),
        "stop": terminate("stop_here"),
    }, default=no_op("keep"), name="shape")
    return Pipeline([
        rewrite,
        retrieve,
        guard(found_anything, [score, join, answer],
              failure_branch=log("Nothing found for: {user_query}", name="report_empty"), name="found"),
        if_else(lambda inputs: inputs["best_score"] > 1, log("good match", name="good"),
                log("weak match", name="weak"), name="quality"),
        shape,
        bundle(["user_query", "response"], "response_synthesis_bundle", name="collect"),
        toggle("verbose", log("Answered: {response}", name="announce"), runtime_config_map={"verbose": "verbose"},
               name="verbosity"),
    ], state_type=State)


async def main() -> None:
    pipeline = build_pipeline()
    emitter = EventEmitter()
    final = await pipeline.invoke(
        {"user_query": "what is a pipeline?", "style": "short"},
        config={"top_k": 2, "verbose": True, "event_emitter": emitter},
    )
    for key, value in final.items():
        print(f"{key}: {value!r}")
    print("events:", [value for value, _ in emitter.events])
    print(pipeline.get_mermaid_diagram())


if __name__ == "__main__":
    asyncio.run(main())
