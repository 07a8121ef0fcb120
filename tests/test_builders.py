"""The step builders of `vorn_pipeline.steps._func`: names, argument passing, condition wrappers."""

import asyncio
import functools
import inspect
import random
import re
import string
import threading
import warnings
from unittest import mock

import pytest
from vorn_core.schema import Component
from support import run

import vorn_pipeline.steps._func as func
from vorn_pipeline.steps import (
    ComponentStep,
    ConditionalStep,
    GuardStep,
    LogStep,
    MapReduceStep,
    NoOpStep,
    ParallelStep,
    StateOperatorStep,
    TerminatorStep,
)
from vorn_pipeline.steps.conditional_step import DEFAULT_BRANCH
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
    pytest.param(lambda b: func.if_else(is_positive, b, b), "IfElse_is_positive", id="if_else-function"),
    pytest.param(lambda b: func.if_else(lambda s: True, b, b), "IfElse_<lambda>", id="if_else-lambda"),
    pytest.param(lambda b: func.if_else(Retriever(), b, b), "IfElse_condition", id="if_else-component"),
    pytest.param(lambda b: func.switch(is_positive, {DEFAULT_BRANCH: b}), "Switch_is_positive", id="switch"),
    pytest.param(lambda b: func.guard(is_positive, b), "Guard_is_positive", id="guard"),
    pytest.param(lambda b: func.guard(Retriever(), b), "Guard_condition", id="guard-component"),
    pytest.param(lambda b: func.toggle("flag", b), "Toggle", id="toggle-key"),
    pytest.param(lambda b: func.toggle(is_positive, b), "Toggle", id="toggle-function"),
    pytest.param(lambda b: func.subgraph(object(), {}, {}), "Subgraph", id="subgraph"),
    pytest.param(lambda b: func.parallel([b]), "Parallel", id="parallel"),
    pytest.param(lambda b: func.map_reduce({"text": "texts"}, "n", count_words), "MapReduce_count_words",
                 id="map_reduce-function"),
    pytest.param(lambda b: func.map_reduce({"text": "texts"}, "n", lambda item: 1), "MapReduce", id="map_reduce-lambda"),
    pytest.param(lambda b: func.map_reduce({"text": "texts"}, "n", Retriever()), "MapReduce", id="map_reduce-component"),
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
    pytest.param(lambda b, n: func.if_else(is_positive, b, b, name=n), id="if_else"),
    pytest.param(lambda b, n: func.switch(is_positive, {DEFAULT_BRANCH: b}, name=n), id="switch"),
    pytest.param(lambda b, n: func.guard(is_positive, b, name=n), id="guard"),
    pytest.param(lambda b, n: func.toggle("flag", b, name=n), id="toggle"),
    pytest.param(lambda b, n: func.subgraph(object(), {}, {}, name=n), id="subgraph"),
    pytest.param(lambda b, n: func.parallel([b], name=n), id="parallel"),
    pytest.param(lambda b, n: func.map_reduce({}, "n", count_words, name=n), id="map_reduce"),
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
    "if_else": [("condition", REQUIRED), ("if_branch", REQUIRED), ("else_branch", REQUIRED),
                ("input_state_map", None), ("output_state", None), ("runtime_config_map", None),
                ("fixed_args", None), ("name", None)],
    "switch": [("condition", REQUIRED), ("branches", REQUIRED), ("input_state_map", None),
               ("output_state", None), ("default", None), ("runtime_config_map", None),
               ("fixed_args", None), ("name", None)],
    "transform": [("operation", REQUIRED), ("input_states", REQUIRED), ("output_state", REQUIRED),
                  ("runtime_config_map", None), ("fixed_args", None), ("name", None)],
    "bundle": [("input_states", REQUIRED), ("output_state", REQUIRED), ("name", None)],
    "guard": [("condition", REQUIRED), ("success_branch", REQUIRED), ("failure_branch", None),
              ("input_state_map", None), ("output_state", None), ("runtime_config_map", None),
              ("fixed_args", None), ("name", None)],
    "terminate": [("name", None)],
    "no_op": [("name", None)],
    "toggle": [("condition", REQUIRED), ("if_branch", REQUIRED), ("input_state_map", None),
               ("output_state", None), ("runtime_config_map", None), ("fixed_args", None), ("name", None)],
    "subgraph": [("subgraph", REQUIRED), ("input_state_map", REQUIRED), ("output_state_map", REQUIRED),
                 ("runtime_config_map", None), ("fixed_args", None), ("name", None)],
    "parallel": [("branches", REQUIRED), ("input_states", None), ("squash", True),
                 ("runtime_config_map", None), ("fixed_args", None), ("name", None)],
    "map_reduce": [("input_state_map", REQUIRED), ("output_state", REQUIRED), ("map_func", REQUIRED),
                   ("reduce_func", func.map_reduce.__defaults__[0]), ("runtime_config_map", None),
                   ("fixed_args", None), ("name", None)],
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
    pytest.param("ParallelStep", lambda: func.parallel(A, B, C, D, E, "n"), ("n", A, B, C),
                 {"runtime_config_map": D, "fixed_args": E}, id="parallel"),
    pytest.param("ParallelStep", lambda: func.parallel(A, name="n"), ("n", A, None, True),
                 {"runtime_config_map": None, "fixed_args": None}, id="parallel-defaults"),
    pytest.param("MapReduceStep", lambda: func.map_reduce(A, B, C, D, E, F, "n"), (),
                 {"name": "n", "map_func": C, "reduce_func": D, "input_state_map": A, "output_state": B,
                  "runtime_config_map": E, "fixed_args": F}, id="map_reduce"),
]


@pytest.mark.parametrize("class_name, build, args, kwargs", PASSING)
def test_builder_hands_its_arguments_to_the_constructor_unchanged(constructed, class_name, build, args, kwargs):
    calls = constructed(class_name)
    made = build()
    assert calls == [(args, kwargs)]
    assert made is calls[0]
    assert all(a is b for a, b in zip(calls[0][0], args))
    assert all(calls[0][1][key] is value for key, value in kwargs.items())


def test_map_reduce_by_position_and_by_keyword_construct_alike(constructed):
    calls = constructed("MapReduceStep")
    func.map_reduce(A, B, C, D, E, F, "n")
    func.map_reduce(map_func=C, name="n", fixed_args=F, reduce_func=D, output_state=B,
                    input_state_map=A, runtime_config_map=E)
    assert calls[0] == calls[1]


def test_default_reduce_function_is_one_shared_identity():
    first = func.map_reduce({"text": "texts"}, "n", count_words, name="a")
    second = func.map_reduce({"text": "texts"}, "n", count_words, name="b")
    assert first.reduce_func is second.reduce_func is func.map_reduce.__defaults__[0]
    results = [1, 2]
    assert first.reduce_func(results) is results
    assert first.reduce_func.__name__ == first.reduce_func.__qualname__ == "<lambda>"


def test_builders_make_the_real_steps_from_the_very_objects_given(branch):
    component, inputs, branches = Retriever(), {"query": "user_query"}, [branch]
    made = func.step(component, inputs, "chunks", emittable=False, name="retrieve")
    assert type(made) is ComponentStep and made.component is component and made.input_state_map is inputs
    assert type(func.log("m", name="l")) is LogStep
    assert type(func.transform(sort, ["a"], "b", name="t")) is StateOperatorStep
    assert type(func.terminate("t")) is TerminatorStep and type(func.no_op("n")) is NoOpStep
    parallel = func.parallel(branches, name="p")
    assert type(parallel) is ParallelStep and parallel.branches is branches and parallel.squash is True
    nested = object()
    made = func.subgraph(nested, inputs, {"a": "b"}, name="s")
    assert type(made) is SubgraphStep and made.subgraph is nested and made.input_state_map is inputs
    assert type(func.map_reduce({}, "n", count_words, name="m")) is MapReduceStep


def test_emittable_has_no_effect_on_the_component_step():
    component = Retriever()
    on = func.step(component, {"query": "q"}, "out", name="s", emittable=True)
    off = func.step(component, {"query": "q"}, "out", name="s", emittable=False)
    assert vars(on) == vars(off)


def test_constructor_errors_reach_the_caller_unchanged(monkeypatch):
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


def test_bundle_hands_the_input_map_on_unchanged():
    made = func.bundle(["a", "b"], "c", name="b")
    operation = made.operation
    assert operation.__name__ == "<lambda>" and operation.__qualname__ == "bundle.<locals>.<lambda>"
    assert func.bundle(["a"], "c").operation is not operation
    marker = object()
    assert operation(marker) is marker
    update = run(made.execute({"a": 1, "b": 2, "other": 3}, {"configurable": {}}))
    assert update == {"c": {"a": 1, "b": 2}}


# --- conditional builders ---------------------------------------------------------------------


def wrapped(condition_step):
    (condition,) = condition_step.condition
    return condition


def test_if_else_wraps_a_callable_and_builds_its_branch_map(constructed):
    calls = constructed("ConditionalStep")
    yes, no = NoOpStep("yes"), NoOpStep("no")
    func.if_else(is_positive, yes, no, A, B, C, D, "n")
    args, kwargs = calls[0]
    name, branches, condition, inputs, output = args
    assert (name, inputs, output) == ("n", A, B) and kwargs == {"runtime_config_map": C, "fixed_args": D}
    assert list(branches) == ["true", "false", DEFAULT_BRANCH]
    assert branches["true"] is yes and branches["false"] is no and branches[DEFAULT_BRANCH] is no
    assert condition.__name__ == "string_condition"
    assert condition.__qualname__ == "if_else.<locals>.string_condition"
    assert condition.__module__ == "vorn_pipeline.steps._func"
    assert list(inspect.signature(condition).parameters) == ["state"]


@pytest.mark.parametrize("result, key", [
    (True, "true"), (False, "false"), ("TRUE", "true"), ("True", "true"), ("False", "false"),
    (None, "none"), (1, "1"), (0, "0"), ("Maybe", "maybe"),
])
def test_string_condition_lower_cases_the_text_of_the_result(result, key, branch):
    seen = []
    condition = wrapped(func.if_else(lambda inputs: seen.append(inputs) or result, branch, branch, name="n"))
    inputs = {"value": 1}
    assert condition(inputs) == key
    assert seen[0] is inputs


@pytest.mark.parametrize("build", [
    pytest.param(lambda c, b: func.if_else(c, b, b, name="n"), id="if_else"),
    pytest.param(lambda c, b: func.guard(c, b, name="n"), id="guard"),
    pytest.param(lambda c, b: func.switch(c, {DEFAULT_BRANCH: b}, name="n"), id="switch"),
])
def test_a_component_condition_is_not_wrapped(build, branch):
    component = Retriever()
    assert wrapped(build(component, branch)) is component


def test_switch_passes_its_condition_on_unwrapped(branch):
    assert wrapped(func.switch(is_positive, {DEFAULT_BRANCH: branch}, name="n")) is is_positive


def test_switch_adds_the_default_to_the_callers_own_map(branch):
    earlier, default = NoOpStep("earlier"), NoOpStep("default")
    branches = {"a": branch, DEFAULT_BRANCH: earlier}
    made = func.switch(is_positive, branches, default=default, name="n")
    assert made.branches is branches
    assert branches == {"a": branch, DEFAULT_BRANCH: default}


def test_switch_without_default_leaves_the_map_alone_and_the_step_warns(branch):
    branches = {"a": branch}
    with pytest.warns(UserWarning, match=r"No default branch \(__default__\) defined in ConditionalStep 'n'"):
        made = func.switch(is_positive, branches, name="n")
    assert made.branches is branches and branches == {"a": branch}


def test_switch_positional_order_puts_default_before_the_configuration_maps(constructed, branch):
    calls = constructed("ConditionalStep")
    branches = {}
    func.switch(is_positive, branches, A, B, branch, C, D, "n")
    assert calls[0] == (("n", branches, is_positive, A, B), {"runtime_config_map": C, "fixed_args": D})
    assert branches == {DEFAULT_BRANCH: branch}


def test_guard_wraps_a_callable_and_passes_the_maps_by_keyword(constructed, branch):
    calls = constructed("GuardStep")
    failure = NoOpStep("failure")
    func.guard(is_positive, branch, failure, A, B, C, D, "n")
    (name, condition, success, failed), kwargs = calls[0]
    assert (name, success, failed) == ("n", branch, failure)
    assert kwargs == {"input_state_map": A, "output_state": B, "runtime_config_map": C, "fixed_args": D}
    assert condition.__name__ == "bool_condition" and condition.__qualname__ == "guard.<locals>.bool_condition"


def test_guard_builds_a_real_guard_step(branch):
    made = func.guard(is_positive, branch, name="g")
    assert type(made) is GuardStep and made.branches["success"] is branch


@pytest.mark.parametrize("result, expected", [
    ([0], True), ("x", True), (1, True), ([], False), (0, False), (None, False), ("", False),
])
def test_bool_condition_gives_the_truth_value_of_the_result(result, expected, branch):
    condition = wrapped(func.guard(lambda inputs: result, branch, name="g"))
    assert condition({}) is expected


def test_toggle_calls_if_else_by_keyword_with_a_no_op_else_branch(monkeypatch, branch):
    calls = []
    monkeypatch.setattr(func, "if_else", lambda *args, **kwargs: calls.append((args, kwargs)) or "made")
    random.seed(5)
    assert func.toggle("flag", branch, A, B, C, D) == "made"
    random.seed(5)
    name = python_generate_name("Toggle")
    ((), kwargs), = calls
    else_branch, condition = kwargs.pop("else_branch"), kwargs.pop("condition")
    assert kwargs == {"if_branch": branch, "input_state_map": A, "output_state": B,
                      "runtime_config_map": C, "fixed_args": D, "name": name}
    assert type(else_branch) is NoOpStep and else_branch.name == f"NoOp_{name}"
    assert condition.__name__ == "string_key_condition"
    assert condition.__qualname__ == "toggle.<locals>.string_key_condition"


class GetsYes(dict):
    def get(self, key, default=None):
        return "yes"


@pytest.mark.parametrize("inputs, expected", [
    ({"flag": True}, "true"), ({"flag": "on"}, "true"), ({"flag": [0]}, "true"), (GetsYes(), "true"),
    ({}, "false"), ({"flag": None}, "false"), ({"flag": 0}, "false"), ({"flag": ""}, "false"),
    ({"flag": []}, "false"), ({"other": True}, "false"),
])
def test_toggle_on_a_key_reads_it_with_the_maps_own_get(inputs, expected, branch):
    made = func.toggle("flag", branch, name="feature")
    assert list(made.branches) == ["true", "false", DEFAULT_BRANCH]
    assert made.branches["true"] is branch and made.branches["false"].name == "NoOp_feature"
    assert made.branches[DEFAULT_BRANCH] is made.branches["false"]
    assert wrapped(made)(inputs) == expected


def test_toggle_on_a_callable_behaves_as_if_else_with_a_no_op_branch(branch):
    made = func.toggle(is_positive, branch, name="feature")
    assert wrapped(made).__qualname__ == "if_else.<locals>.string_condition"
    assert wrapped(made)({"value": 3}) == "true" and wrapped(made)({"value": -3}) == "false"


def test_toggle_generates_one_name_only(branch):
    random.seed(3)
    made = func.toggle("flag", branch)
    after = random.random()
    random.seed(3)
    assert made.name == python_generate_name("Toggle") and random.random() == after


def test_a_wrapped_condition_error_reaches_the_step_unchanged(branch):
    error = KeyError("value")
    condition = wrapped(func.if_else(mock.Mock(side_effect=error), branch, branch, name="n"))
    with pytest.raises(KeyError) as caught:
        condition({})
    assert caught.value is error


# Conditions that are coroutine functions: the wrapper is a coroutine function itself, so the
# conditional step awaits it on the loop and the awaited result is converted.

async def on_the_loop(inputs):
    await asyncio.sleep(0)
    return inputs["answer"] if threading.current_thread() is threading.main_thread() else "worker thread"


@pytest.mark.parametrize("build, answer, route", [
    pytest.param(lambda b: func.if_else(on_the_loop, b, b, name="n"), True, "true", id="if_else-true"),
    pytest.param(lambda b: func.if_else(on_the_loop, b, b, name="n"), "FALSE", "false", id="if_else-false"),
    pytest.param(lambda b: func.toggle(on_the_loop, b, name="n"), True, "true", id="toggle"),
    pytest.param(lambda b: func.guard(on_the_loop, b, name="n"), True, "success", id="guard-success"),
    pytest.param(lambda b: func.guard(on_the_loop, b, name="n"), [], "failure", id="guard-failure"),
])
def test_a_coroutine_condition_is_awaited_on_the_loop_through_its_wrapper(build, answer, route, branch):
    made = build(branch)
    assert inspect.iscoroutinefunction(wrapped(made))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert run(made.select_path({"answer": answer}, {"configurable": {}})) == route


def test_a_plain_condition_gets_a_plain_wrapper(branch):
    assert not inspect.iscoroutinefunction(wrapped(func.if_else(is_positive, branch, branch, name="n")))
    assert not inspect.iscoroutinefunction(wrapped(func.toggle("flag", branch, name="n")))
