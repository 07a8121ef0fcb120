from __future__ import annotations

import gc
import sys
from typing import Any
from unittest import mock

import pytest
from langgraph.errors import GraphRecursionError
from langgraph.graph import StateGraph
from support import CounterState, Dead, Increment, Raising, TextFails, context_chain, run
from vorn_datastore.cache_data_store.cache_data_store import InMemoryCacheDataStore
from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.steps.terminator_step import TerminatorStep


class LabelledState(CounterState):
    label: str


class Interrupt(BaseException):
    pass


class FakeApp:
    """A compiled graph whose run returns a chosen event list and keeps how it was called."""

    def __init__(self, events: list) -> None:
        self.events = events
        self.calls: list[tuple[tuple, dict]] = []

    async def ainvoke(self, *args: Any, **kwargs: Any) -> list:
        self.calls.append((args, kwargs))
        return self.events


def pipeline_over(events: list) -> tuple[Pipeline, FakeApp]:
    pipeline = Pipeline([Increment("a")], state_type=CounterState)
    pipeline._app = FakeApp(events)
    return pipeline, pipeline._app


def counting_compiles():
    return mock.patch.object(StateGraph, "compile", autospec=True, side_effect=StateGraph.compile)


class TestRun:
    def test_steps_run_in_order_and_the_final_state_is_returned(self):
        steps = [Increment("a"), Increment("b"), Increment("c")]
        assert run(Pipeline(steps, state_type=CounterState).invoke({"count": 1})) == {"count": 4}
        assert [step.configs[0]["metadata"]["langgraph_step"] for step in steps] == [1, 2, 3]

    def test_steps_after_a_terminator_do_not_run(self):
        after = Increment("after")
        pipeline = Pipeline([Increment("a"), TerminatorStep("t"), after], state_type=CounterState)
        assert run(pipeline.invoke({"count": 0})) == {"count": 1}
        assert after.configs == []

    def test_steps_after_one_without_endpoints_are_never_reached(self):
        after = Increment("after")
        pipeline = Pipeline([Increment("a"), Dead("dead"), after], state_type=CounterState)
        assert run(pipeline.invoke({"count": 0})) == {"count": 1}
        assert after.configs == []

    def test_caller_configuration_reaches_the_steps_and_stays_unchanged(self):
        step = Increment("a")
        config = {"user": 1, "langgraph_user": 2, "nested": {"langraph_inner": 3}}
        run(Pipeline([step], state_type=CounterState).invoke({"count": 0}, config))
        configurable = step.configs[0]["configurable"]
        assert {key: configurable[key] for key in config} == config
        assert config == {"user": 1, "langgraph_user": 2, "nested": {"langraph_inner": 3}}

    def test_recursion_limit_is_read_at_each_run(self):
        step = Increment("a")
        pipeline = Pipeline([step], state_type=CounterState)
        run(pipeline.invoke({"count": 0}))
        pipeline.recursion_limit = 5
        run(pipeline.invoke({"count": 0}))
        assert [config["recursion_limit"] for config in step.configs] == [30, 5]

    def test_exceeding_the_recursion_limit_is_wrapped(self):
        pipeline = Pipeline([Increment(name) for name in "abcd"], state_type=CounterState, recursion_limit=2)
        with pytest.raises(RuntimeError, match=r"^Error executing pipeline: Recursion limit of 2 reached") as caught:
            run(pipeline.invoke({"count": 0}))
        assert isinstance(caught.value.__cause__, GraphRecursionError)


class TestRunConfiguration:
    @pytest.mark.parametrize("config", [None, {}])
    def test_without_user_entries_configurable_is_a_new_map(self, config):
        pipeline, app = pipeline_over([("values", {})])
        state = {"count": 0}
        run(pipeline.invoke(state, config))
        [(args, kwargs)] = app.calls
        assert args[0] is state and len(args) == 1
        assert list(kwargs) == ["config", "stream_mode"]
        assert list(kwargs["config"].items()) == [("configurable", {}), ("recursion_limit", 30)]
        assert kwargs["config"]["configurable"] is not config
        assert kwargs["stream_mode"] == ["values"]

    def test_configurable_is_the_callers_own_map(self):
        pipeline, app = pipeline_over([("values", {})])
        config = {"user": 1}
        run(pipeline.invoke({}, config=config))
        assert app.calls[0][1]["config"]["configurable"] is config

    @pytest.mark.parametrize(
        "config, debug",
        [
            ({"debug_state": True}, True),
            ({"debug_state": 1}, False),
            ({"debug_state": "yes"}, False),
            ({"debug_state": False}, False),
            ({"other": True}, False),
            (None, False),
        ],
    )
    def test_debug_mode_only_for_true_itself(self, config, debug):
        first, last = {"count": 1}, {"count": 2}
        events = [("values", first), ("debug", "d1"), ("custom", "c"), ("values", last), ("debug", "d2")]
        pipeline, app = pipeline_over(events)
        result = run(pipeline.invoke({}, config))
        assert result is last
        assert app.calls[0][1]["stream_mode"] == (["values", "debug"] if debug else ["values"])
        assert result.get("__state_logs__", "absent") == (["d1", "d2"] if debug else "absent")
        assert "__state_logs__" not in first

    def test_debug_logs_replace_an_entry_of_that_name(self):
        pipeline, _ = pipeline_over([("values", {"__state_logs__": "old"})])
        assert run(pipeline.invoke({}, {"debug_state": True}))["__state_logs__"] == []

    def test_debug_logs_of_the_real_engine(self):
        pipeline = Pipeline([Increment("a")], state_type=CounterState)
        result = run(pipeline.invoke({"count": 0}, {"debug_state": True}))
        assert result["count"] == 1
        assert result["__state_logs__"] and all(isinstance(log, dict) for log in result["__state_logs__"])


class Mode:
    """An event mode that answers `==` only, as a mode object of an engine's own might."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __eq__(self, other: object) -> bool:
        return self.name == other

    def __ne__(self, other: object) -> bool:
        raise AssertionError("event modes are compared with ==")

    __hash__ = None


def test_event_modes_are_compared_by_equality():
    last = {"count": 2}
    pipeline, _ = pipeline_over([(Mode("values"), {"count": 1}), (Mode("debug"), "d"), (Mode("values"), last)])
    result = run(pipeline.invoke({}, {"debug_state": True}))
    assert result is last and result["__state_logs__"] == ["d"]


class TestEventFailures:
    @pytest.mark.parametrize(
        "events, config, cause_type, text",
        [
            ([], None, IndexError, "list index out of range"),
            ([("updates", {}), ("debug", {})], None, IndexError, "list index out of range"),
            ([("debug", 1, 2)], {"debug_state": True}, IndexError, "list index out of range"),
            ([("values", {}, "extra")], None, ValueError, "too many values to unpack (expected 2)"),
            ([("values",)], None, ValueError, "not enough values to unpack (expected 2, got 1)"),
            (
                [("values", {}), ("debug",)],
                {"debug_state": True},
                ValueError,
                "not enough values to unpack (expected 2, got 1)",
            ),
        ],
    )
    def test_malformed_events_are_wrapped(self, events, config, cause_type, text):
        pipeline, app = pipeline_over(events)
        with pytest.raises(RuntimeError) as caught:
            run(pipeline.invoke({}, config))
        assert str(caught.value) == "Error executing pipeline: " + text
        assert type(caught.value.__cause__) is cause_type
        assert pipeline._app is app


class TestReservedKeys:
    @pytest.mark.parametrize(
        "config, named",
        [
            ({"langraph_x": 1}, "langraph_x"),
            ({"plain": 1, "langraph_b": 2, "langraph_a": 3}, "langraph_b"),
        ],
    )
    def test_reserved_prefix_is_rejected_when_awaited(self, config, named):
        pipeline = Pipeline([Increment("a")], state_type=CounterState)
        coroutine = pipeline.invoke({"count": 0}, config)
        assert pipeline._app is None
        with pytest.raises(ValueError) as caught:
            run(coroutine)
        assert str(caught.value) == "User-defined config should not have 'langraph_' prefix: " + named
        assert caught.value.__cause__ is None
        assert pipeline._graph is None and pipeline._app is None

    def test_a_key_that_is_not_text_fails_unwrapped(self):
        pipeline = Pipeline([Increment("a")], state_type=CounterState)
        with pytest.raises(AttributeError, match="'int' object has no attribute 'startswith'"):
            run(pipeline.invoke({"count": 0}, {1: "x"}))
        assert pipeline._app is None


class TestStepFailures:
    @pytest.mark.parametrize(
        "error, text",
        [
            (ValueError("boom"), "Error executing pipeline: boom"),
            (
                KeyError("Missing required keys in state: ['query']"),
                "Error executing pipeline: \"Missing required keys in state: ['query']\"",
            ),
        ],
    )
    def test_failure_of_a_step_is_wrapped_with_its_cause(self, error, text):
        pipeline = Pipeline([Increment("a"), Raising("bad", error)], state_type=CounterState)
        with pytest.raises(RuntimeError) as caught:
            run(pipeline.invoke({"count": 0}))
        assert str(caught.value) == text
        assert caught.value.__cause__ is error
        assert pipeline._app is not None

    def test_interrupt_of_a_step_passes_unwrapped(self):
        pipeline = Pipeline([Raising("bad", Interrupt("stop"))], state_type=CounterState)
        with pytest.raises(Interrupt, match="stop"):
            run(pipeline.invoke({"count": 0}))


class FailingApp:
    """A compiled graph whose run fails at once."""

    def __init__(self, error: BaseException) -> None:
        self.error = error

    async def ainvoke(self, *args: Any, **kwargs: Any) -> list:
        raise self.error


async def guarded_run_twin(app: Any, state: Any) -> Any:
    """The guarded run of Pipeline.invoke, written in Python."""
    try:
        return await app.ainvoke(state, config={"configurable": {}, "recursion_limit": 30}, stream_mode=["values"])
    except Exception as error:
        raise RuntimeError(f"Error executing pipeline: {error}") from error


class InterruptWithoutText(Interrupt):
    def __str__(self) -> str:
        raise ValueError("no text for this interrupt")


def ending_of(coroutine: Any) -> list:
    """The context chain of the error that a run which never suspends ends with."""
    with pytest.raises(BaseException) as raised:
        coroutine.send(None)
    return context_chain(raised.value)


class TestWrapping:
    @pytest.mark.parametrize("make_error", [lambda: ValueError("boom"), TextFails, InterruptWithoutText],
                             ids=["plain", "error without a text", "interrupt without a text"])
    def test_message_is_made_while_the_error_is_handled_and_only_for_the_exception_family(self, make_error):
        native_error, twin_error = make_error(), make_error()
        pipeline, _ = pipeline_over([])
        pipeline._app = FailingApp(native_error)
        native = ending_of(pipeline.invoke({}))
        assert native == ending_of(guarded_run_twin(FailingApp(twin_error), {}))
        if isinstance(native_error, TextFails):
            assert native_error.handled_then is native_error
            assert native == [(ValueError, ("no text for this error",)), (TextFails, ())]


class TestCompilation:
    def test_first_run_compiles_once_and_later_runs_reuse_it(self):
        pipeline = Pipeline([Increment("a")], state_type=CounterState)
        with counting_compiles() as compile:
            run(pipeline.invoke({"count": 0}))
            app = pipeline._app
            assert compile.call_count == 1
            run(pipeline.invoke({"count": 0}))
            assert compile.call_count == 1
        assert pipeline._app is app

    def test_a_held_graph_without_its_compilation_is_compiled_by_the_run(self):
        pipeline = Pipeline([Increment("a")], state_type=CounterState)
        graph = pipeline.graph
        pipeline._app = None
        with counting_compiles() as compile:
            assert run(pipeline.invoke({"count": 0})) == {"count": 1}
        assert compile.call_count == 1
        assert pipeline._graph is graph and pipeline._app is not None

    def test_a_compile_failure_before_the_run_is_not_wrapped(self):
        pipeline = Pipeline([Increment("a")], state_type=CounterState)
        pipeline.graph
        pipeline._app = None
        with mock.patch.object(StateGraph, "compile", side_effect=ValueError("cannot compile")):
            with pytest.raises(ValueError, match="^cannot compile$"):
                run(pipeline.invoke({"count": 0}))

    def test_build_failure_on_first_run_is_not_wrapped_again(self):
        first = Increment("same")
        pipeline = Pipeline([first, Increment("same")], state_type=CounterState)
        for _ in range(2):
            with pytest.raises(RuntimeError) as caught:
                run(pipeline.invoke({"count": 0}))
            assert str(caught.value) == "Error building pipeline graph."
            assert str(caught.value.__cause__) == "Node `same` already present."
        assert first.configs == []

    @pytest.mark.parametrize("build_first", [False, True])
    def test_run_uses_the_state_type_set_last(self, build_first):
        pipeline = Pipeline([Increment("a")], state_type=CounterState)
        if build_first:
            assert run(pipeline.invoke({"count": 0, "label": "kept"})) == {"count": 1}
        pipeline.state_type = LabelledState
        assert run(pipeline.invoke({"count": 0, "label": "kept"})) == {"count": 1, "label": "kept"}


class TestCaching:
    def test_second_run_is_answered_from_the_store(self):
        store = InMemoryCacheDataStore()
        step = Increment("a")
        pipeline = Pipeline([step], state_type=CounterState, cache_store=store)
        first = run(pipeline.invoke({"count": 0}, {"user": 1}))
        second = run(pipeline.invoke({"count": 0}, {"user": 1}))
        assert first == second == {"count": 1}
        assert (store.misses, store.hits, len(step.configs)) == (1, 1, 1)
        assert run(pipeline._original_invoke({"count": 0})) == {"count": 1}
        assert (store.misses, store.hits, len(step.configs)) == (1, 1, 2)

    def test_a_different_state_is_run(self):
        store = InMemoryCacheDataStore()
        pipeline = Pipeline([Increment("a")], state_type=CounterState, cache_store=store)
        assert [run(pipeline.invoke({"count": count})) for count in (0, 5)] == [{"count": 1}, {"count": 6}]
        assert (store.misses, store.hits) == (2, 0)


class AddOne(BasePipelineStep):
    async def execute(self, state, config):
        return {"count": state["count"] + 1}


def test_runs_keep_no_reference_to_the_state_or_the_configuration():
    pipeline = Pipeline([AddOne("a"), AddOne("b")], state_type=CounterState)
    state, config = {"count": 0}, {"user": 1}

    async def run_many(times: int) -> None:
        for _ in range(times):
            await pipeline.invoke(state, config)

    run(run_many(1))
    gc.collect()
    before = sys.getrefcount(state), sys.getrefcount(config)
    run(run_many(200))
    gc.collect()
    assert (sys.getrefcount(state), sys.getrefcount(config)) == before
