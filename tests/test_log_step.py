import asyncio
from typing import Any, TypedDict

import pytest
from langgraph.graph import END, START, StateGraph
from vorn_core.event.event_emitter import EventEmitter
from vorn_core.event.messenger import Messenger

from vorn_pipeline.steps.log_step import LogStep
from support import CONFIG_EMITTER, EMITTER_PRECEDENCE, STATE_EMITTER, execute_of

# A run whose configuration holds the emitter.
EMITTING = {"configurable": {"event_emitter": CONFIG_EMITTER}}


class FakeMessenger:
    """Stands in for the messenger to show exactly what the step hands to its run."""

    def __init__(self, is_template=True, variable_keys=(), error=None):
        self.is_template = is_template
        self.variable_keys = list(variable_keys)
        self.error = error
        self.calls = []

    async def run(self, **kwargs):
        self.calls.append(kwargs)
        if self.error is not None:
            raise self.error


def faked(messenger, emit_kwargs=None):
    step = LogStep("log", "ignored", emit_kwargs=emit_kwargs)
    step.messenger = messenger
    return step


class TestConstruction:
    def test_messenger_is_built_once_from_message_and_flag_by_position(self, monkeypatch):
        import vorn_pipeline.steps.log_step as module

        built = []
        monkeypatch.setattr(module, "Messenger", lambda *args, **kwargs: built.append((args, kwargs)) or "made")
        step = LogStep("log", "Query: {user_query}", False)
        assert built == [(("Query: {user_query}", False), {})]
        assert step.messenger == "made"

    def test_real_messenger_keeps_message_and_default_template_flag(self):
        step = LogStep(name="log", message="hi {x}")
        assert isinstance(step.messenger, Messenger)
        assert (step.messenger.message, step.messenger.is_template) == ("hi {x}", True)
        assert not hasattr(step, "_original_execute")

    @pytest.mark.parametrize("given", [None, {}])
    def test_empty_emit_kwargs_become_a_map_of_the_steps_own(self, given):
        step = LogStep("log", "m", emit_kwargs=given)
        assert step.emit_kwargs == {} and step.emit_kwargs is not given

    def test_non_empty_emit_kwargs_are_kept_as_given(self):
        extra = {"level": "info"}
        assert LogStep("log", "m", emit_kwargs=extra).emit_kwargs is extra


EMITTER_CASES = EMITTER_PRECEDENCE + [
    pytest.param({"event_emitter": STATE_EMITTER}, {"event_emitter": "emitter?"}, None, id="config-non-emitter-wins"),
    pytest.param({}, {}, None, id="none-anywhere"),
]


class TestEventEmitter:
    @pytest.mark.parametrize("state, configurable, expected", EMITTER_CASES)
    def test_precedence_and_type_test(self, state, configurable, expected):
        messenger = FakeMessenger()
        step = faked(messenger)
        assert step._get_event_emitter(state, {"configurable": configurable}) is expected
        assert execute_of(step, state, {"configurable": configurable}) is None
        assert [call["event_emitter"] for call in messenger.calls] == ([expected] if expected else [])

    def test_configuration_without_configurable_fails_unwrapped(self):
        with pytest.raises(KeyError) as raised:
            execute_of(faked(FakeMessenger()), {"event_emitter": STATE_EMITTER}, {})
        assert raised.value.args == ("configurable",)


class TestMessengerInputs:
    def test_template_variables_take_none_for_absent_state_keys(self):
        messenger = FakeMessenger(variable_keys=["user_query", "missing"])
        execute_of(faked(messenger), {"user_query": "q", "other": 1}, EMITTING)
        assert messenger.calls == [{"event_emitter": CONFIG_EMITTER,
                                    "state_variables": {"user_query": "q", "missing": None}}]

    def test_template_without_variables_still_passes_an_empty_map(self):
        messenger = FakeMessenger()
        execute_of(faked(messenger), {}, EMITTING)
        assert messenger.calls == [{"event_emitter": CONFIG_EMITTER, "state_variables": {}}]

    def test_messenger_that_is_no_template_gets_no_state_variables(self):
        messenger = FakeMessenger(is_template=False, variable_keys=["x"])
        execute_of(faked(messenger), {"x": 1}, EMITTING)
        assert messenger.calls == [{"event_emitter": CONFIG_EMITTER}]

    def test_non_empty_emit_kwargs_are_passed_as_the_same_map(self):
        extra = {"level": "debug"}
        messenger = FakeMessenger(is_template=False)
        execute_of(faked(messenger, extra), {}, EMITTING)
        assert messenger.calls[0]["emit_kwargs"] is extra

    def test_real_messenger_formats_from_the_state(self):
        emitter = EventEmitter()
        step = LogStep("log", "Query: {user_query}, top {k}", emit_kwargs={"level": "info"})
        execute_of(step, {"user_query": "rag", "k": 3, "event_emitter": emitter})
        assert emitter.events == [("Query: rag, top 3", {"level": "info"})]


class TestFailures:
    def test_failing_run_is_wrapped_with_the_cause(self):
        cause = ValueError("emit failed")
        with pytest.raises(RuntimeError) as raised:
            execute_of(faked(FakeMessenger(error=cause)), {}, EMITTING)
        assert raised.value.args == ("Error in log step log",)
        assert raised.value.__cause__ is cause

    def test_failing_template_read_passes_unwrapped(self):
        class Broken:
            is_template = True

            @property
            def variable_keys(self):
                raise LookupError("no keys")

        with pytest.raises(LookupError):
            execute_of(faked(Broken()), {}, EMITTING)


class GraphState(TypedDict, total=False):
    user_query: str


def test_runs_as_a_node_of_a_langgraph_graph_without_changing_the_state():
    emitter = EventEmitter()
    step = LogStep("log", "Received {user_query}")
    graph = StateGraph(GraphState)
    step.add_to_graph(graph, [START])
    graph.add_edge("log", END)
    final = asyncio.run(graph.compile().ainvoke({"user_query": "q"}, config={"configurable": {"event_emitter": emitter}}))
    assert final == {"user_query": "q"}
    assert emitter.events == [("Received q", {})]
