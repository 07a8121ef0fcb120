"""The native runtime seen from Python: functions, methods, classes and coroutines of the library
must be taken by inspect, abc, asyncio and LangGraph exactly as their Python equivalents are."""

import asyncio
import copy
import gc
import inspect
import pickle
import sys
import types
import typing
import warnings
import weakref
from typing import Any, TypedDict

import pytest
from langchain_core.runnables import RunnableConfig
from langgraph.graph import END, START, StateGraph
from support import drive
from vorn_datastore.cache_data_store import BaseCacheDataStore, InMemoryCacheDataStore

from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.steps.terminator_step import TerminatorStep
from vorn_pipeline.utils.mermaid import combine_mermaid_diagrams, extract_step_diagrams


class Increment(BasePipelineStep):
    """A step written in Python on top of the native base."""

    async def execute(self, state: dict[str, Any], config: RunnableConfig) -> dict[str, Any]:
        return {"count": state["count"] + 1}

    def get_mermaid_diagram(self) -> str:
        return f"{self.name} --> next"


class QuietTerminator(TerminatorStep):
    """Inherits every native method."""


class RecordingGraph:
    """Stands in for a StateGraph and remembers what a step added to it."""

    def __init__(self):
        self.calls = []

    def add_node(self, name, action):
        self.calls.append(("node", name, action))

    def add_edge(self, source, target):
        self.calls.append(("edge", source, target))


class NullGraph:
    def add_node(self, name, action):
        pass

    def add_edge(self, source, target):
        pass


def function_id(value):
    """Test ids that name the function, and the instance's class for a bound method."""
    if isinstance(value, types.MethodType):
        return f"{type(value.__self__).__name__}().{value.__name__}"
    return getattr(value, "__qualname__", None)


# --- introspection ------------------------------------------------------------------------------

CONSTRUCTOR_PARAMETERS = [
    ("name", inspect.Parameter.empty),
    ("cache_store", None),
    ("cache_key_func", None),
]


@pytest.mark.parametrize("cls", [BasePipelineStep, TerminatorStep, Increment, QuietTerminator])
def test_class_signature_is_the_constructor_without_self(cls):
    parameters = inspect.signature(cls).parameters.values()
    assert [(p.name, p.default) for p in parameters] == CONSTRUCTOR_PARAMETERS
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)


@pytest.mark.parametrize("function, parameters", [
    (BasePipelineStep.__init__, ["self", "name", "cache_store", "cache_key_func"]),
    (BasePipelineStep.add_to_graph, ["self", "graph", "previous_endpoints"]),
    (BasePipelineStep.execute, ["self", "state", "config"]),
    (BasePipelineStep.get_mermaid_diagram, ["self"]),
    (BasePipelineStep._step_cache_key_func, ["self", "state", "config"]),
    (TerminatorStep.add_to_graph, ["self", "graph", "previous_endpoints"]),
    (TerminatorStep.execute, ["self", "state", "config"]),
    (extract_step_diagrams, ["steps"]),
    (combine_mermaid_diagrams, ["base_diagram", "step_diagrams"]),
], ids=function_id)
def test_function_signature_and_code_describe_the_parameters(function, parameters):
    assert list(inspect.signature(function).parameters) == parameters
    code = function.__code__
    assert isinstance(code, types.CodeType)
    assert code.co_varnames[:code.co_argcount] == tuple(parameters)
    assert code.co_posonlyargcount == code.co_kwonlyargcount == 0
    # Bound, the instance parameter is gone, as for a Python method.
    if parameters[0] == "self":
        bound = function.__get__(TerminatorStep("t"), TerminatorStep)
        assert list(inspect.signature(bound).parameters) == parameters[1:]


@pytest.mark.parametrize("function, is_coroutine", [
    (BasePipelineStep.execute, True),
    (TerminatorStep.execute, True),
    (TerminatorStep("t").execute, True),
    pytest.param(QuietTerminator.execute, True, id="QuietTerminator.execute-True"),
    (QuietTerminator("q").execute, True),
    (Increment("i").execute, True),
    (BasePipelineStep.__init__, False),
    (BasePipelineStep.add_to_graph, False),
    (TerminatorStep("t").add_to_graph, False),
    (BasePipelineStep.get_mermaid_diagram, False),
    (BasePipelineStep._step_cache_key_func, False),
    (extract_step_diagrams, False),
], ids=function_id)
def test_iscoroutinefunction(function, is_coroutine):
    assert inspect.iscoroutinefunction(function) is is_coroutine
    assert bool(function.__code__.co_flags & inspect.CO_COROUTINE) is is_coroutine


@pytest.mark.parametrize("function, attributes", [
    (TerminatorStep.execute, {
        "__name__": "execute",
        "__qualname__": "TerminatorStep.execute",
        "__module__": "vorn_pipeline.steps.terminator_step",
        "__defaults__": None,
        "__kwdefaults__": None,
    }),
    (BasePipelineStep.__init__, {
        "__name__": "__init__",
        "__qualname__": "BasePipelineStep.__init__",
        "__module__": "vorn_pipeline.steps.pipeline_step",
        "__defaults__": (None, None),
        "__kwdefaults__": None,
    }),
    (combine_mermaid_diagrams, {
        "__name__": "combine_mermaid_diagrams",
        "__qualname__": "combine_mermaid_diagrams",
        "__module__": "vorn_pipeline.utils.mermaid",
        "__defaults__": None,
        "__kwdefaults__": None,
    }),
], ids=function_id)
def test_function_attributes(function, attributes):
    assert {name: getattr(function, name) for name in attributes} == attributes
    assert isinstance(function.__doc__, str) and function.__doc__
    assert inspect.getdoc(function) == function.__doc__
    assert function.__globals__ is vars(sys.modules[function.__module__])
    assert inspect.getmodule(function) is sys.modules[function.__module__]
    assert isinstance(function.__dict__, dict)
    assert weakref.ref(function)() is function


def test_bound_method_forwards_the_function_attributes():
    step = TerminatorStep("t")
    method = step.execute
    assert isinstance(method, types.MethodType)
    assert method.__func__ is TerminatorStep.execute and method.__self__ is step
    assert (method.__name__, method.__qualname__, method.__doc__) == (
        "execute", "TerminatorStep.execute", TerminatorStep.execute.__doc__)
    assert method == step.execute


def test_annotations_are_per_function_dicts_that_typing_resolves():
    annotations = TerminatorStep.execute.__annotations__
    assert annotations == {"state": dict[str, Any], "config": RunnableConfig, "return": None}
    assert typing.get_type_hints(TerminatorStep.execute) == {
        "state": dict[str, Any], "config": RunnableConfig, "return": type(None)}
    assert BasePipelineStep.__init__.__annotations__ == {
        "name": str, "cache_store": BaseCacheDataStore | None, "return": None}
    assert inspect.signature(TerminatorStep.execute).parameters["config"].annotation is RunnableConfig
    # The same dict on every read; one function's dict is not another's.
    assert TerminatorStep.execute.__annotations__ is annotations
    assert BasePipelineStep.execute.__annotations__ is not annotations
    with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
        TerminatorStep.execute.__annotations__ = ["state"]


@pytest.mark.parametrize("function", [TerminatorStep.execute, combine_mermaid_diagrams],
                         ids=function_id)
def test_function_is_copied_as_itself_and_pickled_by_reference(function):
    assert copy.copy(function) is function
    assert copy.deepcopy({"fixed": [function]})["fixed"][0] is function
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function


def test_function_dict_holds_attributes_set_on_the_function():
    function = BasePipelineStep.get_mermaid_diagram
    function.marker = "set"
    try:
        assert function.__dict__["marker"] == "set"
        assert TerminatorStep("t").get_mermaid_diagram.marker == "set"  # through the method
    finally:
        del function.marker
    assert "marker" not in function.__dict__


# --- binding ------------------------------------------------------------------------------------


def test_native_function_binds_when_found_on_a_class():
    step = TerminatorStep("t")
    assert TerminatorStep.execute.__get__(None, TerminatorStep) is TerminatorStep.execute
    assert step.get_mermaid_diagram() == ""

    class Other:
        diagram = BasePipelineStep.get_mermaid_diagram
        finish = TerminatorStep.execute

    other = Other()
    assert other.diagram() == ""
    assert other.finish.__self__ is other
    assert drive(other.finish({}, {})) is None


def test_native_function_in_an_instance_dict_is_called_as_it_is():
    step = TerminatorStep("t")
    step.__dict__["execute"] = TerminatorStep.execute
    assert step.execute is TerminatorStep.execute
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'config'"):
        step.execute({}, {})
    assert drive(step.execute(step, {}, {})) is None


def test_cached_step_keeps_the_store_wrapper_in_its_dict():
    step = TerminatorStep("cached", InMemoryCacheDataStore())
    wrapper = step.__dict__["execute"]
    assert step.execute is wrapper
    assert step._original_execute.__func__ is TerminatorStep.execute
    assert step._original_execute.__self__ is step
    assert wrapper.__wrapped__ == step._original_execute
    assert (wrapper.__name__, wrapper.__qualname__) == ("execute", "TerminatorStep.execute")
    assert inspect.iscoroutinefunction(wrapper)
    assert asyncio.run(step.execute({"a": 1}, {"metadata": {}})) is None


# --- abstract base and subclasses ---------------------------------------------------------------


def test_execute_alone_is_abstract():
    assert BasePipelineStep.execute.__isabstractmethod__ is True
    assert BasePipelineStep.__abstractmethods__ == frozenset({"execute"})
    assert TerminatorStep.__abstractmethods__ == frozenset()
    for name in ("__init__", "add_to_graph", "get_mermaid_diagram", "_step_cache_key_func"):
        assert not getattr(getattr(BasePipelineStep, name), "__isabstractmethod__", False)


@pytest.mark.parametrize("cls_name", ["BasePipelineStep", "WithoutExecute"])
def test_class_without_execute_cannot_be_instantiated(cls_name):
    cls = BasePipelineStep if cls_name == "BasePipelineStep" else type(
        cls_name, (BasePipelineStep,), {"get_mermaid_diagram": lambda self: "x"})
    with pytest.raises(TypeError, match=(
            f"Can't instantiate abstract class {cls_name} with abstract method execute")):
        cls("step")


def test_python_subclass_overrides_reach_the_native_methods():
    step = Increment("inc")
    assert step.name == "inc"
    assert asyncio.run(step.execute({"count": 1}, {})) == {"count": 2}
    assert step.get_mermaid_diagram() == "inc --> next"
    assert BasePipelineStep.get_mermaid_diagram(step) == ""

    # The inherited native add_to_graph registers the subclass's execute.
    graph = RecordingGraph()
    assert step.add_to_graph(graph, ["a", "b"]) == ["inc"]
    assert graph.calls == [("node", "inc", step.execute), ("edge", "a", "inc"),
                           ("edge", "b", "inc")]


def test_python_subclass_calls_native_methods_through_super():
    class Named(TerminatorStep):
        def __init__(self, name, label):
            super().__init__(name)
            self.label = label

        async def execute(self, state, config):
            return {"base": await super().execute(state, config), "label": self.label}

        def add_to_graph(self, graph, previous_endpoints):
            return super().add_to_graph(graph, previous_endpoints) + ["extra"]

    class Unimplemented(BasePipelineStep):
        async def execute(self, state, config):
            return await super().execute(state, config)

    step = Named("n", "L")
    assert vars(step) == {"name": "n", "label": "L"}
    assert asyncio.run(step.execute({}, {})) == {"base": None, "label": "L"}
    graph = RecordingGraph()
    assert step.add_to_graph(graph, ["a"]) == ["extra"]
    assert graph.calls == [("node", "n", step.execute), ("edge", "a", "n"), ("edge", "n", END)]
    with pytest.raises(NotImplementedError) as raised:
        asyncio.run(Unimplemented("u").execute({}, {}))
    assert raised.value.args == ()


# --- calls --------------------------------------------------------------------------------------

STEP = TerminatorStep("t")


@pytest.mark.parametrize("call, message", [
    (lambda: STEP.execute({}),
     "TerminatorStep.execute() missing 1 required positional argument: 'config'"),
    (lambda: TerminatorStep.execute(config={}),
     "TerminatorStep.execute() missing 2 required positional arguments: 'self' and 'state'"),
    (lambda: TerminatorStep.execute(),
     "TerminatorStep.execute() missing 3 required positional arguments: "
     "'self', 'state', and 'config'"),
    (lambda: STEP.execute({}, {}, {}),
     "TerminatorStep.execute() takes 3 positional arguments but 4 were given"),
    (lambda: STEP.execute({}, {}, config={}),
     "TerminatorStep.execute() got multiple values for argument 'config'"),
    (lambda: STEP.execute({}, cfg={}),
     "TerminatorStep.execute() got an unexpected keyword argument 'cfg'"),
    (lambda: STEP.execute({}, config={}, cfg={}),
     "TerminatorStep.execute() got an unexpected keyword argument 'cfg'"),
    (lambda: STEP.add_to_graph(),
     "TerminatorStep.add_to_graph() missing 2 required positional arguments: "
     "'graph' and 'previous_endpoints'"),
    (lambda: STEP.get_mermaid_diagram(1),
     "BasePipelineStep.get_mermaid_diagram() takes 1 positional argument but 2 were given"),
    (lambda: TerminatorStep(),
     "BasePipelineStep.__init__() missing 1 required positional argument: 'name'"),
    (lambda: TerminatorStep("a", None, None, None),
     "BasePipelineStep.__init__() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: TerminatorStep("a", name="b"),
     "BasePipelineStep.__init__() got multiple values for argument 'name'"),
    (lambda: TerminatorStep(name="a", cache=None),
     "BasePipelineStep.__init__() got an unexpected keyword argument 'cache'"),
    (lambda: extract_step_diagrams(),
     "extract_step_diagrams() missing 1 required positional argument: 'steps'"),
    (lambda: combine_mermaid_diagrams("a", "b", "c"),
     "combine_mermaid_diagrams() takes 2 positional arguments but 3 were given"),
], ids=lambda value: value if isinstance(value, str) else "")
def test_wrong_calls_raise_the_type_error_python_gives(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


@pytest.mark.parametrize("call", [
    lambda: TerminatorStep(name="k", cache_key_func=None, cache_store=None),
    lambda: TerminatorStep("k", cache_key_func=None),
    lambda: TerminatorStep("k", None, None),
])
def test_arguments_bind_by_position_or_keyword(call):
    step = call()
    assert vars(step) == {"name": "k"}
    assert drive(step.execute(config={}, state={})) is None
    assert drive(step.execute({}, **{"".join(["con", "fig"]): {}})) is None  # not interned
    assert combine_mermaid_diagrams(step_diagrams="Y", base_diagram="X") == "X\nY"


# --- coroutines ---------------------------------------------------------------------------------


def test_native_coroutine_is_an_asyncio_coroutine():
    coroutine = TerminatorStep("t").execute({}, {})
    try:
        assert asyncio.iscoroutine(coroutine)
        assert inspect.isawaitable(coroutine)
        assert coroutine.__await__() is coroutine
        assert (coroutine.__name__, coroutine.__qualname__) == ("execute", "TerminatorStep.execute")
        assert coroutine.cr_running is False
    finally:
        coroutine.close()


def test_native_coroutines_run_under_asyncio():
    step = TerminatorStep("t")

    async def main():
        task = asyncio.create_task(step.execute({}, {}))
        gathered = await asyncio.gather(step.execute({"a": 1}, {}), Increment("i").execute(
            {"count": 0}, {}), step.execute({}, {}))
        waited = await asyncio.wait_for(step.execute({}, {}), timeout=5)
        return await task, gathered, waited, await step.execute({}, {})

    assert asyncio.run(step.execute({}, {})) is None
    assert asyncio.run(main()) == (None, [None, {"count": 1}, None], None, None)


def test_coroutine_protocol_send_and_reuse():
    coroutine = TerminatorStep("t").execute({}, {})
    assert drive(coroutine) is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)
    coroutine.close()  # closing a finished coroutine does nothing


def test_coroutine_protocol_before_the_first_step():
    step = TerminatorStep("t")
    unstarted = step.execute({}, {})
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        unstarted.send(1)
    assert drive(unstarted) is None  # still unstarted, and runs normally

    closed = step.execute({}, {})
    closed.close()
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        closed.send(None)

    thrown = step.execute({}, {})
    error = ValueError("thrown in")
    with pytest.raises(ValueError) as raised:
        thrown.throw(error)
    assert raised.value is error
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        thrown.send(None)


def test_coroutine_dropped_unawaited_warns():
    with pytest.warns(RuntimeWarning, match="coroutine 'TerminatorStep.execute' was never awaited"):
        TerminatorStep("t").execute({}, {})
        gc.collect()


def test_coroutine_closed_or_finished_does_not_warn():
    step = TerminatorStep("t")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        step.execute({}, {}).close()
        drive(step.execute({}, {}))
        asyncio.run(step.execute({}, {}))
        gc.collect()


def test_coroutine_in_a_reference_cycle_is_collected():
    class Holder:
        pass

    holder = Holder()
    holder.coroutine = TerminatorStep("t").execute(holder, {})
    alive = weakref.ref(holder)
    del holder
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        gc.collect()
    assert alive() is None


# --- reference counts ---------------------------------------------------------------------------


def _await_many(step, state, config):
    async def main():
        for _ in range(1000):
            await step.execute(state, config)
    asyncio.run(main())


def _call_with_error(call):
    try:
        call()
    except (TypeError, NotImplementedError):
        pass


def _drop_unawaited(step, state, config):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        step.execute(state, config)


def _throw_before_start(step, state, config):
    try:
        step.execute(state, config).throw(ValueError)
    except ValueError:
        pass


REPEATED_OPERATIONS = {
    "execute driven to the end": lambda s, state, config, graph, endpoints, name:
        drive(s.execute(state, config)),
    "execute by keyword": lambda s, state, config, graph, endpoints, name:
        drive(s.execute(config=config, state=state)),
    "execute closed before start": lambda s, state, config, graph, endpoints, name:
        s.execute(state, config).close(),
    "execute thrown into before start": lambda s, state, config, graph, endpoints, name:
        _throw_before_start(s, state, config),
    "execute dropped unawaited": lambda s, state, config, graph, endpoints, name:
        _drop_unawaited(s, state, config),
    "execute with a missing argument": lambda s, state, config, graph, endpoints, name:
        _call_with_error(lambda: s.execute(state)),
    "execute with an unknown keyword": lambda s, state, config, graph, endpoints, name:
        _call_with_error(lambda: s.execute(state, config=config, other=name)),
    "base execute raising": lambda s, state, config, graph, endpoints, name:
        _call_with_error(lambda: drive(BasePipelineStep.execute(s, state, config))),
    "add_to_graph": lambda s, state, config, graph, endpoints, name:
        s.add_to_graph(graph, endpoints),
    "base add_to_graph": lambda s, state, config, graph, endpoints, name:
        BasePipelineStep.add_to_graph(s, graph, endpoints),
    "get_mermaid_diagram": lambda s, state, config, graph, endpoints, name:
        s.get_mermaid_diagram(),
    "constructor": lambda s, state, config, graph, endpoints, name:
        TerminatorStep(name),
    "extract_step_diagrams": lambda s, state, config, graph, endpoints, name:
        extract_step_diagrams([s, s]),
}


@pytest.mark.parametrize("operation", REPEATED_OPERATIONS.values(), ids=REPEATED_OPERATIONS)
def test_repeated_calls_keep_argument_reference_counts(operation):
    name = "".join(["step", "-", "name"])  # not interned: its count is this test's alone
    step = TerminatorStep(name)
    state, config = {"key": "value"}, {"configurable": {}, "metadata": {}}
    graph, endpoints = NullGraph(), ["".join(["a", "b"])]
    arguments = (step, state, config, graph, endpoints, name)
    watched = (*arguments, endpoints[0])
    operation(*arguments)  # anything made once, on first use, is made before counting
    before = [sys.getrefcount(value) for value in watched]
    for _ in range(1000):
        operation(*arguments)
    assert [sys.getrefcount(value) for value in watched] == before


def test_awaiting_many_times_keeps_argument_reference_counts():
    step = TerminatorStep("".join(["awaited", "-step"]))
    state, config = {"key": "value"}, {"configurable": {}}
    _await_many(step, state, config)
    before = [sys.getrefcount(value) for value in (step, state, config)]
    _await_many(step, state, config)
    assert [sys.getrefcount(value) for value in (step, state, config)] == before


# --- LangGraph ----------------------------------------------------------------------------------


class CountState(TypedDict, total=False):
    count: int
    seen: dict


class RecordConfigurable(BasePipelineStep):
    async def execute(self, state: dict[str, Any], config: RunnableConfig) -> dict[str, Any]:
        return {"seen": dict(config["configurable"])}


def build(steps):
    graph = StateGraph(CountState)
    endpoints = [START]
    for step in steps:
        endpoints = step.add_to_graph(graph, endpoints)
    for endpoint in endpoints:
        graph.add_edge(endpoint, END)
    return graph.compile()


def run_graph(steps, state, config=None):
    """Runs the compiled graph and fails on any coroutine the engine left unawaited."""
    gc.collect()  # garbage of earlier tests warns here, not inside the run
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = asyncio.run(build(steps).ainvoke(state, config=config))
        gc.collect()
    assert not [w for w in caught if "never awaited" in str(w.message)]
    return result


def test_engine_sees_native_execute_as_an_asynchronous_node_with_config():
    for execute in (TerminatorStep("t").execute, QuietTerminator("q").execute):
        parameters = inspect.signature(execute).parameters
        assert list(parameters) == ["state", "config"]
        assert parameters["config"].annotation is RunnableConfig


@pytest.mark.parametrize("steps, expected", [
    ([TerminatorStep("end")], {"count": 1}),
    ([QuietTerminator("end")], {"count": 1}),
    ([Increment("one"), Increment("two")], {"count": 3}),
    ([Increment("one"), TerminatorStep("end")], {"count": 2}),
], ids=["terminator", "inherited-terminator", "python-steps", "python-then-terminator"])
def test_engine_awaits_step_nodes(steps, expected):
    assert run_graph(steps, {"count": 1}) == expected


def test_engine_passes_the_run_configuration_to_a_step_node():
    result = run_graph([RecordConfigurable("record"), TerminatorStep("end")], {"count": 0},
                       {"configurable": {"user": "u-1"}})
    assert result["seen"]["user"] == "u-1"
