"""Steps nested too deep, or held inside themselves, end in the host's RecursionError where the
same shapes written in Python do, on the main thread and on a worker thread alike, and the
interpreter goes on normally after it."""

import asyncio
import functools
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps import ConditionalStep, GuardStep, ParallelStep, no_op
from vorn_pipeline.steps._func import subgraph

from support import free_depth

DEPTH = 20_000
BUILD_ERROR = "Error building pipeline graph."


class TwinStep:
    """A composite step written in Python: its diagram and its graph building walk the steps it
    holds, as the native conditional, guard and parallel steps walk their branches."""

    def __init__(self, name, held=()):
        self.name = name
        self.held = list(held)

    def get_mermaid_diagram(self):
        return "\n".join([f"subgraph {self.name}", *(step.get_mermaid_diagram() for step in self.held), "end"])

    def add_to_graph(self, graph):
        for step in self.held:
            step.add_to_graph(graph)
        graph.append(self.name)


class TwinPipeline:
    def __init__(self, steps):
        self.steps = steps

    def get_mermaid_diagram(self):
        return "\n".join(step.get_mermaid_diagram() for step in self.steps)

    def build_graph(self):
        graph = []
        try:
            for step in self.steps:
                step.add_to_graph(graph)
        except Exception as error:
            raise RuntimeError(BUILD_ERROR) from error
        return graph


def twin_cycle():
    step = TwinStep("loop", [TwinStep("d")])
    step.held.append(step)
    return step


def twin_chain():
    step = TwinStep("leaf")
    for level in range(DEPTH):
        step = TwinStep(f"s{level}", [step])
    return step


def twin_self_subgraph():
    pipeline = TwinPipeline([TwinStep("a")])
    pipeline.steps.append(TwinStep("self", [pipeline]))
    return pipeline


def conditional_in_itself():
    step = ConditionalStep("loop", {"__default__": no_op("d")})
    step.branches["x"] = step
    return step


def guard_in_itself():
    step = GuardStep("loop", lambda data: True, [no_op("d")])
    step.branches["success"].append(step)
    return step


def parallel_in_itself(squash):
    step = ParallelStep("loop", [no_op("d")], squash=squash)
    step.branches.append(step)
    return step


def pipeline_with_a_subgraph_of_itself():
    pipeline = Pipeline([no_op("a")])
    pipeline.steps.append(subgraph(pipeline, {}, {}, name="self"))
    return pipeline


def chain(wrap):
    step = no_op("leaf")
    for level in range(DEPTH):
        step = wrap(f"s{level}", step)
    return step


WRAPS = {
    "squashed parallel": lambda name, step: ParallelStep(name, [step], squash=True),
    "expanded parallel": lambda name, step: ParallelStep(name, [step], squash=False),
    "conditional": lambda name, step: ConditionalStep(name, {"__default__": step}),
    "guard": lambda name, step: GuardStep(name, lambda data: True, [step]),
}


def diagram(subject):
    return subject.get_mermaid_diagram()


def build(step):
    pipeline = Pipeline([step]) if not isinstance(step, TwinStep) else TwinPipeline([step])
    return pipeline.build_graph()


CASES = [
    pytest.param(conditional_in_itself, twin_cycle, diagram, id="conditional in its own branches"),
    pytest.param(guard_in_itself, twin_cycle, diagram, id="guard in its own success branch"),
    pytest.param(functools.partial(parallel_in_itself, True), twin_cycle, diagram, id="squashed parallel in itself"),
    pytest.param(functools.partial(parallel_in_itself, False), twin_cycle, diagram, id="expanded parallel in itself"),
    pytest.param(pipeline_with_a_subgraph_of_itself, twin_self_subgraph, diagram, id="pipeline in its own subgraph"),
    *(
        pytest.param(functools.partial(chain, wrap), twin_chain, operation, id=f"{DEPTH} levels of {kind}: {operation.__name__}")
        for kind, wrap in WRAPS.items()
        for operation in (diagram, build)
        # A squashed parallel step is one node: building it walks none of its branches.
        if (kind, operation) != ("squashed parallel", build)
    ),
]


def on_a_worker_thread(function):
    with ThreadPoolExecutor(1) as pool:
        return pool.submit(function).result()


THREADS = pytest.mark.parametrize(
    "run", [pytest.param(lambda function: function(), id="main thread"), pytest.param(on_a_worker_thread, id="worker thread")]
)


def raised_by(operation, subject):
    with pytest.raises(Exception) as raised:
        operation(subject)
    return raised.value


def recursion_error_in(error):
    """The RecursionError itself, or the one a build error was raised from."""
    found = error if isinstance(error, RecursionError) else error.__cause__
    assert isinstance(found, RecursionError), repr(error)
    assert str(found).startswith("maximum recursion depth exceeded")
    return found


def plain_calls_work():
    step = ConditionalStep("plain", {"__default__": no_op("d")})
    assert "plain" in step.get_mermaid_diagram()
    Pipeline([step]).build_graph()


@THREADS
@pytest.mark.parametrize("make_native, make_twin, operation", CASES)
def test_nesting_too_deep_raises_recursion_error_as_python_does_and_the_run_goes_on(make_native, make_twin, operation, run):
    def compare():
        depth = free_depth()
        native = raised_by(operation, make_native())
        twin = raised_by(operation, make_twin())
        assert type(native) is type(twin)
        if not isinstance(native, RecursionError):
            assert str(native) == str(twin) == BUILD_ERROR
        for error in (native, twin):
            recursion_error_in(error)
        plain_calls_work()
        assert free_depth() == depth

    run(compare)


async def leaf(value):
    return value


async def call_and_await_twin(function, argument):
    """The runtime probe's call_and_await, written in Python."""
    result = function(argument)
    return await result if asyncio.iscoroutine(result) else result


def awaiting_chain(call_and_await):
    function = leaf
    for _ in range(DEPTH):
        function = functools.partial(call_and_await, function)
    return function


@THREADS
def test_native_coroutines_awaiting_each_other_too_deep_raise_recursion_error_as_python_does(run):
    probe = pytest.importorskip("vorn_runtime_probe", reason="the runtime test module is built with CMake only")

    def compare():
        depth = free_depth()
        for call_and_await in (probe.call_and_await, call_and_await_twin):
            with pytest.raises(RecursionError, match="^maximum recursion depth exceeded"):
                asyncio.run(awaiting_chain(call_and_await)(1))
        assert asyncio.run(probe.call_and_await(leaf, 2)) == 2
        assert free_depth() == depth

    run(compare)


FIRST_ERROR_AT_THE_LIMIT = f"""
import asyncio, functools
import vorn_runtime_probe as probe

async def leaf(value):
    return value

function = leaf
for _ in range({DEPTH}):
    function = functools.partial(probe.call_and_await, function)
try:
    asyncio.run(function(1))
except RecursionError as error:
    print(type(error).__name__)
"""


def test_a_recursion_error_that_is_the_first_error_native_code_handles_in_a_process_is_raised():
    # The first error a native module lets go of is where pybind11 would make its shared state.
    pytest.importorskip("vorn_runtime_probe", reason="the runtime test module is built with CMake only")
    result = subprocess.run([sys.executable, "-c", FIRST_ERROR_AT_THE_LIMIT], capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "RecursionError\n"), result.stderr


# Run in a fresh interpreter with its recursion limit or its thread's stack size set: every shape
# above ends in RecursionError, on a C stack that runs out before the count does, and afterwards
# a depth that fits still draws and builds.
AT_THE_END_OF_THE_STACK = """
import asyncio, sys, threading
sys.path.insert(0, {tests!r})
import test_recursion as shapes

def check():
    for case in shapes.CASES:
        make_native, _, operation = case.values
        try:
            operation(make_native())
        except Exception as error:
            shapes.recursion_error_in(error)
        else:
            raise AssertionError(case.id + " raised nothing")
        shapes.plain_calls_work()
    for kind, wrap in shapes.WRAPS.items():
        step = no_op("leaf")
        for level in range(10):
            step = wrap(f"s{{level}}", step)
        step.get_mermaid_diagram()
        # An expanded parallel step cannot open a branch of another, at any depth.
        if kind != "expanded parallel":
            shapes.Pipeline([step]).build_graph()
    try:
        import vorn_runtime_probe as probe
    except ImportError:
        return
    try:
        asyncio.run(shapes.awaiting_chain(probe.call_and_await)(1))
    except RecursionError:
        pass
    else:
        raise AssertionError("the await chain raised nothing")
    assert asyncio.run(probe.call_and_await(shapes.leaf, 2)) == 2

from vorn_pipeline.steps import no_op
limit, stack = {limit}, {stack}
if limit:
    sys.setrecursionlimit(limit)
if stack:
    threading.stack_size(stack)
    failures = []
    def in_thread():
        try:
            check()
        except BaseException as error:
            failures.append(error)
    thread = threading.Thread(target=in_thread)
    thread.start()
    thread.join()
    if failures:
        raise failures[0]
else:
    check()
print("ok")
"""


@pytest.mark.parametrize(
    "limit, stack",
    [
        pytest.param(15_000, 0, id="limit 15000"),
        pytest.param(100_000, 0, id="limit 100000"),
        pytest.param(0, 256 * 1024, id="256 KiB thread"),
        pytest.param(0, 512 * 1024, id="512 KiB thread"),
    ],
)
def test_the_end_of_the_c_stack_raises_recursion_error_before_the_limit_does(limit, stack):
    script = AT_THE_END_OF_THE_STACK.format(tests=str(Path(__file__).parent), limit=limit, stack=stack)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stdout) == (0, "ok\n"), result.stderr[-3000:]
