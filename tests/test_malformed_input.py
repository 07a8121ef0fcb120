"""Malformed input on the public entry points gives the error the library names, or the one the
host gives for the same operation on the same value, never a crash; and the three places whose
input space is large (the input merge, the Mermaid functions, the output-state mapping) agree
with Python models of their rules on generated input."""

import asyncio
import operator
import string
import warnings
from types import MappingProxyType
from typing import Any, TypedDict

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from support import drive
from vorn_core.event.event_emitter import EventEmitter
from vorn_core.schema import Component

from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps import (ComponentStep, ConditionalStep, GuardStep, LogStep, MapReduceStep, NoOpStep,
                                 ParallelStep, StateOperatorStep, if_else)
from vorn_pipeline.steps.conditional_step import DEFAULT_BRANCH
from vorn_pipeline.steps.subgraph_step import SubgraphStep
from vorn_pipeline.utils.has_inputs_mixin import HasInputsMixin
from vorn_pipeline.utils.mermaid import MERMAID_HEADER, combine_mermaid_diagrams, extract_step_diagrams

PROPERTIES = settings(max_examples=80, deadline=None)


class QueryState(TypedDict):
    query: str
    answer: Any


class Echo(Component):
    async def _run(self, query):
        return query


def host_error(expression):
    """The error the host raises for `expression`, as (type, text)."""
    try:
        expression()
    except Exception as error:
        return type(error), str(error)
    raise AssertionError("the expression raised nothing")


def error_of(call):
    """The error `call` raises, awaiting what it returns, as (type, text)."""
    async def run():
        result = call()
        if asyncio.iscoroutine(result):
            await result

    return host_error(lambda: asyncio.run(run()))


def cause_of(call):
    """The type of the wrapping error `call` raises, and the (type, text) of its cause."""
    try:
        asyncio.run(call())
    except Exception as error:
        return type(error), (type(error.__cause__), str(error.__cause__))
    raise AssertionError("the call raised nothing")


def echo_step(**maps):
    return ComponentStep("echo", Echo(), maps.pop("input_state_map", {"query": "query"}), "answer", **maps)


def log_step():
    return LogStep("log", "asked {query}")


def pick(inputs):
    return inputs["query"]


def routing(branches, condition=pick, **options):
    return ConditionalStep("route", branches, condition, **options)


ROUTES = {"a": NoOpStep("a"), DEFAULT_BRANCH: NoOpStep("other")}
CONFIG = {"configurable": {}}
KEYS_NOT_TEXT = {1: "one", ("query",): "tuple"}

# (the call, the host's operation on the same value that fails the same way)
HOST_ERRORS = {
    "component, state None": (lambda: echo_step().execute(None, CONFIG), lambda: "query" in None),
    "component, state a number": (lambda: echo_step().execute(7, CONFIG), lambda: "query" in 7),
    "component, state a text": (lambda: echo_step().execute("query", CONFIG), lambda: operator.getitem("query", "query")),
    "component, configuration None": (lambda: echo_step().execute({"query": "q"}, None), lambda: operator.getitem(None, "configurable")),
    "component, configuration without configurable": (lambda: echo_step().execute({"query": "q"}, {}),
                                                      lambda: {}["configurable"]),
    "component, configurable a list": (lambda: echo_step().execute({"query": "q"}, {"configurable": [1]}),
                                       lambda: {**{"query": "q"}, **[1]}),
    "component, configurable None": (lambda: echo_step().execute({"query": "q"}, {"configurable": None}),
                                     lambda: {**{"query": "q"}, **None}),
    "component, state a list and nothing mapped": (
        lambda: echo_step(input_state_map={}, fixed_args={"query": "q"}).execute([1], CONFIG), lambda: {**[1]}),
    "component, None as component": (lambda: ComponentStep("c", None, {"query": "query"}).execute({"query": "q"}, CONFIG),
                                     lambda: None.run_profile),
    "component, input map a list": (lambda: echo_step(input_state_map=[("query", "query")]).execute({"query": "q"}, CONFIG),
                                    lambda: [].values()),
    "operation, state None": (lambda: StateOperatorStep("op", ["query"], "answer", len).execute(None, CONFIG),
                              lambda: "query" in None),
    "operation, input states None": (lambda: StateOperatorStep("op", None, "answer", len), lambda: iter(None)),
    "operation, unhashable input state": (lambda: StateOperatorStep("op", [[1]], "answer", len), lambda: {[1]: 1}),
    "operation, mapped configuration without configurable": (
        lambda: StateOperatorStep("op", [], "answer", len, {"k": "k"}).execute({}, {}), lambda: {}["configurable"]),
    "log, configurable a list": (lambda: log_step().execute({"query": "q"}, {"configurable": [1]}),
                                 lambda: {**{"query": "q"}, **[1]}),
    "log, state a list": (lambda: log_step().execute([1], CONFIG), lambda: {**[1]}),
    "log, state a text": (lambda: log_step().execute("query", CONFIG), lambda: {**"query"}),
    "log, configuration without configurable": (lambda: log_step().execute({"query": "q"}, {}),
                                                lambda: {}["configurable"]),
    "log, message None": (lambda: LogStep("log", None).execute({"event_emitter": EventEmitter()}, CONFIG),
                          lambda: list(string.Formatter().parse(None))),
    "invoke, configuration key not text": (lambda: Pipeline([NoOpStep("n")]).invoke({}, {1: "one"}),
                                           lambda: (1).startswith("langraph_")),
    "invoke, configuration a number": (lambda: Pipeline([NoOpStep("n")]).invoke({}, 5), lambda: iter(5)),
    "extract_step_diagrams, not a list": (lambda: extract_step_diagrams(None), lambda: iter(None)),
    "extract_step_diagrams, an element that is no step": (lambda: extract_step_diagrams([1]),
                                                          lambda: (1).get_mermaid_diagram()),
    "conditional, branches None": (lambda: routing(None), lambda: DEFAULT_BRANCH in None),
    "conditional, branches a number": (lambda: routing(5), lambda: DEFAULT_BRANCH in 5),
    # Route selection merges the inputs of callable conditions as a dict display does, and
    # looks for missing keys in the values of the input maps.
    "conditional, fixed arguments a list of pairs": (
        lambda: if_else(pick, NoOpStep("a"), NoOpStep("b"), fixed_args=[("fx", 1)])._prepare_input_data({}, CONFIG),
        lambda: {**{}, **CONFIG["configurable"], **[("fx", 1)]}),
    "conditional, input map a list": (
        lambda: routing(ROUTES, input_state_map=["query"])._validate_mapped_inputs({"query": "q"}, CONFIG),
        lambda: [key for key in ["query"].values() if key not in {"query": "q"}]),
    "conditional, configuration map a list": (
        lambda: routing(ROUTES, runtime_config_map=["k"])._validate_mapped_inputs({}, CONFIG),
        lambda: [key for key in ["k"].values() if key not in {}]),
    "guard, empty failure branch": (lambda: GuardStep("guard", pick, NoOpStep("go"), []), lambda: [][-1]),
    "parallel, branches None": (lambda: ParallelStep("fan", None).execute({}, CONFIG), lambda: iter(None)),
    "parallel, a branch that is no step": (lambda: ParallelStep("fan", [5]).execute({}, CONFIG),
                                           lambda: (5).execute),
    "mixin, maps that are not maps": (
        lambda: HasInputsMixin([("a", "x")])._prepare_mapped_inputs({"x": 1}, CONFIG), lambda: [].items()),
    "mixin, unhashable state key": (
        lambda: HasInputsMixin({"a": [1]})._validate_mapped_inputs({"x": 1}, CONFIG), lambda: [1] in {}),
}


@pytest.mark.parametrize("call, host", HOST_ERRORS.values(), ids=HOST_ERRORS)
def test_malformed_input_fails_as_the_host_does(call, host):
    assert error_of(call) == host_error(host)


# (the call, the wrapping error, the host's operation that fails as the wrapped cause does)
WRAPPED_ERRORS = {
    "operation None": (lambda: StateOperatorStep("op", ["query"], "answer", None).execute({"query": "q"}, CONFIG),
                       RuntimeError, lambda: operator.call(None, {})),
    "subgraph, configuration without configurable": (
        lambda: SubgraphStep("sub", Pipeline([NoOpStep("n")]), {}, {}).execute({}, {}),
        RuntimeError, lambda: {}["configurable"]),
    "subgraph, None as pipeline": (lambda: SubgraphStep("sub", None, {}, {}).execute({}, CONFIG),
                                   RuntimeError, lambda: None.invoke),
    "subgraph, output map None": (
        lambda: SubgraphStep("sub", Pipeline([NoOpStep("n")], state_type=QueryState), {"query": "query"}, None)
        .execute({"query": "q"}, CONFIG),
        RuntimeError, lambda: None.items()),
    "invoke, configuration a list": (lambda: Pipeline([NoOpStep("n")]).invoke({}, ["x"]),
                                     RuntimeError, lambda: ["x"].get("debug_state")),
    "conditional, branches a list": (lambda: Pipeline([routing([DEFAULT_BRANCH])]).invoke({}),
                                     RuntimeError, lambda: [].items()),
    "conditional, a branch that is no step": (lambda: Pipeline([routing({"a": 5, DEFAULT_BRANCH: NoOpStep("d")})]).invoke({}),
                                              RuntimeError, lambda: (5).name),
    "guard, success branch None": (lambda: Pipeline([GuardStep("guard", pick, None)]).invoke({}),
                                   RuntimeError, lambda: None.name),
    "parallel, state None with input states": (lambda: ParallelStep("fan", [NoOpStep("n")], ["query"]).execute(None, CONFIG),
                                               RuntimeError, lambda: "query" in None),
    "parallel, mapped configuration without configurable": (
        lambda: ParallelStep("fan", [NoOpStep("n")], runtime_config_map={"k": "k"}).execute({}, {}),
        RuntimeError, lambda: {}["configurable"]),
    "parallel expanded, branches a number": (lambda: Pipeline([ParallelStep("fan", 5, squash=False)]).invoke({}),
                                             RuntimeError, lambda: iter(5)),
    "map-reduce, state None": (lambda: MapReduceStep("map", {"query": "query"}, "answer", len).execute(None, CONFIG),
                               RuntimeError, lambda: operator.getitem(None, "query")),
    "map-reduce, map function None": (lambda: MapReduceStep("map", {"query": "query"}, "answer", None)
                                      .execute({"query": [1]}, CONFIG), RuntimeError, lambda: operator.call(None, {})),
    "map-reduce, mapped configuration without configurable": (
        lambda: MapReduceStep("map", {"query": "query"}, "answer", len, runtime_config_map={"k": "k"})
        .execute({"query": [1]}, {}), RuntimeError, lambda: {}["configurable"]),
    "invoke, a step list holding no step": (lambda: Pipeline([None]).invoke({}),
                                            RuntimeError, lambda: None.add_to_graph),
}


@pytest.mark.parametrize("call, wrapper, host", WRAPPED_ERRORS.values(), ids=WRAPPED_ERRORS)
def test_malformed_input_fails_wrapped(call, wrapper, host):
    assert cause_of(call) == (wrapper, host_error(host))


@pytest.mark.parametrize("state", [None, [1], "query", 7, MappingProxyType({"query": "q"})],
                         ids=["None", "list", "text", "number", "mapping proxy"])
def test_pipeline_state_not_a_dict_fails_wrapped(state):
    # The engine accepts only a dict as the input of a run; its error arrives wrapped.
    with pytest.raises(RuntimeError, match="^Error executing pipeline: ") as raised:
        asyncio.run(Pipeline([echo_step()], state_type=QueryState).invoke(state))
    assert raised.value.__cause__ is not None


MISSING_QUERY = "\"Missing required keys in state: ['query']\""

# (the call, the error the library gives, its text)
LIBRARY_ERRORS = {
    "component, state of keys that are not text": (lambda: echo_step().execute(KEYS_NOT_TEXT, CONFIG),
                                                   KeyError, MISSING_QUERY),
    "component, state a list": (lambda: echo_step().execute(["query"][1:], CONFIG), KeyError, MISSING_QUERY),
    "operation, state of keys that are not text": (
        lambda: StateOperatorStep("op", ["query"], "answer", len).execute(KEYS_NOT_TEXT, CONFIG), KeyError, MISSING_QUERY),
    "conditional, condition of the wrong kind": (lambda: routing(ROUTES, 5), TypeError,
                                                 "All conditions must be either Component or Callable"),
    "conditional, a list holding a condition of the wrong kind": (
        lambda: routing(ROUTES, [pick, "pick"]), TypeError, "All conditions must be either Component or Callable"),
    "guard, condition of the wrong kind": (lambda: GuardStep("guard", 5, NoOpStep("go")), TypeError,
                                           "All conditions must be either Component or Callable"),
    "pipeline, steps None": (lambda: Pipeline(None), ValueError, "Pipeline must have at least one step."),
    "pipeline, no steps": (lambda: Pipeline([]), ValueError, "Pipeline must have at least one step."),
    "pipeline, state type dict": (lambda: Pipeline([NoOpStep("n")], state_type=dict),
                                  ValueError, "State type must be a TypedDict."),
    "pipeline, state type a number": (lambda: Pipeline([NoOpStep("n")], state_type=42),
                                      ValueError, "State type must be a TypedDict."),
    "pipeline, steps not iterable": (lambda: Pipeline(5).graph, RuntimeError, "Error building pipeline graph."),
    "pipeline, step name not text": (lambda: Pipeline([NoOpStep(1)]).graph, RuntimeError, "Error building pipeline graph."),
}


@pytest.mark.parametrize("call, error, message", LIBRARY_ERRORS.values(), ids=LIBRARY_ERRORS)
def test_malformed_input_fails_with_the_librarys_error(call, error, message):
    assert error_of(call) == (error, message)


@pytest.mark.parametrize(
    "state, config",
    [(None, CONFIG), ([1], CONFIG), ("query", CONFIG), ({"query": "a"}, None), ({"query": "a"}, {"configurable": [1]})],
    ids=["state None", "state a list", "state a text", "configuration None", "configurable a list"],
)
def test_conditional_step_takes_the_default_route_on_malformed_input(state, config):
    # Route selection never raises an ordinary error: it warns and takes the default branch.
    step = routing(ROUTES, output_state="route", input_state_map={"query": "query"})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert asyncio.run(step.execute(state, config)) == {"route": DEFAULT_BRANCH}
    assert [str(warning.message).startswith("Error in condition evaluation: ") for warning in caught] == [True]


def test_a_mapping_that_is_no_dict_is_merged_as_a_dict_display_merges_it():
    emitter = EventEmitter()
    state = MappingProxyType({"query": "q", "event_emitter": emitter})
    asyncio.run(log_step().execute(state, {"configurable": MappingProxyType({})}))
    assert emitter.events == [("asked q", {})]


# --- the input merge against a model of its precedence rules ------------------------------------------

NAMES = st.sampled_from(["query", "top_k", "mode", "event_emitter"])
KEYS = st.sampled_from(["user_query", "k", "mode", "absent"])
VALUES = st.one_of(st.none(), st.integers(), st.text(max_size=3))


def model_merge(mixin, state, configurable, safe):
    """The merge as the rules state it: state inputs, then configuration inputs, then fixed
    arguments, a later source winning; an absent state key fails unless the merge is safe."""
    merged = {}
    for name, key in mixin.input_state_map.items():
        if key in state:
            merged[name] = state[key]
        elif not safe:
            raise KeyError(key)
    for name, key in mixin.runtime_config_map.items():
        merged[name] = configurable.get(key)
    merged.update(mixin.fixed_args)
    return merged


def model_missing(mapping, holder):
    return [key for key in mapping.values() if key not in holder]


def outcome(call):
    try:
        return "returned", call()
    except KeyError as error:
        return "raised", error.args


@PROPERTIES
@given(
    state_map=st.dictionaries(NAMES, KEYS, max_size=4),
    config_map=st.dictionaries(NAMES, KEYS, max_size=4),
    fixed=st.dictionaries(NAMES, VALUES, max_size=4),
    state=st.dictionaries(KEYS, VALUES, max_size=4),
    configurable=st.dictionaries(KEYS, VALUES, max_size=4),
)
def test_input_merge_follows_the_precedence_rules(state_map, config_map, fixed, state, configurable):
    mixin = HasInputsMixin(state_map, config_map, fixed)
    config = {"configurable": configurable}
    for safe, merge in ((False, mixin._prepare_mapped_inputs), (True, mixin._prepare_safe_inputs)):
        expected = outcome(lambda: list(model_merge(mixin, state, configurable, safe).items()))
        assert outcome(lambda: list(merge(state, config).items())) == expected
    missing_state, missing_config = model_missing(state_map, state), model_missing(config_map, configurable)
    assert mixin._check_available_inputs(state, config) == (missing_state, missing_config)
    if missing_state:
        expected = ("raised", (f"Missing required keys in state: {missing_state}",))
    elif missing_config:
        expected = ("raised", (f"Missing required keys in config: {missing_config}",))
    else:
        expected = ("returned", None)
    assert outcome(lambda: mixin._validate_mapped_inputs(state, config)) == expected


# --- the Mermaid functions against a model -----------------------------------------------------------

DIAGRAM_TEXT = st.lists(st.sampled_from([MERMAID_HEADER, "\n", "\r", " ", "A --> B", "graph", "x"]), max_size=6).map("".join)
DIAGRAMS = st.one_of(DIAGRAM_TEXT, st.sampled_from(["", None]))


class Drawn:
    def __init__(self, diagram):
        self.diagram = diagram

    def get_mermaid_diagram(self):
        return self.diagram


def model_extract(diagrams):
    items = []
    for diagram in diagrams:
        if not diagram:
            continue
        if diagram.startswith(MERMAID_HEADER):
            items.extend(diagram.split("\n")[1:])
        else:
            items.append(diagram)
    return items


def model_combine(base, steps):
    return f"{base}\n{steps}" if steps else base


@PROPERTIES
@given(diagrams=st.lists(DIAGRAMS, max_size=5))
def test_extract_step_diagrams_follows_the_model(diagrams):
    assert extract_step_diagrams([Drawn(diagram) for diagram in diagrams]) == model_extract(diagrams)


@PROPERTIES
@given(base=st.one_of(DIAGRAM_TEXT, st.none(), st.integers()), steps=DIAGRAMS)
def test_combine_mermaid_diagrams_follows_the_model(base, steps):
    combined = combine_mermaid_diagrams(base, steps)
    assert combined == model_combine(base, steps)
    if not steps:
        assert combined is base


# --- the output-state mapping against a model of zip-like pairing ----------------------------------------

OUTPUT_KEYS = st.sampled_from(["a", "b", "c"])
OUTPUT_STATES = st.one_of(st.none(), OUTPUT_KEYS, st.lists(OUTPUT_KEYS, max_size=4), st.tuples(OUTPUT_KEYS, OUTPUT_KEYS))
RESULTS = st.one_of(
    st.lists(VALUES, max_size=4),
    st.lists(VALUES, max_size=4).map(tuple),
    st.dictionaries(st.text(max_size=2), VALUES, max_size=4),
    st.text(max_size=4),
    st.integers(),
    st.none(),
)


class Returns(Component):
    def __init__(self, result):
        self.result = result

    async def _run(self):
        return self.result


def model_update(output_state, result):
    if output_state is None:
        return None
    keys = output_state if isinstance(output_state, list) else [output_state]
    if len(keys) == 1:
        return {keys[0]: result}
    return dict(zip(keys, result))


def update_outcome(call):
    try:
        return "returned", call()
    except TypeError as error:
        return "raised", str(error)


@PROPERTIES
@given(output_state=OUTPUT_STATES, result=RESULTS)
def test_output_state_mapping_pairs_keys_with_result_items(output_state, result):
    expected = update_outcome(lambda: model_update(output_state, result))
    component_step = ComponentStep("step", Returns(result), {}, output_state)
    assert update_outcome(lambda: drive(component_step.execute({}, CONFIG))) == expected
    if output_state is not None:
        operator_step = StateOperatorStep("op", [], output_state, lambda inputs: result)
        assert update_outcome(lambda: drive(operator_step.execute({}, CONFIG))) == expected


@PROPERTIES
@given(keys=st.lists(OUTPUT_KEYS, min_size=2, max_size=4), items=st.lists(VALUES, max_size=5))
def test_output_state_mapping_draws_no_item_beyond_the_last_key(keys, items):
    drawn = []

    def result():
        for item in items:
            drawn.append(item)
            yield item

    operator_step = StateOperatorStep("op", [], keys, lambda inputs: result())
    assert drive(operator_step.execute({}, CONFIG)) == dict(zip(keys, items))
    assert drawn == items[:len(keys)]
