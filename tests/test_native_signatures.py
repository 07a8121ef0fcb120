"""Native signatures of every form, functions made at run time and calling-then-awaiting, each
compared with its Python twin. The native side is the runtime test module built beside the
extension (tests/native/runtime_probe.cpp)."""

import asyncio
import gc
import inspect
import sys
import tracemalloc
import weakref

import pytest

probe = pytest.importorskip("vorn_runtime_probe", reason="the runtime test module is built with CMake only")


# --- Python twins of the native functions ----------------------------------------------------


def nine(a, b, c, d, e, f, g, h, i=9):
    return dict(locals())


def fourteen(p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12=12, p13=13):
    return dict(locals())


def keyword_only(a, b=2, *, c: int, d=4):
    return dict(locals())


def var_keyword(name: str, condition, failure=None, **kwargs: object) -> None:
    return dict(locals())


def all_kinds(a, *, key, **rest):
    return dict(locals())


async def all_kinds_later(a, *, key, **rest):
    return dict(locals())


async def fourteen_later(p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12=12, p13=13):
    return dict(locals())


TWINS = [nine, fourteen, keyword_only, var_keyword, all_kinds, all_kinds_later, fourteen_later]


def native(twin):
    return getattr(probe, twin.__name__)


def outcome(function, args, kwargs):
    """What a call gives: its bound arguments (awaited for a coroutine), or its error's type and text."""
    try:
        result = function(*args, **kwargs)
        return "returned", asyncio.run(result) if asyncio.iscoroutine(result) else result
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("twin", TWINS, ids=lambda twin: twin.__name__)
def test_signature_and_code_read_as_the_python_twin(twin):
    function = native(twin)
    assert inspect.signature(function) == inspect.signature(twin)
    assert str(inspect.signature(function)) == str(inspect.signature(twin))
    assert function.__defaults__ == twin.__defaults__
    assert function.__kwdefaults__ == twin.__kwdefaults__
    assert inspect.iscoroutinefunction(function) == inspect.iscoroutinefunction(twin)
    for attribute in ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_varnames"):
        assert getattr(function.__code__, attribute) == getattr(twin.__code__, attribute), attribute
    flags = inspect.CO_VARKEYWORDS | inspect.CO_COROUTINE
    assert function.__code__.co_flags & flags == twin.__code__.co_flags & flags


CALLS = {
    nine: [
        ((1, 2, 3, 4, 5, 6, 7, 8), {}),
        ((1, 2, 3, 4, 5, 6, 7, 8, 0), {}),
        ((1, 2, 3, 4, 5, 6, 7, 8, 9, 10), {}),
        ((), {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7, "h": 8}),
        ((1, 2, 3, 4, 5, 6, 7), {"i": 0}),
        ((1, 2, 3, 4, 5, 6, 7, 8), {"a": 1}),
        ((1, 2, 3, 4, 5, 6, 7, 8), {"j": 1}),
        ((1,), {}),
        ((), {}),
    ],
    fourteen: [
        (tuple(range(12)), {}),
        (tuple(range(14)), {}),
        (tuple(range(15)), {}),
        (tuple(range(11)), {"p13": "x", "p11": "y"}),
        (tuple(range(9)), {}),
        (tuple(range(12)), {"p0": 0}),
    ],
    keyword_only: [
        ((1,), {"c": 3}),
        ((1, 2), {"c": 3, "d": 5}),
        ((), {"a": 1, "c": 3}),
        ((1,), {}),
        ((), {}),
        ((1, 2, 3), {}),
        ((1, 2, 3), {"c": 3}),
        ((1, 2, 3), {"c": 3, "d": 4}),
        ((1,), {"c": 3, "e": 5}),
        ((1,), {"a": 1, "c": 3}),
    ],
    var_keyword: [
        (("n", "c"), {}),
        (("n", "c", "f"), {"input_state_map": {}, "output_state": "o"}),
        (("n",), {"condition": None, "extra": 1}),
        (("n", "c", "f", "g"), {}),
        (("n",), {}),
        (("n", "c"), {"name": "again"}),
        (("n", "c"), {"kwargs": 1}),
    ],
    all_kinds: [
        ((1,), {"key": 2}),
        ((1,), {"key": 2, "rest": 3, "more": 4}),
        ((), {"a": 1, "key": 2}),
        ((1,), {}),
        ((1, 2), {}),
        ((1, 2), {"key": 2}),
        ((1,), {"a": 1, "key": 2}),
    ],
    all_kinds_later: [
        ((1,), {"key": 2, "extra": 3}),
        ((1,), {}),
        ((1, 2), {"key": 3}),
    ],
    fourteen_later: [
        (tuple(range(12)), {}),
        (tuple(range(10)), {"p11": 1, "p10": 2, "p13": 3}),
        (tuple(range(11)), {}),
    ],
}


@pytest.mark.parametrize(
    "twin, args, kwargs",
    [(twin, args, kwargs) for twin, calls in CALLS.items() for args, kwargs in calls],
    ids=lambda value: value.__name__ if callable(value) else None,
)
def test_calls_bind_and_fail_as_the_python_twin(twin, args, kwargs):
    assert outcome(native(twin), args, kwargs) == outcome(twin, args, kwargs)


def test_keywords_dict_is_new_for_every_call_and_holds_only_the_unmatched_keywords():
    given = {"key": 1, "other": 2}
    first = probe.all_kinds(0, **given)
    second = probe.all_kinds(0, **given)
    assert first["rest"] == {"other": 2}
    assert first["rest"] is not second["rest"]
    assert given == {"key": 1, "other": 2}
    assert probe.all_kinds(0, key=1)["rest"] == {}


def test_bodies_read_every_kind_of_parameter_by_name():
    assert probe.describe(1, key=2, z=3) == (1, 2, {"z": 3})


def test_kwdefaults_are_a_copy_that_leaves_binding_unchanged():
    probe.keyword_only.__kwdefaults__["d"] = "changed"
    assert probe.keyword_only(1, c=3)["d"] == 4


@pytest.mark.parametrize("function", [probe.all_kinds, probe.all_kinds_later, probe.fourteen_later])
def test_calls_keep_the_reference_counts_of_arguments_and_keywords(function):
    value, key, extra = object(), object(), object()
    before = [sys.getrefcount(item) for item in (value, key, extra)]
    for _ in range(100):
        if function is probe.fourteen_later:
            asyncio.run(function(*[value] * 11, p11=key, p13=extra))
        else:
            result = function(value, key=key, extra=extra)
            if asyncio.iscoroutine(result):
                result = asyncio.run(result)
            del result
    assert [sys.getrefcount(item) for item in (value, key, extra)] == before


# --- functions made at run time --------------------------------------------------------------


def make_adder(x):
    return lambda y: x + y


def test_made_function_is_a_function_as_inspect_sees_one():
    made, twin = probe.make_adder(10), make_adder(10)
    assert made(5) == twin(5) == 15
    assert made.__name__ == twin.__name__ == "<lambda>"
    assert made.__qualname__ == twin.__qualname__ == "make_adder.<locals>.<lambda>"
    assert made.__module__ == "vorn_runtime_probe"
    assert inspect.signature(made) == inspect.signature(twin)
    assert not inspect.iscoroutinefunction(made)
    assert made.__globals__ is probe.make_adder.__globals__


def test_every_call_makes_a_new_function_holding_its_own_captured_object():
    first, second = probe.make_adder(1), probe.make_adder(100)
    assert first is not second
    assert (first(1), second(1)) == (2, 101)
    first.marker = "first"
    assert not hasattr(second, "marker")


class Holder:
    def __add__(self, other):
        return other


def test_captured_object_is_released_with_the_last_reference_to_the_function():
    held = Holder()
    alive = weakref.ref(held)
    made = probe.make_adder(held)
    del held
    assert alive() is not None and made(7) == 7
    del made
    assert alive() is None


def test_function_in_a_cycle_with_its_captured_object_is_collected():
    held = Holder()
    held.function = probe.make_adder(held)
    alive = weakref.ref(held)
    del held
    gc.collect()
    assert alive() is None


def test_making_functions_many_times_allocates_nothing_that_stays():
    def make_many():
        for _ in range(2000):
            probe.make_adder(1)(1)

    make_many()
    tracemalloc.start()
    try:
        make_many()
        first, _ = tracemalloc.get_traced_memory()
        for _ in range(5):
            make_many()
        last, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert last - first < 10_000


# --- calling and awaiting when the result is a coroutine -------------------------------------


async def call_and_await(function, argument):
    result = function(argument)
    if asyncio.iscoroutine(result):
        result = await result
    return result


async def double_later(value):
    await asyncio.sleep(0)
    return value * 2


async def fail_later(value):
    await asyncio.sleep(0)
    raise ValueError(f"no {value}")


def plain_generator(value):
    yield value


def native_later(value):
    return probe.all_kinds_later(value, key=value)


CALLABLES = {
    "plain function": lambda value: value + 1,
    "coroutine function": double_later,
    "native coroutine function": native_later,
    "failing coroutine": fail_later,
    "failing function": lambda value: 1 / 0,
    "generator (a coroutine to asyncio.iscoroutine)": plain_generator,
}


def awaited_outcome(caller, function):
    async def main():
        try:
            return "returned", await caller(function, 3)
        except Exception as error:
            return type(error), str(error)

    return asyncio.run(main())


@pytest.mark.parametrize("function", CALLABLES.values(), ids=CALLABLES.keys())
def test_call_and_await_does_what_the_python_twin_does(function):
    assert awaited_outcome(probe.call_and_await, function) == awaited_outcome(call_and_await, function)


def test_call_and_await_hands_back_an_awaitable_that_is_not_a_coroutine_unawaited():
    async def main():
        future = asyncio.get_running_loop().create_future()
        returned = await probe.call_and_await(lambda value: future, None)
        future.cancel()
        return returned is future

    assert asyncio.run(main())


def test_call_and_await_keeps_the_reference_counts_of_results():
    result = object()

    async def later(value):
        return result

    before = sys.getrefcount(result)
    for function in [lambda value: result, later] * 50:
        asyncio.run(probe.call_and_await(function, None))
    assert sys.getrefcount(result) == before
