import copy
import random
import re
from typing import TypedDict

import pytest
from vorn_datastore.cache_data_store.cache_data_store import InMemoryCacheDataStore
from support import run

from vorn_pipeline.pipeline import Pipeline, RAGState
from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.steps.subgraph_step import SubgraphStep

GENERATED = re.compile(r"^Subgraph__[a-z0-9]{6}$")


class PState(TypedDict):
    user_query: str
    response: str
    only_p: int


class QState(TypedDict):
    user_query: str
    response: str
    only_q: int


class Disjoint(TypedDict):
    unrelated: int


class Append(BasePipelineStep):
    """Appends its name to the state's "response"."""

    async def execute(self, state, config):
        return {"response": (state.get("response") or "") + self.name}


@pytest.fixture
def parts():
    a, b, c, s, t = (Append(n) for n in "abcst")
    p = Pipeline([a, b], state_type=PState, recursion_limit=7, name="p")
    q = Pipeline([c], state_type=QState, recursion_limit=9, name="q")
    p2 = Pipeline([c], state_type=PState, recursion_limit=9, name="p2")
    return {"a": a, "b": b, "c": c, "S": s, "T": t, "P": p, "Q": q, "P2": p2}


def settings(pipeline):
    return pipeline.state_type, pipeline.recursion_limit, pipeline.name


# form, expected steps (names; "<X>" marks the step that embeds pipeline X), state type, limit, name
FORMS = [
    ("P | P2", ["a", "b", "c"], PState, 30, None),
    ("P | S", ["a", "b", "S"], PState, 30, None),
    ("S | T", ["S", "T"], RAGState, 30, None),
    ("S | P", ["S", "a", "b"], RAGState, 30, None),
    ("P << S", ["a", "b", "S"], PState, 7, "p"),
    ("P << Q", ["a", "b", "<Q>"], PState, 7, "p"),
    ("S << T", ["S", "T"], RAGState, 30, None),
    ("S << P", ["S", "<P>"], PState, 30, None),
    ("P >> S", ["S", "<P>"], PState, 7, None),
    ("P >> Q", ["c", "<P>"], QState, 9, "q"),
    ("S >> T", ["T", "S"], RAGState, 30, None),
    ("S >> P", ["a", "b", "<S>"], PState, 7, "p"),
]


@pytest.mark.parametrize("form, steps, state_type, limit, name", FORMS)
def test_forms(parts, form, steps, state_type, limit, name):
    left, op, right = form.split()
    result = {"|": lambda x, y: x | y, "<<": lambda x, y: x << y, ">>": lambda x, y: x >> y}[op](
        parts[left], parts[right]
    )
    assert isinstance(result, Pipeline)
    assert settings(result) == (state_type, limit, name)
    assert result._graph is None and result._app is None
    assert len(result.steps) == len(steps)
    for step, expected in zip(result.steps, steps):
        if expected.startswith("<"):
            embedded = expected[1:-1]
            assert isinstance(step, SubgraphStep)
            if embedded == "S":
                assert step.subgraph.steps == [parts["S"]]
                assert settings(step.subgraph) == (PState, 30, None)
                assert GENERATED.match(step.name)
            else:
                assert step.subgraph is parts[embedded]
                assert step.name == parts[embedded].name
        else:
            assert step is parts[expected]


def shared(*types):
    keys = set(types[0].__annotations__)
    for other in types[1:]:
        keys &= set(other.__annotations__)
    return {key: key for key in keys}


@pytest.mark.parametrize(
    "form, host_type, nested_type",
    [("P << Q", PState, QState), ("S << P", PState, PState), ("P >> Q", QState, PState)],
)
def test_embedding_maps_hold_the_shared_keys(parts, form, host_type, nested_type):
    left, op, right = form.split()
    x, y = parts[left], parts[right]
    result = x << y if op == "<<" else x >> y
    step = result.steps[-1]
    assert step.input_state_map == shared(host_type, nested_type)
    assert step.output_state_map == step.input_state_map
    assert step.output_state_map is not step.input_state_map
    assert step.runtime_config_map == {} and step.fixed_args == {}


def test_disjoint_state_types_give_empty_maps(parts):
    nested = Pipeline([parts["c"]], state_type=Disjoint)
    step = (parts["P"] << nested).steps[-1]
    assert step.input_state_map == {} and step.output_state_map == {}


def test_unnamed_pipeline_gets_a_generated_name_each_time(parts):
    nested = Pipeline([parts["c"]], state_type=QState)
    first = (parts["P"] << nested).steps[-1].name
    second = (parts["P"] << nested).steps[-1].name
    assert GENERATED.match(first) and GENERATED.match(second)
    random.seed(5)
    seeded = (parts["P"] << nested).steps[-1].name
    random.seed(5)
    assert (parts["P"] << nested).steps[-1].name == seeded


@pytest.mark.parametrize(
    "expression, error",
    [
        (lambda p, s: 42 | p, TypeError),
        (lambda p, s: p << 42, AttributeError),
        (lambda p, s: s << 42, AttributeError),
        (lambda p, s: s >> 42, AttributeError),
        (lambda p, s: p >> 42, TypeError),
        (lambda p, s: p >> object(), AttributeError),
    ],
)
def test_invalid_operands_fail_with_the_host_errors(parts, expression, error):
    with pytest.raises(error):
        expression(parts["P"], parts["S"])


def test_or_with_other_operands_gives_none(parts):
    assert parts["P"].__or__(42) is None and (parts["P"] | 42) is None
    assert (parts["S"] | 42) is None


def test_pipelines_of_different_state_types_do_not_combine(parts):
    same_keys = TypedDict("PState", dict(PState.__annotations__))
    for other in (parts["Q"], Pipeline([parts["c"]], state_type=same_keys)):
        with pytest.raises(ValueError, match=r"^Cannot combine pipelines with different state types\.$"):
            parts["P"] | other


def test_results_do_not_cache_and_share_step_objects(parts):
    cached = Pipeline([parts["a"]], state_type=PState, cache_store=InMemoryCacheDataStore())
    result = cached << parts["S"]
    assert "invoke" not in vars(result)
    combined = parts["P"] | parts["P2"]
    parts["P"].steps.append(parts["T"])
    assert [s.name for s in combined.steps] == ["a", "b", "c"]
    assert combined.steps[0] is parts["a"]


def test_a_step_combined_with_itself_is_listed_twice(parts):
    doubled = parts["S"] | parts["S"]
    assert doubled.steps == [parts["S"], parts["S"]]
    with pytest.raises(RuntimeError, match=r"^Error building pipeline graph\.$") as failure:
        doubled.build_graph()
    assert isinstance(failure.value.__cause__, ValueError)


def test_operator_documentation_and_annotations():
    assert Pipeline.__or__.__doc__ == (
        "Combines the current pipeline with another pipeline or step using the '|' operator."
    )
    assert Pipeline.__lshift__.__doc__ == "Includes another pipeline or step using the '<<' operator."
    assert Pipeline.__rshift__.__doc__ == (
        "Includes this pipeline as a subgraph in another context using the '>>' operator."
    )
    assert BasePipelineStep.__or__.__doc__ == "Combines this step with another step or pipeline."
    assert BasePipelineStep.__lshift__.__doc__ == (
        "Combines this step with another step or pipeline using the '<<' operator."
    )
    assert BasePipelineStep.__rshift__.__doc__ == (
        "Combines this step with another step or pipeline using the '>>' operator."
    )
    reflected = {"__ror__", "__rlshift__", "__rrshift__"}
    assert not reflected & set(vars(Pipeline)) and not reflected & set(vars(BasePipelineStep))


class Shared(TypedDict):
    user_query: str
    response: str
    nested_only: str


class Recorder(BasePipelineStep):
    """Records the state and configurable mapping it sees, and sets keys from its settings."""

    def __init__(self, name, update=None):
        super().__init__(name)
        self.update = update or {}
        self.seen = []

    async def execute(self, state, config):
        self.seen.append((dict(state), config["configurable"]))
        return dict(self.update)


def test_embedded_pipeline_runs_nested_with_the_parent_configuration():
    inner = Recorder("inner", {"response": "from inner", "nested_only": "hidden"})
    nested = Pipeline([inner], state_type=Shared, name="nested")
    outer_step = Recorder("outer")
    parent = Pipeline([outer_step], state_type=PState) << nested
    config = {"tenant": "t1"}
    final = run(parent.invoke({"user_query": "q", "only_p": 3}, config))
    assert final == {"user_query": "q", "only_p": 3, "response": "from inner"}
    nested_state, nested_configurable = inner.seen[0]
    assert nested_state == {"user_query": "q"}
    assert nested_configurable["tenant"] == "t1"


def test_shared_keys_the_nested_run_never_set_become_none():
    nested = Pipeline([Recorder("inner")], state_type=Shared)
    parent = Pipeline([Recorder("outer")], state_type=PState) << nested
    final = run(parent.invoke({"user_query": "q"}))
    assert "response" in final and final["response"] is None
    assert final["user_query"] == "q"


class Fails(BasePipelineStep):
    async def execute(self, state, config):
        raise ValueError("nested failure")


def test_nested_failure_arrives_wrapped_twice():
    nested = Pipeline([Fails("boom")], state_type=Shared, name="inner_pipeline")
    parent = Pipeline([Recorder("outer")], state_type=PState) << nested
    with pytest.raises(RuntimeError) as failure:
        run(parent.invoke({"user_query": "q"}))
    error = failure.value
    assert str(error) == "Error executing pipeline: Error executing subgraph in step inner_pipeline"
    subgraph_error = error.__cause__
    assert str(subgraph_error) == "Error executing subgraph in step inner_pipeline"
    nested_error = subgraph_error.__cause__
    assert str(nested_error) == "Error executing pipeline: nested failure"
    assert isinstance(nested_error.__cause__, ValueError)


def test_cached_embedded_pipeline_runs_through_its_cache():
    store = InMemoryCacheDataStore()
    inner = Recorder("inner", {"response": "r"})
    # The engine adds per-run entries to the mapping the nested run receives, so the key is the
    # nested initial state alone.
    nested = Pipeline(
        [inner],
        state_type=Shared,
        name="cached",
        cache_store=store,
        cache_key_func=lambda state, config=None: repr(sorted(state.items())),
    )
    parent = Pipeline([Recorder("outer")], state_type=PState) << nested
    for _ in range(2):
        assert run(parent.invoke({"user_query": "q"}))["response"] == "r"
    assert len(inner.seen) == 1 and store.hits == 1


def test_step_after_pipeline_runs_nested_last():
    p = Pipeline([Append("a")], state_type=PState)
    combined = Append("s") >> p
    final = run(combined.invoke({"user_query": "q"}))
    assert final["response"] == "as"
    assert set(final) == {"user_query", "response", "only_p"} and final["only_p"] is None


def test_pipeline_embedded_in_itself():
    p = Pipeline([Append("a")], state_type=PState)
    doubled = p << p
    assert doubled.steps[0] is p.steps[0] and doubled.steps[1].subgraph is p
    assert run(doubled.invoke({"user_query": "q"}))["response"] == "aa"


def test_deepcopy_of_the_shared_map_is_made_by_the_module_global(parts, monkeypatch):
    import vorn_pipeline.pipeline.pipeline as module

    copies = []
    monkeypatch.setattr(module, "deepcopy", lambda value: copies.append(value) or copy.deepcopy(value))
    parts["P"] << parts["Q"]
    assert copies == [shared(PState, QState)]
