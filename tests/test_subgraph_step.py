import re
from typing import TypedDict

import pytest
from support import run

from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps._func import subgraph
from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.steps.subgraph_step import SubgraphStep
from vorn_pipeline.steps.terminator_step import TerminatorStep
from vorn_pipeline.utils.has_inputs_mixin import HasInputsMixin


class Inner(TypedDict):
    question: str
    answer: str
    top_k: int


class Outer(TypedDict):
    query: str
    result: str


class Answer(BasePipelineStep):
    async def execute(self, state, config):
        return {"answer": f"{state['question']}:{state.get('top_k')}"}


class Drawing(Answer):
    def __init__(self, name, diagram):
        super().__init__(name)
        self.diagram = diagram

    def get_mermaid_diagram(self):
        return self.diagram


class FakePipeline:
    """Stands for a nested pipeline: records how the step invokes it."""

    def __init__(self, final_state=None, steps=()):
        self.final_state = final_state or {}
        self.steps = list(steps)
        self.calls = []

    async def invoke(self, initial_state, config=None):
        self.calls.append((initial_state, config))
        return self.final_state


def test_construction_holds_what_it_is_given():
    nested, outputs, inputs = FakePipeline(), {"result": "answer"}, {"question": "query"}
    step = SubgraphStep("sub", nested, inputs, outputs)
    assert SubgraphStep.__mro__[1:] == (BasePipelineStep, BasePipelineStep.__mro__[1], HasInputsMixin, object)
    assert step.subgraph is nested and step.output_state_map is outputs and step.input_state_map is inputs
    assert step.runtime_config_map == {} and step.fixed_args == {}
    assert "execute" not in vars(step)


def test_inputs_are_gathered_safely_and_outputs_mapped():
    nested = FakePipeline({"answer": "42"})
    step = SubgraphStep(
        "sub",
        nested,
        {"question": "query", "missing": "absent", "top_k": "query"},
        {"result": "answer", "other": "not_in_final"},
        runtime_config_map={"top_k": "k", "mode": "no_such_key"},
        fixed_args={"fixed": 1},
    )
    configurable = {"k": 5}
    update = run(step.execute({"query": "q"}, {"configurable": configurable}))
    assert update == {"result": "42", "other": None}
    initial_state, config = nested.calls[0]
    assert initial_state == {"question": "q", "top_k": 5, "mode": None, "fixed": 1}
    assert list(initial_state) == ["question", "top_k", "mode", "fixed"]
    assert config is configurable


def test_nested_run_on_the_real_engine():
    nested = Pipeline([Answer("answer")], state_type=Inner)
    step = SubgraphStep("sub", nested, {"question": "query"}, {"result": "answer"}, {"top_k": "k"})
    assert run(step.execute({"query": "q"}, {"configurable": {"k": 3}})) == {"result": "q:3"}


def test_debug_logs_reach_the_parent_only_through_the_output_map():
    nested = Pipeline([Answer("answer")], state_type=Inner)
    config = {"configurable": {"debug_state": True}}
    with_logs = SubgraphStep("sub", nested, {"question": "query"}, {"logs": "__state_logs__"})
    logs = run(with_logs.execute({"query": "q"}, config))["logs"]
    assert isinstance(logs, list) and logs
    without = SubgraphStep("sub", nested, {"question": "query"}, {"result": "answer"})
    assert run(without.execute({"query": "q"}, config)) == {"result": "q:None"}


def test_empty_output_map_gives_an_empty_update():
    nested = FakePipeline({"answer": "x"})
    assert run(SubgraphStep("sub", nested, {}, {}).execute({}, {"configurable": {}})) == {}
    assert len(nested.calls) == 1


def wrapped_failure(step, state, config):
    with pytest.raises(RuntimeError) as failure:
        run(step.execute(state, config))
    assert str(failure.value) == f"Error executing subgraph in step {step.name}"
    return failure.value.__cause__


def test_failures_are_wrapped_with_their_cause():
    nested = FakePipeline()
    cause = wrapped_failure(SubgraphStep("sub", nested, {}, {}), {}, {})
    assert isinstance(cause, KeyError) and not nested.calls

    real = Pipeline([Answer("answer")], state_type=Inner)
    reserved = {"configurable": {"langraph_x": 1}}
    cause = wrapped_failure(SubgraphStep("sub", real, {}, {}), {}, reserved)
    assert isinstance(cause, ValueError) and real._app is None

    cause = wrapped_failure(SubgraphStep(None, nested, {}, None), {}, {"configurable": {}})
    assert isinstance(cause, AttributeError) and len(nested.calls) == 1


def test_nested_step_failure_is_wrapped_twice():
    class Fails(BasePipelineStep):
        async def execute(self, state, config):
            raise ValueError("bad")

    step = SubgraphStep("sub", Pipeline([Fails("f")], state_type=Inner), {}, {})
    cause = wrapped_failure(step, {}, {"configurable": {}})
    assert str(cause) == "Error executing pipeline: bad"
    assert isinstance(cause.__cause__, ValueError)


def test_the_instance_invoke_of_the_nested_pipeline_is_used():
    nested = FakePipeline()
    calls = []

    async def wrapper(initial_state, config=None):
        calls.append(initial_state)
        return {"answer": "cached"}

    nested.invoke = wrapper
    step = SubgraphStep("sub", nested, {}, {"result": "answer"})
    assert run(step.execute({}, {"configurable": {}})) == {"result": "cached"} and calls == [{}]


def names(*steps):
    return [Answer(name) for name in steps]


@pytest.mark.parametrize(
    "steps, lines",
    [
        (
            names("retrieve", "rerank", "respond"),
            [
                "graph TD;",
                "subgraph rag",
                "    retrieve",
                "    rerank",
                "    respond",
                "    retrieve --> rerank",
                "    rerank --> respond",
                "end",
            ],
        ),
        (names("only"), ["graph TD;", "subgraph rag", "    only", "end"]),
        (
            [Answer("a"), TerminatorStep("t"), Answer("b")],
            ["graph TD;", "subgraph rag", "    a", "    t", "    b", "    a --> t", "    t --> b", "end"],
        ),
        (
            [Answer("a"), Drawing("d", "graph TD;\nd1\nd2"), Drawing("e", "e1")],
            ["graph TD;", "subgraph rag", "    a", "    d", "    e", "    a --> d", "    d --> e", "end", "d1", "d2", "e1"],
        ),
    ],
)
def test_diagram(steps, lines):
    step = SubgraphStep("rag", FakePipeline(steps=steps), {}, {})
    assert step.get_mermaid_diagram() == "\n".join(lines)


def test_diagram_inside_a_parent_pipeline_drops_its_header():
    step = SubgraphStep("rag", FakePipeline(steps=names("x")), {}, {})
    parent = Pipeline([step], state_type=Outer)
    assert parent.get_mermaid_diagram().endswith("\nsubgraph rag\n    x\nend")


def test_subgraph_builder():
    nested, inputs, outputs = FakePipeline(), {"a": "b"}, {"c": "d"}
    step = subgraph(nested, inputs, outputs)
    assert isinstance(step, SubgraphStep) and re.fullmatch(r"Subgraph__[a-z0-9]{6}", step.name)
    assert step.subgraph is nested and step.input_state_map is inputs and step.output_state_map is outputs
    named = subgraph(nested, inputs, outputs, {"x": "y"}, {"z": 1}, name="")
    assert named.name == "" and named.runtime_config_map == {"x": "y"} and named.fixed_args == {"z": 1}
    with pytest.raises(TypeError):
        subgraph(nested, inputs)
