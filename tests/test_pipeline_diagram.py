from types import SimpleNamespace
from typing import TypedDict

import pytest
from langgraph.graph import END, START, StateGraph
from langgraph.graph.state import CompiledStateGraph
from support import HoldsGraph, run

from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.pipeline.pipeline import INDENTATION
from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.steps.terminator_step import TerminatorStep


class S(TypedDict):
    x: int


class Plain(BasePipelineStep):
    async def execute(self, state, config):
        return None


class Drawing(Plain):
    def __init__(self, name, diagram):
        super().__init__(name)
        self.diagram = diagram

    def get_mermaid_diagram(self):
        return self.diagram


def compiled_graph(*node_names):
    """A compiled chain of plain nodes, for nodes that hold a nested graph."""
    graph = StateGraph(S)
    previous = START
    for name in node_names:
        graph.add_node(name, lambda state: None)
        graph.add_edge(previous, name)
        previous = name
    graph.add_edge(previous, END)
    return graph.compile()


def drawable(nodes, edges=()):
    """A drawable graph of the engine's shape: nodes by id with their data, and edges."""
    return SimpleNamespace(
        nodes={node_id: SimpleNamespace(data=data) for node_id, data in nodes},
        edges=[SimpleNamespace(source=s, target=t) for s, t in edges],
    )


def test_two_steps_give_one_line_per_node_then_one_per_edge():
    pipeline = Pipeline([Plain("A"), Plain("B")], state_type=S)
    text = pipeline.get_mermaid_diagram()
    drawn = pipeline.graph.compile().get_graph()
    assert text == "\n".join(
        ["graph TD;"]
        + list(drawn.nodes)
        + [f"{edge.source} --> {edge.target}" for edge in drawn.edges]
    )
    lines = text.split("\n")
    assert lines[:5] == ["graph TD;", "__start__", "A", "B", "__end__"]
    assert sorted(lines[5:]) == sorted(["__start__ --> A", "A --> B", "B --> __end__"])


def test_step_diagrams_follow_the_last_edge():
    pipeline = Pipeline([Plain("A"), Drawing("C", "graph TD;\nC1\nC2")], state_type=S)
    assert pipeline.get_mermaid_diagram().split("\n")[-3:] == ["C --> __end__", "C1", "C2"]


def test_each_diagram_compiles_afresh_and_keeps_the_held_graph(monkeypatch):
    pipeline = Pipeline([Plain("A")], state_type=S)
    first = pipeline.get_mermaid_diagram()
    held = pipeline._app
    assert held is not None
    compiles = []
    original = pipeline.graph.compile
    monkeypatch.setattr(pipeline.graph, "compile", lambda: compiles.append(1) or original())
    assert pipeline.get_mermaid_diagram() == first
    assert len(compiles) == 1 and pipeline._app is held
    run(pipeline.invoke({"x": 1}))
    assert len(compiles) == 1 and pipeline._app is held


def test_terminator_hides_later_steps_from_the_base_diagram_only():
    behind = Drawing("B", "graph TD;\nB-diagram")
    pipeline = Pipeline([Plain("A"), TerminatorStep("T"), behind], state_type=S)
    lines = pipeline.get_mermaid_diagram().split("\n")
    assert "B" not in lines
    assert lines[-2:] == ["T --> __end__", "B-diagram"]


def test_nested_compiled_graph_is_drawn_as_a_block():
    pipeline = Pipeline([HoldsGraph("sub", compiled_graph("inner"))], state_type=S)
    assert pipeline.get_mermaid_diagram() == "\n".join(
        [
            "graph TD;",
            "__start__",
            "subgraph sub",
            INDENTATION + "__start__",
            INDENTATION + "inner",
            INDENTATION + "__end__",
            INDENTATION + "__start__ --> inner",
            INDENTATION + "inner --> __end__",
            "end",
            "__end__",
            "__start__ --> sub",
            "sub --> __end__",
        ]
    )


class OwnDrawing(CompiledStateGraph):
    """A compiled graph of a derived class that hands out a drawing of its own, with a builder
    only when given one."""

    def __init__(self, drawing, builder=None):
        self.drawing = drawing
        if builder is not None:
            self.builder = builder

    def get_graph(self, *args, **kwargs):
        return self.drawing


def mergers(defer):
    """Two merger nodes, the outer one waiting for the inner one; deferred, they are drawn by the
    engine with edges from the nodes that ran before them as well."""
    graph = StateGraph(S)
    for name in ("x", "l", "r", "y"):
        graph.add_node(name, lambda state: None)
    for name in ("inner", "outer"):
        graph.add_node(name, lambda state: None, defer=defer)
    for source, target in [(START, "x"), (START, "y"), ("x", "l"), ("x", "r"), ("l", "inner"),
                           ("r", "inner"), ("inner", "outer"), ("y", "outer"), ("outer", END)]:
        graph.add_edge(source, target)
    return graph


def python_mermaid(graph, visited=None, max_depth=10, is_root=True):
    """The diagram of a drawable graph as Python code drawing a nested compiled graph through its
    own get_graph() gives it, its block opened with "subgraph" and the node's id."""
    visited = set() if visited is None else visited
    if max_depth <= 0:
        return ""
    lines = ["graph TD;"] if is_root else []
    for node_id, node in graph.nodes.items():
        if not isinstance(node.data, CompiledStateGraph):
            lines.append(f"{node_id}")
        elif node_id not in visited:
            visited.add(node_id)
            nested = python_mermaid(node.data.get_graph(), visited, max_depth - 1, False)
            lines += [f"subgraph {node_id}", *(INDENTATION + line for line in nested.splitlines()), "end"]
    lines += [f"{edge.source} --> {edge.target}" for edge in graph.edges]
    return "\n".join(lines)


ONE_NODE = compiled_graph("x1").get_graph()
UNDEFERRED = mergers(defer=False).compile().get_graph()


# A nested graph draws itself; only a builder holding a deferred node is drawn instead, undeferred.
@pytest.mark.parametrize(
    "nested, drawn",
    [
        (OwnDrawing(ONE_NODE), ONE_NODE),
        (OwnDrawing(ONE_NODE, builder=mergers(defer=False)), ONE_NODE),
        (OwnDrawing(ONE_NODE, builder=mergers(defer=True)), UNDEFERRED),
        (mergers(defer=True).compile(), UNDEFERRED),
    ],
    ids=["without-builder", "builder-without-deferred-node", "builder-with-deferred-node",
         "compiled-with-deferred-node"],
)
def test_a_nested_graph_is_drawn_through_get_graph_unless_its_builder_defers(nested, drawn):
    def holding(data):
        return drawable([(START, None), ("sub", data), (END, None)], [(START, "sub"), ("sub", END)])

    pipeline = Pipeline([Plain("A")], state_type=S)
    assert pipeline._generate_graph_mermaid(holding(nested)) == python_mermaid(holding(OwnDrawing(drawn)))


def test_a_nested_id_is_drawn_once_per_rendering():
    pipeline = Pipeline([Plain("A")], state_type=S)
    nested = compiled_graph("inner")
    graph = drawable([("n", nested), ("m", nested), ("n2", None)])
    visited = {"m"}
    text = pipeline._generate_graph_mermaid(graph, visited, is_root=False)
    assert text.split("\n").count("end") == 1
    assert "n2" in text.split("\n")
    assert visited == {"m", "n"}


def test_max_depth_limits_nesting():
    pipeline = Pipeline([Plain("A")], state_type=S)
    graph = drawable([("n", compiled_graph("inner"))])
    assert pipeline._generate_graph_mermaid(graph, max_depth=0) == ""
    assert pipeline._generate_graph_mermaid(graph, max_depth=-3, is_root=True) == ""
    assert pipeline._generate_graph_mermaid(graph, max_depth=1) == "graph TD;\nsubgraph n\nend"


def test_nested_blocks_inside_nested_blocks_are_indented_twice():
    middle = StateGraph(S)
    middle.add_node("deep", compiled_graph("leaf"))
    middle.add_edge(START, "deep")
    middle.add_edge("deep", END)
    pipeline = Pipeline([HoldsGraph("outer", middle.compile())], state_type=S)
    assert 2 * INDENTATION + "leaf" in pipeline.get_mermaid_diagram().split("\n")


def test_plain_nodes_and_edges_print_ids_as_given():
    pipeline = Pipeline([Plain("A")], state_type=S)
    graph = drawable([("a_b", None), (7, None), ("a b", None)], [("a_b", 7), (7, "a b")])
    assert pipeline._generate_graph_mermaid(graph) == 'graph TD;\na_b\n7\nn612062:["a b"]\na_b --> 7\n7 --> n612062:'


def test_overrides_in_a_subclass_change_the_diagram():
    class Custom(Pipeline):
        def _get_step_diagrams(self):
            return "custom"

    assert Custom([Plain("A")], state_type=S).get_mermaid_diagram().endswith("\ncustom")


def test_build_failure_reaches_the_caller():
    pipeline = Pipeline([Plain("A"), Plain("A")], state_type=S)
    with pytest.raises(RuntimeError, match=r"^Error building pipeline graph\.$"):
        pipeline.get_mermaid_diagram()
