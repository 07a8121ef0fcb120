"""A small retrieval-augmented generation pipeline, run end to end.

It retrieves chunks from an in-memory corpus, builds a context, answers from it, logs through an
event emitter and prints the final state and the pipeline's Mermaid diagram.
"""

import asyncio

from vorn_core.event import EventEmitter
from vorn_core.schema import Component

from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps import ComponentStep, LogStep, StateOperatorStep

CORPUS = [
    "LangGraph runs state graphs of named nodes.",
    "Mermaid draws flowcharts from plain text.",
    "A pipeline is a sequence of steps over one shared state.",
]


class Retriever(Component):
    """Returns the corpus entries that share a word with the query."""

    async def _run(self, query: str, top_k: int = 2):
        words = set(query.lower().split())
        hits = [chunk for chunk in CORPUS if words & set(chunk.lower().rstrip(".").split())]
        return hits[:top_k]


class Responder(Component):
    """Answers with the context it is given."""

    async def _run(self, query: str, context: str):
        return f"Q: {query}\nA: {context or 'nothing found'}"


def build_pipeline() -> Pipeline:
    retrieve = ComponentStep(
        "retrieve",
        Retriever(),
        input_state_map={"query": "user_query"},
        output_state="chunks",
        runtime_config_map={"top_k": "top_k"},
    )
    build_context = StateOperatorStep(
        "build_context",
        input_states=["chunks"],
        output_state="context",
        operation=lambda inputs: " ".join(inputs["chunks"]),
    )
    announce = LogStep("announce", "Answering: {user_query}")
    respond = ComponentStep(
        "respond",
        Responder(),
        input_state_map={"query": "user_query", "context": "context"},
        output_state="response",
    )
    return retrieve | build_context | announce | respond


async def main() -> None:
    pipeline = build_pipeline()
    emitter = EventEmitter()
    final = await pipeline.invoke(
        {"user_query": "what is a pipeline", "event_emitter": emitter},
        config={"top_k": 1},
    )
    print(final["response"])
    print("events:", [value for value, _ in emitter.events])
    print(pipeline.get_mermaid_diagram())


if __name__ == "__main__":
    asyncio.run(main())
