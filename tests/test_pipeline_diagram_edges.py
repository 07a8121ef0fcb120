"""The pipeline's base diagram draws the edges its graph was built with, deferred mergers included."""

import itertools
import operator
import random
from typing import Annotated, TypedDict

import pytest
from langgraph.graph import END, START

from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.pipeline.pipeline import INDENTATION
from vorn_pipeline.steps import guard, if_else, log, no_op, parallel, switch, terminate
from vorn_pipeline.steps.pipeline_step import BasePipelineStep

from support import HoldsGraph, run


class Trail(TypedDict):
    trail: Annotated[list, operator.add]


class Visit(BasePipelineStep):
    async def execute(self, state, config):
        return {"trail": [self.name]}


def fan(branches, name):
    return parallel(branches, squash=False, name=name)


def edges_of(lines, indentation=""):
    """The edges "source --> target" among `lines` drawn at exactly `indentation`, sorted, each
    as often as it is drawn."""
    edges = []
    for line in lines:
        body = line[len(indentation):]
        if line.startswith(indentation) and not body.startswith(" ") and " --> " in body:
            source, target = body.split(" --> ")
            edges.append((source, target))
    return sorted(edges)


def drawn_edges(pipeline):
    """The edges of the base part of the pipeline's diagram, outside any nested block."""
    base = pipeline._get_base_diagram()
    assert pipeline.get_mermaid_diagram().startswith(base)
    return edges_of(base.split("\n"))


def reachable(edges):
    """The edges that a run from START can take."""
    reached, taken = {START}, set()
    while new := {(source, target) for source, target in edges if source in reached} - taken:
        taken |= new
        reached |= {target for _, target in new}
    return taken


def built_edges(builder):
    """The edges the graph was built with, as the engine's drawing shows a graph without
    deferral: the edges and branch targets a run can reach (the steps after a terminator join
    the graph unreached), except that a node's edge to END is drawn only when the node has no
    other exit, and every target without an exit gets one."""
    plain = set(builder.edges)
    routed = {(source, target)
              for source, branches in builder.branches.items()
              for branch in branches.values()
              for target in branch.ends.values()}
    taken = reachable(plain | routed)
    exits = {source for source, target in taken if target != END}
    kept = {(source, target) for source, target in taken
            if target != END or source not in exits or (source, target) in routed}
    ends = {(target, END) for _, target in taken if target != END and target not in exits}
    return kept | ends


def test_guard_with_a_fan_drawn_as_built_and_run_with_the_merger_deferred():
    pipeline = Pipeline(
        [guard(lambda data: True,
               [Visit("first"), fan([Visit("left"), Visit("right")], "fan"), Visit("after")],
               failure_branch=[Visit("failed"), Visit("failed2")], name="g"),
         Visit("tail")],
        state_type=Trail)
    builder = pipeline.graph
    specs = dict(builder.nodes)
    assert drawn_edges(pipeline) == sorted({
        (START, "g"), ("g", "first"), ("g", "failed"), ("first", "left"), ("first", "right"),
        ("left", "fan_merger"), ("right", "fan_merger"), ("fan_merger", "after"),
        ("after", "tail"), ("tail", END),
        ("failed", "failed2"), ("failed2", "g_terminator"), ("g_terminator", END),
    })
    assert pipeline.graph is builder and builder.nodes.keys() == specs.keys()
    assert all(builder.nodes[name] is spec for name, spec in specs.items())
    assert builder.nodes["fan_merger"].defer is True
    trail = run(pipeline.invoke({"trail": []}))["trail"]
    assert sorted(trail) == ["after", "first", "left", "right", "tail"]


NESTED_FANS = [
    Visit("first"),
    fan([[Visit("x"), fan([Visit("l"), Visit("r")], "inner")], [Visit("y"), Visit("y2")]], "outer"),
    Visit("after"),
]
NESTED_FAN_EDGES = {
    (START, "first"), ("first", "x"), ("first", "y"), ("x", "l"), ("x", "r"),
    ("l", "inner_merger"), ("r", "inner_merger"), ("inner_merger", "outer_merger"),
    ("y", "y2"), ("y2", "outer_merger"), ("outer_merger", "after"), ("after", END),
}


def test_nested_fans_are_drawn_as_built():
    assert drawn_edges(Pipeline(NESTED_FANS, state_type=Trail)) == sorted(NESTED_FAN_EDGES)


def test_a_nested_graph_with_deferred_mergers_is_drawn_as_built_inside_its_block():
    nested = Pipeline(NESTED_FANS, state_type=Trail).graph.compile()
    host = Pipeline([Visit("h"), HoldsGraph("sub", nested)], state_type=Trail)
    lines = host.get_mermaid_diagram().split("\n")
    block = lines[lines.index("subgraph sub") + 1:lines.index("end")]
    assert edges_of(block, INDENTATION) == sorted(NESTED_FAN_EDGES)
    assert edges_of(lines) == sorted({(START, "h"), ("h", "sub"), ("sub", END)})


# --- random shapes ---------------------------------------------------------------------------

class Shapes:
    """Random steps of every kind that draws nodes and edges, each name used once; an expanded
    parallel step never opens a branch, which the build refuses."""

    LEAVES = ("log", "no_op", "terminate")
    NESTING = ("expanded", "squashed", "guard", "if_else", "switch")

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.names = (f"s{number}" for number in itertools.count())

    def steps(self, depth, *, opens_branch=False):
        return [self.step(self.kind(depth, expanded=not (opens_branch and index == 0)), depth)
                for index in range(self.rng.randint(1, 3))]

    def kind(self, depth, *, expanded):
        kinds = self.LEAVES + (self.NESTING if depth > 0 else ())
        return self.rng.choice([kind for kind in kinds if expanded or kind != "expanded"])

    def branch(self, depth):
        steps = self.steps(depth, opens_branch=True)
        return steps[0] if len(steps) == 1 and self.rng.random() < 0.5 else steps

    def step(self, kind, depth):
        name = next(self.names)
        if kind == "log":
            return log(name, name=name)
        if kind == "no_op":
            return no_op(name)
        if kind == "terminate":
            return terminate(name)
        inner = depth - 1
        if kind in ("expanded", "squashed"):
            branches = [self.branch(inner) for _ in range(self.rng.randint(1, 3))]
            return parallel(branches, squash=kind == "squashed", name=name)
        branch = self.branch
        if kind == "guard":
            failure = branch(inner) if self.rng.random() < 0.7 else None
            return guard(lambda data: True, branch(inner), failure_branch=failure, name=name)
        if kind == "if_else":
            return if_else(lambda data: "true", branch(inner), branch(inner), name=name)
        routes = {f"k{index}": branch(inner) for index in range(self.rng.randint(1, 3))}
        default = branch(inner) if self.rng.random() < 0.5 else None
        return switch(lambda data: "k0", routes, default=default, name=name)


@pytest.mark.filterwarnings("ignore:No default branch")
@pytest.mark.parametrize("seed", range(150))
def test_random_shapes_are_drawn_with_the_edges_they_were_built_with(seed):
    pipeline = Pipeline(Shapes(seed).steps(3), state_type=Trail)
    assert drawn_edges(pipeline) == sorted(built_edges(pipeline.graph))
