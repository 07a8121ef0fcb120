"""Every public path, run many times, leaves nothing behind: what it is given and what it gives
back keep their reference counts, and no object outlives the runs.

Each table row names one path; a step class joins the checks by adding its rows.
"""

import asyncio
import contextlib
import sys
import warnings
from typing import Any, TypedDict

import pytest
from langgraph.graph import END, START, StateGraph
from vorn_core.event.event_emitter import EventEmitter
from vorn_core.schema import Component
from vorn_datastore.cache_data_store.cache_data_store import InMemoryCacheDataStore

from support import assert_no_leaks, at_depth, free_depth
from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps import (ComponentStep, ConditionalStep, GuardStep, LogStep, MapReduceStep, NoOpStep,
                                 ParallelStep, StateOperatorStep, TerminatorStep)
from vorn_pipeline.steps import (bundle, guard, if_else, log, map_reduce, no_op, parallel, step, switch, terminate,
                                 toggle, transform)
from vorn_pipeline.steps._func import subgraph
from vorn_pipeline.steps.conditional_step import DEFAULT_BRANCH
from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.steps.subgraph_step import SubgraphStep
from vorn_pipeline.utils.mermaid import combine_mermaid_diagrams, extract_step_diagrams

# Runs through the engine cost milliseconds each; fewer of them still show a leak of one
# object a run.
ENGINE = {"runs": 60, "count_blocks": False}


class LeakState(TypedDict):
    query: str
    answer: Any


# Made at run time, so that their reference counts belong to these tests alone.
RESULT = ["".join(["first", " answer"]), "".join(["second", " answer"])]
QUERY = "".join(["what", " is", " RAG?"])
STATE = {"query": QUERY}
CONFIG = {"configurable": {"top_k": 3}, "metadata": {"run": "".join(["leak", "-run"])}}
WATCHED = (RESULT, *RESULT, QUERY, STATE, CONFIG)


class Answer(Component):
    async def _run(self, query, top_k=1):
        return RESULT


class SuspendingAnswer(Component):
    async def _run(self, query):
        await asyncio.sleep(0)
        return RESULT


class Number(Component):
    async def _run(self, query):
        return 42


class Failing(Component):
    async def _run(self, query):
        raise ValueError("retriever down")


class Parked(Component):
    """Waits on a future that nothing completes, as a slow model call does."""

    async def _run(self, query):
        await asyncio.get_running_loop().create_future()


class Quiet(EventEmitter):
    """An emitter that keeps nothing, so that repeated runs do not grow its event list."""

    async def emit(self, value, **kwargs):
        return None


class Broken(EventEmitter):
    async def emit(self, value, **kwargs):
        raise ValueError("emitter down")


class ParkedEmitter(EventEmitter):
    async def emit(self, value, **kwargs):
        await asyncio.get_running_loop().create_future()


class ParkedPipeline:
    """Stands for a nested pipeline whose run waits on a future that nothing completes."""

    steps = []

    async def invoke(self, initial_state, config=None):
        await asyncio.get_running_loop().create_future()


class ParkedApp:
    """Stands for a compiled graph whose run waits on a future that nothing completes."""

    async def ainvoke(self, *args, **kwargs):
        await asyncio.get_running_loop().create_future()


def emitting(emitter):
    return {"query": QUERY, "event_emitter": emitter}


def answer_step(component=None, output_state="answer", input_state_map=None, **maps):
    inputs = {"query": "query"} if input_state_map is None else input_state_map
    return ComponentStep("answer", component or Answer(), inputs, output_state, **maps)


def upper(inputs):
    return inputs["query"].upper()


def raising_operation(inputs):
    raise ValueError("operation failed")


def nested_pipeline(*steps):
    return Pipeline(list(steps) or [answer_step()], state_type=LeakState)


def subgraph_step(nested=None):
    return SubgraphStep("nested", nested or nested_pipeline(), {"query": "query"}, {"answer": "answer"})


class CallsBaseExecute(BasePipelineStep):
    async def execute(self, state, config):
        return await super().execute(state, config)


# (make the step, state, run configuration, error the run raises or None)
EXECUTE_PATHS = {
    "component, one output key": (answer_step, STATE, CONFIG, None),
    "component, output keys paired with the result": (lambda: answer_step(output_state=["a", "b", "c"]), STATE, CONFIG, None),
    "component, no output key": (lambda: answer_step(output_state=None), STATE, CONFIG, None),
    "component, configuration and fixed inputs": (
        lambda: answer_step(runtime_config_map={"top_k": "top_k"}, fixed_args={"query": QUERY}), STATE, CONFIG, None),
    "component, run suspends": (lambda: answer_step(SuspendingAnswer()), STATE, CONFIG, None),
    "component, event emitter passed": (answer_step, emitting(Quiet()), CONFIG, None),
    "component, run fails": (lambda: answer_step(Failing()), STATE, CONFIG, RuntimeError),
    "component, state key missing": (answer_step, {}, CONFIG, KeyError),
    "component, required argument unmapped": (lambda: answer_step(input_state_map={}), STATE, CONFIG, KeyError),
    "component, configuration without configurable": (answer_step, STATE, {}, KeyError),
    "component, state not a map": (lambda: answer_step(input_state_map={}, fixed_args={"query": QUERY}),
                                   RESULT, CONFIG, TypeError),
    "component, result not iterable for the keys": (lambda: answer_step(Number(), ["a", "b"]),
                                                    STATE, CONFIG, TypeError),
    "operation": (lambda: StateOperatorStep("upper", ["query"], "answer", upper), STATE, CONFIG, None),
    "operation, output keys paired with the result": (
        lambda: StateOperatorStep("pair", ["query"], ["a", "b"], lambda inputs: RESULT), STATE, CONFIG, None),
    "operation fails": (lambda: StateOperatorStep("fail", ["query"], "answer", raising_operation),
                        STATE, CONFIG, RuntimeError),
    "operation, state key missing": (lambda: StateOperatorStep("upper", ["query"], "answer", upper), {}, CONFIG, KeyError),
    "log, template filled": (lambda: LogStep("log", "asked {query}"), emitting(Quiet()), CONFIG, None),
    "log, plain message with emit arguments": (lambda: LogStep("log", "done", False, {"level": "info"}),
                                               emitting(Quiet()), CONFIG, None),
    "log, no emitter": (lambda: LogStep("log", "asked {query}"), STATE, CONFIG, None),
    "log, emitter fails": (lambda: LogStep("log", "asked {query}"), emitting(Broken()), CONFIG, RuntimeError),
    "log, configuration without configurable": (lambda: LogStep("log", "x"), STATE, {}, KeyError),
    "no-op": (lambda: NoOpStep("nothing"), STATE, CONFIG, None),
    "no-op, cached": (lambda: NoOpStep("nothing", InMemoryCacheDataStore()), STATE, CONFIG, None),
    "terminator": (lambda: TerminatorStep("end"), STATE, CONFIG, None),
    "base execute": (lambda: CallsBaseExecute("base"), STATE, CONFIG, NotImplementedError),
}



async def upper_later(inputs):
    await asyncio.sleep(0)
    return upper(inputs)


def fan_out(*extra_branches, **options):
    loud = StateOperatorStep("loud", ["query"], "loud", upper)
    return ParallelStep("fan", [answer_step(), [loud, answer_step(SuspendingAnswer())], *extra_branches], **options)


def map_over_results(map_func=upper, **options):
    return MapReduceStep("each", {}, "answers", map_func, fixed_args={"query": RESULT}, **options)


async def reduce_later(results):
    await asyncio.sleep(0)
    return results


# (make the step, state, run configuration, error the run raises or None)
CONCURRENT_PATHS = {
    "parallel, squashed": (fan_out, STATE, CONFIG, None),
    "parallel, named input states": (lambda: fan_out(input_states=["query"], runtime_config_map={"top_k": "top_k"}),
                                     STATE, CONFIG, None),
    "parallel, branch fails": (lambda: fan_out(answer_step(Failing())), STATE, CONFIG, RuntimeError),
    "parallel, input state missing": (lambda: fan_out(input_states=["absent"]), STATE, CONFIG, RuntimeError),
    "parallel, tuple branch": (lambda: fan_out((NoOpStep("a"),)), STATE, CONFIG, AttributeError),
    "parallel, expanded": (lambda: fan_out(squash=False), STATE, CONFIG, None),
    "map-reduce, plain map": (map_over_results, STATE, CONFIG, None),
    "map-reduce, coroutine map and reducer": (lambda: map_over_results(upper_later, reduce_func=reduce_later),
                                              STATE, CONFIG, None),
    "map-reduce, component map": (lambda: MapReduceStep("each", {}, "answers", Answer(), fixed_args={"query": RESULT}),
                                  STATE, CONFIG, None),
    "map-reduce, no list input": (lambda: MapReduceStep("one", {"query": "query"}, "answers", upper), STATE, CONFIG, None),
    "map-reduce, unequal lengths": (lambda: MapReduceStep("each", {}, "answers", upper, runtime_config_map={"q": "top_k"},
                                                          fixed_args={"query": RESULT, "other": [QUERY]}),
                                    STATE, CONFIG, RuntimeError),
    "map-reduce, map call fails": (lambda: map_over_results(raising_operation), STATE, CONFIG, RuntimeError),
}


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
@pytest.mark.parametrize("make_step, state, config, error", CONCURRENT_PATHS.values(), ids=CONCURRENT_PATHS)
def test_concurrent_step_execute(make_step, state, config, error):
    assert_execute_leaves_nothing(make_step, state, config, error)


def test_expanded_parallel_graph_building():
    step = fan_out(squash=False)
    assert_no_leaks(lambda: step.add_to_graph(StateGraph(LeakState), [START]), step, *step.branches, **ENGINE)


# Subgraph steps run their nested pipeline through the engine.
SUBGRAPH_PATHS = {
    "subgraph": (subgraph_step, STATE, CONFIG, None),
    "subgraph, nested run fails": (lambda: subgraph_step(nested_pipeline(answer_step(Failing()))),
                                   STATE, CONFIG, RuntimeError),
    "subgraph, configuration without configurable": (subgraph_step, STATE, {}, RuntimeError),
}


def raises(error):
    return pytest.raises(error) if error else contextlib.nullcontext()


def assert_execute_leaves_nothing(make_step, state, config, error, **checks):
    step = make_step()

    async def run_once():
        with raises(error):
            await step.execute(state, config)

    assert_no_leaks(run_once, step, state, config, *WATCHED, **checks)


@pytest.mark.parametrize("make_step, state, config, error", EXECUTE_PATHS.values(), ids=EXECUTE_PATHS)
def test_execute(make_step, state, config, error):
    assert_execute_leaves_nothing(make_step, state, config, error)


@pytest.mark.parametrize("make_step, state, config, error", SUBGRAPH_PATHS.values(), ids=SUBGRAPH_PATHS)
def test_subgraph_execute(make_step, state, config, error):
    assert_execute_leaves_nothing(make_step, state, config, error, **ENGINE)


class Route(Component):
    async def _run(self, query):
        return "answered"


async def route_of(inputs):
    return "answered"


def route_in_thread(inputs):
    return "answered"


def routing_step(condition, **options):
    branches = {"answered": NoOpStep("answered"), DEFAULT_BRANCH: NoOpStep("other")}
    return ConditionalStep("route", branches, condition, {"query": "query"}, "route", **options)


def raising_condition(inputs):
    raise ValueError("condition failed")


async def holds(inputs):
    return True


def holds_in_thread(inputs):
    return True


INVALID_BRANCH = "Condition returned 'elsewhere' which is not a valid branch. Using default branch."
FAILED = "Error in condition evaluation: {}. Returning default route."

# (make the step, state, run configuration, the warnings its route selection issues)
CONDITIONAL_PATHS = {
    "conditional, component condition": (lambda: routing_step(Route()), STATE, CONFIG, []),
    "conditional, coroutine-function condition": (lambda: routing_step(route_of), STATE, CONFIG, []),
    "conditional, condition in a worker thread": (lambda: routing_step(route_in_thread), STATE, CONFIG, []),
    "conditional, values of the mapped inputs": (lambda: routing_step(None), {"query": "answered"}, CONFIG, []),
    "conditional, no valid branch": (lambda: routing_step(lambda inputs: "elsewhere"), STATE, CONFIG, [INVALID_BRANCH]),
    "conditional, condition fails": (lambda: routing_step(raising_condition), STATE, CONFIG,
                                     [FAILED.format("condition failed")]),
    "conditional, state key missing": (lambda: routing_step(route_of), {}, CONFIG,
                                       [FAILED.format("\"Missing required keys in state: ['query']\"")]),
    "guard, success": (lambda: GuardStep("guard", route_of, NoOpStep("go")), STATE, CONFIG, []),
    "guard, failure": (lambda: GuardStep("guard", lambda inputs: False, NoOpStep("go"), [NoOpStep("stop")]),
                       STATE, CONFIG, []),
    "if_else, wrapped coroutine-function condition": (lambda: if_else(holds, NoOpStep("yes"), NoOpStep("no")),
                                                      STATE, CONFIG, []),
    "if_else, wrapped condition in a worker thread": (lambda: if_else(holds_in_thread, NoOpStep("yes"), NoOpStep("no")),
                                                      STATE, CONFIG, []),
    "guard, wrapped coroutine-function condition": (lambda: guard(holds, NoOpStep("go")), STATE, CONFIG, []),
    "toggle, key condition": (lambda: toggle("query", NoOpStep("on")), STATE, CONFIG, []),
}


@pytest.mark.parametrize("make_step, state, config, warned", CONDITIONAL_PATHS.values(), ids=CONDITIONAL_PATHS)
def test_conditional_execute(make_step, state, config, warned):
    step = make_step()

    async def run_once():
        await step.execute(dict(state), config)
        assert [str(warning.message) for warning in caught] == warned
        caught.clear()

    # One recording for the whole check: the host keeps the filter list it last saw.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert_no_leaks(run_once, step, config, *WATCHED)


# --- errors handled on the way ---------------------------------------------------------------------


class FailingApp:
    """Stands for a compiled graph whose run fails at once."""

    async def ainvoke(self, *args, **kwargs):
        raise ValueError("run failed")


def failing_run_of_a_pipeline():
    pipeline = nested_pipeline()
    pipeline._app = FailingApp()
    return lambda: pipeline.invoke(STATE)


def execute_of_step(make_step, state=STATE):
    step = make_step()
    return lambda: step.execute(dict(state), CONFIG)


class NoText(Exception):
    def __str__(self):
        raise ValueError("no text")


def raising_condition_without_text(inputs):
    raise NoText()


# (make the run, error the run ends with or None): each handles an error of its own on the way
HANDLING_PATHS = {
    "failed selection warned": (lambda: execute_of_step(lambda: routing_step(raising_condition)), None),
    "failed selection with a text that fails": (
        lambda: execute_of_step(lambda: routing_step(raising_condition_without_text)), ValueError),
    "step error wrapped": (lambda: execute_of_step(lambda: answer_step(Failing())), RuntimeError),
    "pipeline run error wrapped": (failing_run_of_a_pipeline, RuntimeError),
}


@pytest.mark.parametrize("make_run, error", HANDLING_PATHS.values(), ids=HANDLING_PATHS)
def test_error_handled_on_the_way_gives_back_what_the_caller_handles(make_run, error):
    start = make_run()
    outer = LookupError("handled by the caller")

    async def run_once():
        with raises(error):
            await start()
        assert sys.exception() is outer

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            raise outer
        except LookupError:
            assert_no_leaks(run_once, outer, *WATCHED)


# --- coroutines thrown into and closed while they wait ---------------------------------------------


def parked_pipeline():
    pipeline = nested_pipeline()
    pipeline._app = ParkedApp()
    return pipeline


# (make the coroutine, which waits on its first send)
PARKED_COROUTINES = {
    "component": lambda: answer_step(Parked()).execute(STATE, CONFIG),
    "log": lambda: LogStep("log", "asked {query}").execute(emitting(ParkedEmitter()), CONFIG),
    "subgraph": lambda: subgraph_step(ParkedPipeline()).execute(STATE, CONFIG),
    "pipeline invoke": lambda: parked_pipeline().invoke(STATE, {"user": QUERY}),
    "conditional": lambda: routing_step(Parked()).execute(STATE, CONFIG),
}

# (what is done to the waiting coroutine, error that comes out of it or None)
INTERRUPTIONS = {
    "error thrown in and let out": (lambda coroutine: coroutine.throw(ValueError("stop")), RuntimeError),
    "cancellation thrown in": (lambda coroutine: coroutine.throw(asyncio.CancelledError()), asyncio.CancelledError),
    "closed": (lambda coroutine: coroutine.close(), None),
}


# A conditional step takes an error let out of its condition as a failed selection: it warns
# and ends with the default route.
CONDITIONAL_OUTCOMES = {"error thrown in and let out": StopIteration}


def build_every_kind_of_step():
    branch = NoOpStep("branch")
    return [
        step(Answer(), {"query": "query"}, "answer"), log("message"), transform(len, ["query"], "answer"),
        bundle(["query"], "answer"), if_else(holds, branch, [branch]), if_else(Route(), branch, branch),
        switch(route_of, {DEFAULT_BRANCH: branch}, default=branch), guard(route_in_thread, branch),
        toggle("query", branch), terminate(), no_op(), subgraph(Pipeline([branch]), {}, {}), parallel([branch]),
        map_reduce({"query": "query"}, "answer", len),
    ]


def test_builders():
    assert_no_leaks(build_every_kind_of_step, holds, route_of, route_in_thread)


@pytest.mark.parametrize("interruption", INTERRUPTIONS)
@pytest.mark.parametrize("kind", PARKED_COROUTINES)
def test_waiting_coroutine_interrupted(kind, interruption):
    interrupt, error = INTERRUPTIONS[interruption]
    if kind == "conditional":
        error = CONDITIONAL_OUTCOMES.get(interruption, error)

    async def run_once():
        coroutine = PARKED_COROUTINES[kind]()
        assert isinstance(coroutine.send(None), asyncio.Future)
        with raises(error):
            interrupt(coroutine)
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coroutine.send(None)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert_no_leaks(run_once, *WATCHED)


class WaitsOnce:
    """Yields itself once, then returns RESULT, also when a ValueError is thrown in."""

    def __await__(self):
        try:
            yield self
        except ValueError:
            pass
        return RESULT


async def answer_when_woken(state):
    return await WaitsOnce()


def chain_of_conditions(length=30):
    """A condition wrapper over one over another, down to answer_when_woken: its coroutine
    awaits the next wrapper's, a chain of native coroutines a close or a throw goes down in a
    loop."""
    condition = answer_when_woken
    for level in range(length):
        condition = if_else(condition, NoOpStep("a"), NoOpStep("b"), name=f"c{level}").condition[0]
    return condition


def where_the_limit_refuses_its_bodies(end):
    """`end(coroutine)` made as deep as it starts at all: then the bodies it resumes, one at a
    time, are refused the last level, and each coroutine ends without running its own."""

    def ending(coroutine):
        free = free_depth()
        for depth in range(free, free - 10, -1):
            try:
                at_depth(depth, lambda: end(coroutine))
            except RecursionError:
                if not coroutine.cr_suspended:  # deeper, the call itself was refused
                    return
            else:
                break
        raise AssertionError("no depth refused the bodies")

    return ending


# (what is done to the waiting chain, error that comes out of it or None)
CHAIN_ENDINGS = {
    "sent to the end": (lambda coroutine: coroutine.send(None), StopIteration),
    "closed": (lambda coroutine: coroutine.close(), None),
    "error thrown in and handled at the bottom": (lambda coroutine: coroutine.throw(ValueError("stop")), StopIteration),
    "error thrown in and let out": (lambda coroutine: coroutine.throw(KeyError("stop")), KeyError),
    "GeneratorExit thrown in": (lambda coroutine: coroutine.throw(GeneratorExit), GeneratorExit),
    "dropped": (lambda coroutine: None, None),
    "closed where the limit refuses its bodies": (where_the_limit_refuses_its_bodies(lambda coroutine: coroutine.close()),
                                                  None),
    "error thrown in where the limit refuses its bodies": (
        where_the_limit_refuses_its_bodies(lambda coroutine: coroutine.throw(ValueError("stop"))), None),
}


@pytest.mark.parametrize("end, error", CHAIN_ENDINGS.values(), ids=CHAIN_ENDINGS)
def test_waiting_chain_of_coroutines_ended(end, error):
    condition = chain_of_conditions()

    def run_once():
        coroutine = condition(STATE)
        assert isinstance(coroutine.send(None), WaitsOnce)
        with raises(error):
            end(coroutine)
        if coroutine.cr_suspended:
            return  # dropped while it waits
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coroutine.send(None)

    assert_no_leaks(run_once, condition, *WATCHED)


def test_chain_of_coroutines_never_started_dropped():
    # Each the argument of the next: the trashcan puts the deeper ones aside and frees them after.
    execute = ParallelStep("p", []).execute

    def run_once():
        coroutine = STATE
        for _ in range(200):
            coroutine = execute(coroutine, CONFIG)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert_no_leaks(run_once, *WATCHED)


# --- pipeline runs ----------------------------------------------------------------------------------


def failing_build():
    return Pipeline([NoOpStep("a:b")], state_type=LeakState)


# (make the pipeline, user configuration, error the run raises or None)
INVOKE_PATHS = {
    "one step": (nested_pipeline, None, None),
    "configuration passed on": (nested_pipeline, {"user": QUERY}, None),
    "debug state logs": (nested_pipeline, {"debug_state": True}, None),
    "step fails": (lambda: nested_pipeline(answer_step(Failing())), None, RuntimeError),
    "reserved configuration key": (nested_pipeline, {"langraph_x": 1}, ValueError),
    "graph build fails": (failing_build, None, RuntimeError),
    "cached": (lambda: Pipeline([answer_step()], state_type=LeakState, cache_store=InMemoryCacheDataStore()), None, None),
    "nested pipeline": (lambda: nested_pipeline() << nested_pipeline(), None, None),
    "steps after a terminator": (lambda: nested_pipeline(answer_step(), TerminatorStep("end"), answer_step()), None, None),
    "conditional routing": (lambda: nested_pipeline(routing_step(Route()), answer_step()), None, None),
    "guard ending the run": (lambda: nested_pipeline(GuardStep("guard", lambda inputs: False, answer_step()), NoOpStep("after")),
                             None, None),
}


@pytest.mark.parametrize("make_pipeline, config, error", INVOKE_PATHS.values(), ids=INVOKE_PATHS)
def test_pipeline_invoke(make_pipeline, config, error):
    pipeline = make_pipeline()

    async def run_once():
        with raises(error):
            await pipeline.invoke(STATE, config)

    assert_no_leaks(run_once, pipeline, *WATCHED, **ENGINE)


async def hand_built_node(state):
    return {"answer": RESULT}


def test_engine_alone_leaves_nothing_behind():
    # The baseline of the runs above: the same run of a graph built by hand with Python nodes.
    graph = StateGraph(LeakState)
    graph.add_node("answer", hand_built_node)
    graph.add_edge(START, "answer")
    graph.add_edge("answer", END)
    app = graph.compile()

    async def run_once():
        await app.ainvoke(STATE, config={"configurable": {}, "recursion_limit": 30}, stream_mode=["values"])

    assert_no_leaks(run_once, app, *WATCHED, **ENGINE)


# --- operators and diagrams ---------------------------------------------------------------------------


@pytest.fixture
def operands():
    first, second = nested_pipeline(answer_step()), nested_pipeline(NoOpStep("other"))
    return first, second, NoOpStep("s"), NoOpStep("t")


def fails(error, operation):
    with pytest.raises(error):
        operation()


# Every form of the three operators: P, Q pipelines; S, T steps; 42 anything else.
OPERATOR_FORMS = {
    "P | Q": lambda p, q, s, t: p | q,
    "P | S": lambda p, q, s, t: p | s,
    "P | 42": lambda p, q, s, t: p | 42,
    "S | T": lambda p, q, s, t: s | t,
    "S | P": lambda p, q, s, t: s | p,
    "S | 42": lambda p, q, s, t: s | 42,
    "P << S": lambda p, q, s, t: p << s,
    "P << Q": lambda p, q, s, t: p << q,
    "P << 42": lambda p, q, s, t: fails(AttributeError, lambda: p << 42),
    "S << T": lambda p, q, s, t: s << t,
    "S << P": lambda p, q, s, t: s << p,
    "S << 42": lambda p, q, s, t: fails(AttributeError, lambda: s << 42),
    "P >> S": lambda p, q, s, t: p >> s,
    "P >> Q": lambda p, q, s, t: p >> q,
    "P >> 42": lambda p, q, s, t: fails(TypeError, lambda: p >> 42),
    "S >> T": lambda p, q, s, t: s >> t,
    "S >> P": lambda p, q, s, t: s >> p,
    "S >> 42": lambda p, q, s, t: fails(AttributeError, lambda: s >> 42),
    "P | Q of other state types": lambda p, q, s, t: fails(ValueError, lambda: p | Pipeline([s])),
}


@pytest.mark.parametrize("form", OPERATOR_FORMS.values(), ids=OPERATOR_FORMS)
def test_operator(operands, form):
    assert_no_leaks(lambda: form(*operands), *operands, *operands[0].steps)


class Drawing(NoOpStep):
    def get_mermaid_diagram(self):
        return "graph TD;\nA --> B\nB --> C"


DIAGRAMS = {
    "extract_step_diagrams": lambda steps: extract_step_diagrams(steps),
    "combine_mermaid_diagrams": lambda steps: combine_mermaid_diagrams(steps[0].get_mermaid_diagram(), "X --> Y"),
    "subgraph step": lambda steps: SubgraphStep("nested", Pipeline(steps), {}, {}).get_mermaid_diagram(),
    "conditional step": lambda steps: ConditionalStep("route", {"a": steps, DEFAULT_BRANCH: steps[0]}).get_mermaid_diagram(),
    "guard step": lambda steps: GuardStep("guard", route_of, steps, steps[:1]).get_mermaid_diagram(),
    "parallel step, squashed": lambda steps: ParallelStep("fan", [steps[0], steps]).get_mermaid_diagram(),
    "parallel step, expanded": lambda steps: ParallelStep("fan", [steps], squash=False).get_mermaid_diagram(),
}


@pytest.mark.parametrize("draw", DIAGRAMS.values(), ids=DIAGRAMS)
def test_diagram(draw):
    steps = [Drawing("drawing"), NoOpStep("plain"), subgraph_step()]
    assert_no_leaks(lambda: draw(steps), *steps)


def test_pipeline_diagram():
    pipeline = nested_pipeline(Drawing("drawing"), subgraph_step())
    assert_no_leaks(pipeline.get_mermaid_diagram, pipeline, *pipeline.steps, **ENGINE)


# --- the check itself -------------------------------------------------------------------------------

KEPT = []
KEPT_OBJECT = object()

# Only the interpreter's own allocator counts memory blocks; the sanitizer run of the tests hands
# objects to malloc (PYTHONMALLOC=malloc), and sys.getallocatedblocks() is 0 there.
COUNTS_BLOCKS = sys.getallocatedblocks() > 0

LEAKS = {
    "a tracked object": (lambda: KEPT.append([]), "left over"),
    "an untracked text": pytest.param(
        lambda: KEPT.append(str(len(KEPT))), "memory blocks",
        marks=pytest.mark.skipif(not COUNTS_BLOCKS, reason="the allocator counts no memory blocks")),
    "a reference to a watched object": (lambda: KEPT.append(KEPT_OBJECT), "references to watched"),
}


@pytest.mark.parametrize("leak, complaint", LEAKS.values(), ids=LEAKS)
def test_the_check_finds_a_leak_of_one_a_run(leak, complaint):
    with pytest.raises(AssertionError, match=complaint):
        assert_no_leaks(leak, KEPT_OBJECT)
    KEPT.clear()
