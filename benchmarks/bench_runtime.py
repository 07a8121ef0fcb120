"""Cost of the native runtime next to the same code written in Python, measured side by side.

Prints, for each operation, the best time per call of the native form and of the Python form
and their ratio native/python (below 1: the native form is faster). Each measurement is
repeated several times, alternating the two forms, and the best of each is kept.

    PYTHONPATH=<build dir> python benchmarks/bench_runtime.py [--number N] [--repeat R]
"""

import argparse
import timeit
from abc import ABC, abstractmethod

from vorn_pipeline.steps.terminator_step import TerminatorStep


class PythonBase(ABC):
    """The Python equivalent of the native step base, for the methods measured here."""

    def __init__(self, name, cache_store=None, cache_key_func=None):
        self.name = name

    @abstractmethod
    async def execute(self, state, config):
        raise NotImplementedError

    def get_mermaid_diagram(self):
        return ""


class PythonTerminator(PythonBase):
    async def execute(self, state, config):
        return None


def await_loop(step, state, config, number):
    """An `async def` loop awaiting the step's execute `number` times."""

    async def loop():
        execute = step.execute
        for _ in range(number):
            await execute(state, config)

    return loop


def run_to_end(coroutine):
    # Nothing in the loop suspends, so one send runs it to the end.
    try:
        coroutine.send(None)
    except StopIteration:
        return
    raise RuntimeError("the awaited coroutine suspended")


def time_await(step, number):
    loop = await_loop(step, {"user_query": "q"}, {"configurable": {}}, number)
    return timeit.timeit(lambda: run_to_end(loop()), number=1) / number


def time_method_call(step, number):
    return timeit.timeit("method()", globals={"method": step.get_mermaid_diagram},
                         number=number) / number


def time_attribute_call(step, number):
    return timeit.timeit("step.get_mermaid_diagram()", globals={"step": step},
                         number=number) / number


def time_await_created(step, number):
    """Await through a fresh bound-method lookup on every iteration, as a graph node is called."""
    state, config = {"user_query": "q"}, {"configurable": {}}

    async def loop():
        for _ in range(number):
            await step.execute(state, config)

    return timeit.timeit(lambda: run_to_end(loop()), number=1) / number


BENCHMARKS = [
    ("await execute(state, config)", time_await),
    ("await step.execute(state, config)", time_await_created),
    ("step.get_mermaid_diagram()", time_attribute_call),
    ("bound get_mermaid_diagram()", time_method_call),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=200_000, help="calls per measurement")
    parser.add_argument("--repeat", type=int, default=7, help="measurements per form")
    options = parser.parse_args()

    native, python = TerminatorStep("end"), PythonTerminator("end")
    print(f"{'operation':<36} {'native ns':>10} {'python ns':>10} {'native/python':>14}")
    for label, measure in BENCHMARKS:
        best = {"native": float("inf"), "python": float("inf")}
        for _ in range(options.repeat):
            best["native"] = min(best["native"], measure(native, options.number))
            best["python"] = min(best["python"], measure(python, options.number))
        ratio = best["native"] / best["python"]
        print(f"{label:<36} {best['native'] * 1e9:>10.1f} {best['python'] * 1e9:>10.1f} "
              f"{ratio:>14.2f}")


if __name__ == "__main__":
    main()
