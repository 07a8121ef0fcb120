"""Mermaid diagrams of plain names: the native drawing against a Python drawing of the same text
and against the engine's own `draw_mermaid`, measured side by side in one run.

    python benchmarks/bench_diagram.py
"""

import timeit
import warnings

from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps import no_op, parallel, switch
from vorn_pipeline.steps._func import subgraph

warnings.simplefilter("ignore")

ROUTES = {f"route_{k}": [no_op(f"step_{k}_{n}") for n in range(3)] for k in range(8)}
SWITCH = switch(lambda inputs: "route_0", ROUTES, default=no_op("fallback"), name="router")


def python_switch_block(step):
    """The conditional step's diagram as a Python implementation writes it, for plain names."""
    condition = f"{step.name}_condition"
    lines = ["graph TD;", f"subgraph {step.name}", f"    {condition}"]
    for key, branch in step.branches.items():
        branch = branch if isinstance(branch, list) else [branch]
        lines += [f"    {branch[0].name}", f"    {condition} -- {key} --> {branch[0].name}"]
        for previous, current in zip(branch, branch[1:]):
            lines += [f"    {current.name}", f"    {previous.name} --> {current.name}"]
    return "\n".join(lines + ["end"])


PIPELINE = Pipeline([
    no_op("retrieve"),
    SWITCH,
    parallel([no_op("left"), [no_op("middle"), no_op("right")]], name="fan_out"),
    subgraph(Pipeline([no_op(f"inner_{n}") for n in range(6)]), {}, {}, name="nested"),
])
ENGINE_DRAWING = PIPELINE.graph.compile().get_graph()


def best(statement, namespace, number):
    return min(timeit.repeat(statement, globals=namespace, number=number, repeat=7)) / number


def main():
    assert SWITCH.get_mermaid_diagram() == python_switch_block(SWITCH)
    native = best("step.get_mermaid_diagram()", {"step": SWITCH}, 2000)
    python = best("draw(step)", {"draw": python_switch_block, "step": SWITCH}, 2000)
    print(f"conditional step diagram, native / python: {native / python:.2f}")
    pipeline = best("pipeline.get_mermaid_diagram()", {"pipeline": PIPELINE}, 50)
    engine = best("builder.compile().get_graph().draw_mermaid()", {"builder": PIPELINE.graph}, 50)
    print(f"pipeline diagram / engine's draw_mermaid of the same graph: {pipeline / engine:.2f}")


if __name__ == "__main__":
    main()
