"""Chains of native coroutines, each awaiting the next (the coroutine of `if_else`'s condition
wrapper awaiting the condition it wraps, which is another such wrapper), held against chains of
`async def` coroutines: a close or a throw goes down such a chain as it goes down the host's,
without a level of the recursion limit per coroutine, a send takes one per coroutine as the
host's does, and a chain is freed without recursing in C per coroutine, also where the C stack
ends.

Where the C stack ends, the host's own chain is no twin: its close recurses in C without a check
(`gen_close` into `gen_close`, about a hundred bytes a coroutine in 3.11), and a chain of 900
dropped within the 64 KiB that the recursion guard keeps overflows the stack. There the native
chain is held to what the host does with a chain whose close fails (one report, for the
outermost coroutine) and to ending normally."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from vorn_pipeline.steps import if_else, no_op

from support import at_depth, free_depth

LENGTH = 900

# What the innermost awaited code saw thrown in, in order, with the states of the coroutines of
# the chain being watched then (see `states`).
seen = []
watched = []


class YieldsOnce:
    """An awaitable that yields itself once, then returns "A"."""

    def __await__(self):
        try:
            yield self
        except BaseException as error:
            seen.append(f"awaited: {type(error).__name__} {states(watched)}")
            raise
        return "A"


async def innermost(state):
    try:
        return await YieldsOnce()
    except BaseException as error:
        seen.append(f"innermost: {type(error).__name__} {states(watched)}")
        raise


def async_def_wrapper(condition):
    """The coroutine function `if_else` wraps a coroutine function condition in, written in
    Python."""

    async def string_condition(state):
        return str(await condition(state)).lower()

    return string_condition


def native_wrapper(condition, level):
    return if_else(condition, no_op("a"), no_op("b"), name=f"c{level}").condition[0]


WRAPPERS = {"native": native_wrapper, "async def": lambda condition, level: async_def_wrapper(condition)}


def chain_function(wrap, length=LENGTH, first=innermost):
    condition = first
    for level in range(length):
        condition = wrap(condition, level)
    return condition


def suspended(function):
    """The outermost coroutine of a chain, sent to once, so that every coroutine of the chain
    waits, the innermost one on a YieldsOnce."""
    coroutine = function({})
    assert isinstance(coroutine.send(None), YieldsOnce)
    return coroutine


def suspended_chain(wrap, length=LENGTH):
    return suspended(chain_function(wrap, length))


def levels(coroutine):
    """The coroutines of a chain, outermost first: the wrappers' and the innermost one."""
    found = []
    while coroutine is not None and hasattr(coroutine, "cr_await"):
        found.append(coroutine)
        coroutine = coroutine.cr_await
    return found


def states(chain):
    """S for a coroutine that waits, R for one that runs, F for one that has finished."""
    return "".join("S" if coroutine.cr_suspended else "R" if coroutine.cr_running else "F" for coroutine in chain)


def outcome(call):
    try:
        return "returned", call()
    except StopIteration as stop:
        return "stopped", stop.value
    except BaseException as error:  # noqa: BLE001 - every ending is compared
        return type(error).__name__, str(error)


OPERATIONS = {
    "close": lambda coroutine: coroutine.close(),
    "throw ValueError": lambda coroutine: coroutine.throw(ValueError("thrown")),
    "throw GeneratorExit": lambda coroutine: coroutine.throw(GeneratorExit),
}


def ending(wrap, operation, depth, length=LENGTH):
    """What `operation` on a suspended chain, `depth` frames deep, ends with; what each coroutine
    of the chain is afterwards; what the innermost code saw; and what a send does then."""
    seen.clear()
    coroutine = suspended_chain(wrap, length)
    chain = watched[:] = levels(coroutine)
    result = outcome(lambda: at_depth(depth, lambda: operation(coroutine)))
    watched.clear()
    after = (result, states(chain), list(seen), outcome(lambda: coroutine.send(None)))
    for waiting in chain:  # one refused before it ran is closed here, at no depth
        if waiting.cr_suspended:
            waiting.close()
    return after


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS)
def test_close_and_throw_500_frames_deep_go_down_a_chain_of_900_as_the_hosts_do(operation):
    native = ending(native_wrapper, operation, 500)
    assert native == ending(WRAPPERS["async def"], operation, 500)
    result, chain, reached, send_after = native
    assert chain == "F" * (LENGTH + 1)
    assert send_after == ("RuntimeError", "cannot reuse already awaited coroutine")
    # While the innermost code runs, every coroutine above it counts as running, as it hands on.
    running = "R" * (LENGTH + 1)
    if operation is OPERATIONS["close"]:
        assert result == ("returned", None)
        assert reached == [f"awaited: GeneratorExit {running}", f"innermost: GeneratorExit {running}"]
    elif operation is OPERATIONS["throw ValueError"]:
        assert result == ("ValueError", "thrown")
        assert reached == [f"awaited: ValueError {running}", f"innermost: ValueError {running}"]
    else:
        # The host closes what a coroutine awaits and throws GeneratorExit into the outermost body only.
        assert result == ("GeneratorExit", "")
        assert reached == [f"awaited: GeneratorExit {running}", f"innermost: GeneratorExit {running}"]


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS)
def test_close_and_throw_at_the_recursion_limit_are_refused_where_the_hosts_are(operation):
    # Near the limit the bodies the close or throw resumes, one at a time, innermost first, take
    # the last levels: refused one, a coroutine ends with RecursionError without running its body,
    # as the host clears a frame it refuses to run, and each one awaiting it gets that error.
    free = free_depth()
    for depth in range(free - 12, free + 2):
        native = ending(native_wrapper, operation, depth)
        assert native == ending(WRAPPERS["async def"], operation, depth), f"{depth} frames deep of {free}"


def alternating_wrapper(condition, level):
    return native_wrapper(condition, level) if level % 2 else async_def_wrapper(condition)


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS)
def test_close_and_throw_go_down_native_and_async_def_coroutines_in_turn_as_down_async_def_ones(operation):
    # Each hands on to the other through the other's own close and throw: the host calls a
    # native coroutine's method, and a native one calls the host's C functions behind its own.
    native = ending(alternating_wrapper, operation, 0, length=100)
    assert native == ending(WRAPPERS["async def"], operation, 0, length=100)


def test_a_send_500_frames_deep_takes_a_level_per_coroutine_as_the_hosts_does():
    endings = []
    for wrap in WRAPPERS.values():
        coroutine = suspended_chain(wrap)
        chain = levels(coroutine)
        endings.append(outcome(lambda: at_depth(500, lambda: coroutine.send(None))))
        for waiting in chain:
            if waiting.cr_suspended:
                waiting.close()
    assert endings[0] == endings[1] == ("RecursionError", "maximum recursion depth exceeded")


class FailsToClose:
    """An awaited iterator whose close fails."""

    def __await__(self):
        return self

    def __next__(self):
        return self

    def send(self, value):
        return self

    def throw(self, *arguments):
        raise arguments[0]

    def close(self):
        raise KeyError("cannot close")


async def awaits_what_fails_to_close(state):
    return await FailsToClose()


def test_a_chain_whose_close_fails_when_it_is_dropped_is_reported_once_as_the_hosts_is():
    # The host's close of a coroutine that awaits another is that coroutine's close, and what it
    # fails with goes to the body of the one awaiting it: only the outermost one's finalizer
    # reports, once, the error that came up the chain.
    def reports(wrap):
        found = []
        hook, sys.unraisablehook = sys.unraisablehook, lambda unraisable: found.append(
            (type(unraisable.exc_value).__name__, str(unraisable.exc_value), unraisable.object.__qualname__))
        try:
            coroutine = chain_function(wrap, first=awaits_what_fails_to_close)({})
            assert isinstance(coroutine.send(None), FailsToClose)
            del coroutine
        finally:
            sys.unraisablehook = hook
        return found

    native = reports(native_wrapper)
    assert native == [("KeyError", "'cannot close'", "if_else.<locals>.string_condition")]
    assert reports(WRAPPERS["async def"]) == [("KeyError", "'cannot close'", "async_def_wrapper.<locals>.string_condition")]


# Run in a fresh interpreter, on a thread with a small stack or with the recursion limit raised,
# so that a crash fails the test rather than the run. `down` calls itself through if_else's plain
# condition wrapper, one native call per level, each taking C stack, until the recursion guard's
# check of the stack refuses a native call; right there, where the stack ends, the case runs. The
# call refused is another plain wrapper, of a builtin, made from the same frame as the next
# level's: the first native call of the case goes deeper than it did, and is refused too.
AT_THE_END_OF_THE_STACK = """
import json, sys, threading, weakref
sys.path.insert(0, {tests!r})
import test_coroutine_chains as chains
from vorn_pipeline.steps import if_else, no_op

case, limit, stack = {case!r}, {limit}, {stack}
reports = []
sys.unraisablehook = lambda unraisable: reports.append(
    [type(unraisable.exc_value).__name__, getattr(unraisable.object, "__qualname__", repr(unraisable.object))])
holder = []
done = {{}}

def dropped():
    alive = [weakref.ref(coroutine) for coroutine in chains.levels(holder[0])]
    holder.clear()
    done["alive"] = sum(ref() is not None for ref in alive)

def operated(operation):
    chain = chains.levels(holder[0])
    done["outcome"] = chains.outcome(lambda: chains.OPERATIONS[operation](holder[0]))
    done["states"] = chains.states(chain)

def at_the_end():
    if "reported before" not in done:
        done["reported before"] = len(reports)
        dropped() if case == "dropped" else operated(case)
    return "end"

def down(state):
    try:
        probe(state)
    except RecursionError:
        return at_the_end()
    return deeper(state)

probe = if_else(len, no_op("a"), no_op("b"), name="probe").condition[0]
deeper = if_else(down, no_op("a"), no_op("b"), name="deeper").condition[0]

def run():
    assert down({{}}) == "end"
    holder.clear()
    # Away from the end of the stack, a chain closes again.
    done["after"] = chains.outcome(another.close)

# A send goes down the chain on the C stack, as the host's does: the chains are suspended on the
# main thread, and handed to the thread whose stack ends.
holder.append(chains.suspended_chain(chains.native_wrapper))
another = chains.suspended_chain(chains.native_wrapper)
if limit:
    sys.setrecursionlimit(limit)
if stack:
    threading.stack_size(stack)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
done["reports"] = reports
print(json.dumps(done))
"""

WHERE_THE_STACK_ENDS = pytest.mark.parametrize("limit, stack", [
    pytest.param(0, 256 * 1024, id="256 KiB thread"),
    pytest.param(100_000, 512 * 1024, id="512 KiB thread, limit 100000"),
    pytest.param(100_000, 0, id="limit 100000"),
])


def run_at_the_end_of_the_stack(case, limit, stack):
    script = AT_THE_END_OF_THE_STACK.format(tests=str(Path(__file__).parent), case=case, limit=limit, stack=stack)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    done = json.loads(result.stdout)
    assert done["reported before"] == 0 and done["after"] == ["returned", None], done
    return done


@WHERE_THE_STACK_ENDS
def test_a_chain_dropped_where_the_c_stack_ends_is_freed_with_one_report(limit, stack):
    # Its close goes down in a loop; each body, innermost first, is refused for want of stack and
    # ends with RecursionError, which only the outermost coroutine's finalizer reports, as the
    # host reports a chain whose close failed; then every coroutine of the chain is gone.
    done = run_at_the_end_of_the_stack("dropped", limit, stack)
    assert done["alive"] == 0
    assert done["reports"] == [["RecursionError", "if_else.<locals>.string_condition"]]


@WHERE_THE_STACK_ENDS
@pytest.mark.parametrize("operation", OPERATIONS)
def test_close_and_throw_where_the_c_stack_ends_raise_recursion_error(operation, limit, stack):
    done = run_at_the_end_of_the_stack(operation, limit, stack)
    assert done["outcome"] == ["RecursionError", "maximum recursion depth exceeded"]
    # Every native coroutine ended, none of their bodies run; the innermost `async def` one,
    # which nothing reached, waits still until it goes.
    assert done["states"] == "F" * LENGTH + "S"
    assert done["reports"] == []


# Run in a fresh interpreter. A chain far longer than the host's own close could go down on any
# stack (a hundred bytes a coroutine) is suspended on a thread with a stack to match, as its send
# goes down it on the C stack, then closed, thrown into and dropped on a thread of 256 KiB; and a
# chain of coroutines never started, each the argument of the next, is dropped there.
LONG_CHAINS = """
import json, sys, threading, warnings
sys.path.insert(0, {tests!r})
import test_coroutine_chains as chains
from vorn_pipeline.steps import ParallelStep

length = {length}
sys.setrecursionlimit(10 * length)
done = {{}}
reports = []
sys.unraisablehook = lambda unraisable: reports.append(repr(unraisable.exc_value))
function = chains.chain_function(chains.native_wrapper, length)
chains_of = {{}}

def suspend():
    for name in [*chains.OPERATIONS, "dropped"]:
        chains_of[name] = chains.suspended(function)

def run():
    for name, operation in chains.OPERATIONS.items():
        coroutine = chains_of.pop(name)
        done[name] = chains.outcome(lambda: operation(coroutine))
        done[name + ", then sent to"] = chains.outcome(lambda: coroutine.send(None))
    chains_of.clear()
    execute = ParallelStep("p", []).execute
    never_started = {{}}
    for _ in range(100_000):
        never_started = execute(never_started, {{}})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        del never_started

for target, stack in ((suspend, 256 * 1024 * 1024), (run, 256 * 1024)):
    threading.stack_size(stack)
    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
done["reports"] = reports
print(json.dumps(done))
"""


def test_long_chains_are_closed_thrown_into_and_freed_on_a_thread_of_256_kib():
    script = LONG_CHAINS.format(tests=str(Path(__file__).parent), length=20_000)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    reused = ["RuntimeError", "cannot reuse already awaited coroutine"]
    assert json.loads(result.stdout) == {
        "close": ["returned", None], "close, then sent to": reused,
        "throw ValueError": ["ValueError", "thrown"], "throw ValueError, then sent to": reused,
        "throw GeneratorExit": ["GeneratorExit", ""], "throw GeneratorExit, then sent to": reused,
        "reports": [],
    }
