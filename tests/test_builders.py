"""The step builders of `vorn_pipeline.steps._func`: names, argument passing, condition wrappers."""

import asyncio
import functools
import inspect
import random
import re
import string
import threading
from unittest import mock

import pytest
from vorn_core.schema import Component

import vorn_pipeline.steps._func as func
from vorn_pipeline.steps import ComponentStep, LogStep, NoOpStep, StateOperatorStep, TerminatorStep
from vorn_pipeline.steps.subgraph_step import SubgraphStep

ALPHABET = string.ascii_lowercase + string.digits


class Retriever(Component):
    async def _run(self, query):
        return [query]


def is_positive(inputs):
    return inputs["value"] > 0


def count_words(item):
    return len(item["text"].split())


def sort(inputs):
    return sorted(inputs)


class Nameless:
    """A callable object without `__name__`."""

    def __call__(self, inputs):
        return inputs


def assert_generated(name, prefix):
    assert re.fullmatch(re.escape(prefix) + "__[a-z0-9]{6}", name), name


@pytest.fixture
def constructed(monkeypatch):
    """Replaces a step class in the builder module by a recorder of the calls it receives."""

    def patch(class_name):
        calls = []

        def record(*args, **kwargs):
            calls.append((args, kwargs))
            return calls[-1]

        monkeypatch.setattr(func, class_name, record)
        return calls

    return patch


@pytest.fixture
def branch():
    return NoOpStep("branch")


# --- generated names --------------------------------------------------------------------------


def python_generate_name(prefix):
    return f"{prefix}__{''.join(random.choices(ALPHABET, k=6))}"


@pytest.mark.parametrize("prefix", ["Log", "", 5, None])
def test_generate_name_matches_its_python_twin_on_the_shared_generator(prefix):
    random.seed(11)
    native = [func._generate_name(prefix) for _ in range(3)]
    random.seed(11)
    assert native == [python_generate_name(prefix) for _ in range(3)]


def test_generate_name_draws_six_characters_from_letters_and_digits():
    random.seed(0)
    suffixes = {func._generate_name("p")[3:] for _ in range(400)}
    assert all(len(suffix) == 6 for suffix in suffixes)
    assert set("".join(suffixes)) == set(ALPHABET)


UNNAMED = [
    pytest.param(lambda b: func.step(Retriever(), {"query": "q"}), "Retriever", id="step"),
    pytest.param(lambda b: func.step(mock.Mock(spec=Retriever), {}), "Retriever", id="step-class-attribute"),
    pytest.param(lambda b: func.log("hello"), "Log", id="log"),
    pytest.param(lambda b: func.transform(sort, ["a"], "b"), "sort", id="transform-function"),
    pytest.param(lambda b: func.transform(lambda inputs: inputs, ["a"], "b"), "Transform", id="transform-lambda"),
    pytest.param(lambda b: func.transform(Nameless(), ["a"], "b"), "Transform", id="transform-nameless"),
    pytest.param(lambda b: func.transform(functools.partial(sort), ["a"], "b"), "Transform", id="transform-partial"),
    pytest.param(lambda b: func.bundle(["a"], "b"), "Bundle", id="bundle"),
    pytest.param(lambda b: func.terminate(), "Terminator", id="terminate"),
    pytest.param(lambda b: func.no_op(), "NoOp", id="no_op"),
    pytest.param(lambda b: func.subgraph(object(), {}, {}), "Subgraph", id="subgraph"),
]


@pytest.mark.filterwarnings("ignore:No default branch")
@pytest.mark.parametrize("build, prefix", UNNAMED)
def test_unnamed_steps_get_the_builders_prefix(build, prefix, branch):
    assert_generated(build(branch).name, prefix)


@pytest.mark.filterwarnings("ignore:No default branch")
def test_seeding_the_host_generator_reproduces_every_generated_name(branch):
    def names():
        return [build(branch).name for build, _ in (case.values for case in UNNAMED)]

    random.seed(2024)
    first = names()
    random.seed(2024)
    assert names() == first
    assert len(set(first)) == len(first)


NAMED = [
    pytest.param(lambda b, n: func.step(Retriever(), {}, name=n), id="step"),
    pytest.param(lambda b, n: func.log("m", name=n), id="log"),
    pytest.param(lambda b, n: func.transform(sort, ["a"], "b", name=n), id="transform"),
    pytest.param(lambda b, n: func.bundle(["a"], "b", name=n), id="bundle"),
    pytest.param(lambda b, n: func.terminate(n), id="terminate"),
    pytest.param(lambda b, n: func.no_op(n), id="no_op"),
    pytest.param(lambda b, n: func.subgraph(object(), {}, {}, name=n), id="subgraph"),
]


@pytest.mark.parametrize("name", ["", "given", 0])
@pytest.mark.parametrize("build", NAMED)
def test_a_given_name_is_used_unchanged_and_draws_nothing(build, name, branch):
    state = random.getstate()
    assert build(branch, name).name == name
    assert random.getstate() == state


# --- signatures -------------------------------------------------------------------------------

REQUIRED = inspect.Parameter.empty

SIGNATURES = {
    "step": [("component", REQUIRED), ("input_state_map", REQUIRED), ("output_state", None),
             ("runtime_config_map", None), ("fixed_args", None), ("emittable", True), ("name", None)],
    "log": [("message", REQUIRED), ("is_template", True), ("emit_kwargs", None), ("name", None)],
    "transform": [("operation", REQUIRED), ("input_states", REQUIRED), ("output_state", REQUIRED),
                  ("runtime_config_map", None), ("fixed_args", None), ("name", None)],
    "bundle": [("input_states", REQUIRED), ("output_state", REQUIRED), ("name", None)],
    "terminate": [("name", None)],
    "no_op": [("name", None)],
    "subgraph": [("subgraph", REQUIRED), ("input_state_map", REQUIRED), ("output_state_map", REQUIRED),
                 ("runtime_config_map", None), ("fixed_args", None), ("name", None)],
}


@pytest.mark.parametrize("builder", SIGNATURES)
def test_builder_is_a_plain_function_of_positional_or_keyword_parameters(builder):
    function = getattr(func, builder)
    parameters = inspect.signature(function).parameters.values()
    assert [(p.name, p.default) for p in parameters] == SIGNATURES[builder]
    assert {p.kind for p in parameters} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert not inspect.iscoroutinefunction(function)
    assert function.__module__ == "vorn_pipeline.steps._func" and function.__qualname__ == builder
    assert function.__doc__


def test_module_defines_its_functions_in_order():
    defined = [name for name, value in vars(func).items()
               if inspect.isfunction(value) or type(value).__name__ == "function"]
    assert defined == ["_generate_name", *SIGNATURES]


# --- argument passing -------------------------------------------------------------------------

A, B, C, D, E, F = (object() for _ in range(6))

# (class in the builder module, builder call, positional and keyword arguments the class receives)
PASSING = [
    pytest.param("ComponentStep", lambda: func.step(A, B, C, D, E, False, "n"), ("n", A, B, C, D, E), {},
                 id="step"),
    pytest.param("ComponentStep", lambda: func.step(A, B, name="n"), ("n", A, B, None, None, None), {},
                 id="step-defaults"),
    pytest.param("LogStep", lambda: func.log(A, B, C, "n"), (),
                 {"name": "n", "message": A, "is_template": B, "emit_kwargs": C}, id="log"),
    pytest.param("LogStep", lambda: func.log(A, name="n"), (),
                 {"name": "n", "message": A, "is_template": True, "emit_kwargs": None}, id="log-defaults"),
    pytest.param("StateOperatorStep", lambda: func.transform(A, B, C, D, E, "n"), ("n", B, C, A, D, E), {},
                 id="transform"),
    pytest.param("StateOperatorStep", lambda: func.transform(A, B, C, name="n"), ("n", B, C, A, None, None), {},
                 id="transform-defaults"),
    pytest.param("TerminatorStep", lambda: func.terminate("n"), ("n",), {}, id="terminate"),
    pytest.param("NoOpStep", lambda: func.no_op(name="n"), ("n",), {}, id="no_op"),
    pytest.param("SubgraphStep", lambda: func.subgraph(A, B, C, D, E, "n"), ("n", A, B, C, D, E), {},
                 id="subgraph"),
]


@pytest.mark.parametrize("class_name, build, args, kwargs", PASSING)
def test_builder_hands_its_arguments_to_the_constructor_unchanged(constructed, class_name, build, args, kwargs):
    calls = constructed(class_name)
    made = build()
    assert calls == [(args, kwargs)]
    assert made is calls[0]
    assert all(a is b for a, b in zip(calls[0][0], args))
    assert all(calls[0][1][key] is value for key, value in kwargs.items())


def test_builders_make_the_real_steps_from_the_very_objects_given(branch):
    component, inputs = Retriever(), {"query": "user_query"}
    made = func.step(component, inputs, "chunks", emittable=False, name="retrieve")
    assert type(made) is ComponentStep and made.component is component and made.input_state_map is inputs
    assert type(func.log("m", name="l")) is LogStep
    assert type(func.transform(sort, ["a"], "b", name="t")) is StateOperatorStep
    assert type(func.terminate("t")) is TerminatorStep and type(func.no_op("n")) is NoOpStep
    nested = object()
    made = func.subgraph(nested, inputs, {"a": "b"}, name="s")
    assert type(made) is SubgraphStep and made.subgraph is nested and made.input_state_map is inputs


def test_emittable_has_no_effect_on_the_component_step():
    component = Retriever()
    on = func.step(component, {"query": "q"}, "out", name="s", emittable=True)
    off = func.step(component, {"query": "q"}, "out", name="s", emittable=False)
    assert vars(on) == vars(off)


def test_constructor_errors_reach_the_caller_unchanged(constructed, monkeypatch):
    error = ValueError("refused")
    monkeypatch.setattr(func, "NoOpStep", mock.Mock(side_effect=error))
    with pytest.raises(ValueError) as caught:
        func.no_op("n")
    assert caught.value is error


def test_a_failing_name_read_reaches_the_caller():
    class Unreadable:
        @property
        def __name__(self):
            raise LookupError("no name")

        def __call__(self, inputs):
            return inputs

    with pytest.raises(LookupError, match="no name"):
        func.transform(Unreadable(), ["a"], "b")


def test_bundle_hands_the_input_map_on_unchanged(run):
    made = func.bundle(["a", "b"], "c", name="b")
    operation = made.operation
    assert operation.__name__ == "<lambda>" and operation.__qualname__ == "bundle.<locals>.<lambda>"
    assert func.bundle(["a"], "c").operation is not operation
    marker = object()
    assert operation(marker) is marker
    update = run(made.execute({"a": 1, "b": 2, "other": 3}, {"configurable": {}}))
    assert update == {"c": {"a": 1, "b": 2}}
