"""Diagrams draw every step name and route key so that Mermaid parses, renders and shows them as
given: a name Mermaid would read as syntax gets an id of its own and a quoted label, and every
other name is written as it is."""

import json
import os
import pathlib
import random
import subprocess

import pytest

from vorn_pipeline.pipeline import Pipeline
from vorn_pipeline.steps import if_else, log, no_op, parallel, switch
from vorn_pipeline.steps._func import subgraph
from vorn_pipeline.steps.conditional_step import ConditionalStep
from vorn_pipeline.steps.parallel_step import ParallelStep

RENDERER = pathlib.Path(os.environ.get(
    "MERMAID_RENDER", pathlib.Path(__file__).resolve().parents[2] / "shared" / "tools" / "mermaid-render"))


def node_lines(name):
    """The node line and the two edge lines that a pipeline of one step named `name` draws."""
    lines = Pipeline([no_op(name)]).get_mermaid_diagram().split("\n")
    return [lines[2], lines[4], lines[5]]


@pytest.mark.parametrize("name, node, edge_in, edge_out", [
    # Plain names, however unusual, are written as they are.
    ("retrieve", "retrieve", "__start__ --> retrieve", "retrieve --> __end__"),
    ("a-b.c/d", "a-b.c/d", "__start__ --> a-b.c/d", "a-b.c/d --> __end__"),
    ("größe", "größe", "__start__ --> größe", "größe --> __end__"),
    ("endpoint", "endpoint", "__start__ --> endpoint", "endpoint --> __end__"),
    ('a"b', 'a"b', '__start__ --> a"b', 'a"b --> __end__'),
    ("Q&A", "Q&A", "__start__ --> Q&A", "Q&A --> __end__"),
    # Names that Mermaid reads as syntax.
    ("my step", 'n6d792073746570:["my step"]', "__start__ --> n6d792073746570:", "n6d792073746570: --> __end__"),
    ("end", 'n656e64:["end"]', "__start__ --> n656e64:", "n656e64: --> __end__"),
    ("a[1]", 'n615b315d:["a[1]"]', "__start__ --> n615b315d:", "n615b315d: --> __end__"),
    ("a--b", 'n612d2d62:["a--b"]', "__start__ --> n612d2d62:", "n612d2d62: --> __end__"),
    ("%%x", 'n252578:["%%x"]', "__start__ --> n252578:", "n252578: --> __end__"),
    ("1end", 'n31656e64:["1end"]', "__start__ --> n31656e64:", "n31656e64: --> __end__"),
    ("x.-y", 'n782e2d79:["x.-y"]', "__start__ --> n782e2d79:", "n782e2d79: --> __end__"),
    ('"q" <b>', 'n227122203c623e:["#quot;q#quot; #lt;b#gt;"]', "__start__ --> n227122203c623e:",
     "n227122203c623e: --> __end__"),
    ("a&copy2", 'n6126636f707932:["a#amp;copy2"]', "__start__ --> n6126636f707932:", "n6126636f707932: --> __end__"),
    ("😀", 'nf09f9880:["😀"]', "__start__ --> nf09f9880:", "nf09f9880: --> __end__"),
])
def test_a_step_name_gives_its_id_where_mermaid_would_read_syntax(name, node, edge_in, edge_out):
    assert node_lines(name) == [node, edge_in, edge_out]


def test_different_names_get_different_ids_and_never_a_plain_one():
    # An encoded id ends in ":", which no plain name holds.
    names = ["a b", "n612062", "a  b", "a\tb", "end", "nend", "n656e64"]
    ids = [node_lines(name)[0].split("[")[0] for name in names]
    assert len(set(ids)) == len(ids)
    assert ids[1] == "n612062" and ids[5] == "nend"


@pytest.mark.parametrize("key, label", [
    ("k", "k"),
    ("two words", "two words"),
    ("a--b", '"a--b"'),
    ('say "hi"', '"say #quot;hi#quot;"'),
    ("<b>", '"#lt;b#gt;"'),
    ("#quot;", '"#35;quot;"'),
    (" padded", '" padded"'),
    (7, "7"),
])
def test_a_route_key_is_quoted_where_it_would_not_stand_between_the_dashes(key, label):
    step = ConditionalStep("c", {key: no_op("t"), "__default__": no_op("u")}, lambda inputs: key)
    assert f"    c_condition -- {label} --> t" in step.get_mermaid_diagram().split("\n")


@pytest.mark.parametrize("make, opening", [
    (lambda: if_else(lambda i: True, no_op("x"), no_op("y"), name="x"), 'subgraph c78:["x"]'),
    (lambda: ParallelStep("m", [no_op("m"), no_op("n")]), 'subgraph c6d:["m"]'),
    (lambda: subgraph(Pipeline([no_op("b"), no_op("sub")]), {}, {}, name="sub"), 'subgraph c737562:["sub"]'),
    (lambda: if_else(lambda i: True, no_op("a b"), no_op("y"), name="a b"), 'subgraph c612062:["a b"]'),
    (lambda: if_else(lambda i: True, no_op("x"), no_op("y"), name="z"), "subgraph z"),
])
def test_a_block_that_holds_a_node_of_its_own_name_takes_an_id_of_its_own(make, opening):
    lines = make().get_mermaid_diagram().split("\n")
    assert opening in lines


def test_a_nested_compiled_graph_holding_a_node_of_its_own_name_opens_its_own_block():
    from support import HoldsGraph
    from langgraph.graph import END, START, StateGraph
    from typing import TypedDict

    class S(TypedDict):
        value: int

    inner = StateGraph(S)
    inner.add_node("outer", lambda state: None)
    inner.add_edge(START, "outer")
    inner.add_edge("outer", END)
    lines = Pipeline([HoldsGraph("outer", inner.compile())], state_type=S).get_mermaid_diagram().split("\n")
    assert 'subgraph c6f75746572:["outer"]' in lines and "    outer" in lines


# --- the real Mermaid ------------------------------------------------------------------------------

AWKWARD = ["my step", "end", "a[1]", "a--b", 'say "hi"', "<b>x</b>", "x & y", "a;b", "subgraph", "%%c",
           "#quot;", "o--o", "v.-w", "click", "1 end", "`tick`", "größe", "日本", "😀", "a,b", "x-->y"]
NASTY = list("ab xo-.>#&;\"`<*_[](){}%=é日😀\\/!?'") + ["--", "end", "style", "v", "%%", "&lt", "#35;"]


def random_names(count, seed):
    """`count` different names drawn from characters and words that Mermaid reads as syntax; none
    holds ":" or "|", which the engine refuses in node names."""
    rng = random.Random(seed)
    names = set()
    while len(names) < count:
        name = "".join(rng.choice(NASTY) for _ in range(rng.randint(1, 4)))
        if name.strip() == name and name not in ("__start__", "__end__"):
            names.add(name)
    return sorted(names)


def awkward_diagrams():
    """Pipelines and steps of every kind, named with names Mermaid reads as syntax, each with the
    names and route keys it must show."""
    random.seed(7)
    names = iter(AWKWARD * 4)
    take = lambda: next(names)
    keys = {"a--b": no_op(take()), 'q "x"': [no_op(take()), no_op(take())], "<i>": no_op(take())}
    diagrams = {
        "builders' own names": Pipeline([if_else(lambda i: True, log("a"), log("b"))]),
        "switch": Pipeline([switch(lambda i: "k", keys, default=no_op(take()), name=take())]),
        "squashed parallel": Pipeline([parallel([no_op(take()), [no_op(take()), no_op(take())]], name=take())]),
        "expanded parallel": Pipeline([parallel([no_op(take()), no_op(take())], squash=False, name=take())]),
        "subgraph": Pipeline([no_op(take()), subgraph(Pipeline([no_op(take()), no_op(take())]), {}, {}, name=take())]),
        "step named like its branch": Pipeline([if_else(lambda i: True, no_op("x"), no_op("y"), name="x")]),
        "subgraph named like its step": Pipeline([subgraph(Pipeline([no_op("s"), no_op("t")]), {}, {}, name="s")]),
        "one step alone": if_else(lambda i: True, no_op("end"), no_op("a b"), name="c d"),
    }
    diagrams.update({f"step {name!r}": Pipeline([no_op("first"), no_op(name)]) for name in AWKWARD})
    for seed in range(4):
        chain = random_names(40, seed)
        diagrams[f"random names {seed}"] = Pipeline([ParallelStep(chain[0], [[no_op(n) for n in chain[1:20]]]),
                                                     *[no_op(n) for n in chain[20:]]])
    return diagrams


def shown_names(thing):
    """The step names and route keys that the drawing of `thing` must show, in their text form."""
    names, keys = set(), set()

    def walk(step):
        if getattr(step, "squash", True):  # an expanded parallel step draws its merger only
            names.add(str(step.name))
        branches = getattr(step, "branches", None)
        children = branches.values() if isinstance(branches, dict) else branches or []
        for key in (branches if isinstance(branches, dict) else []):
            keys.add(str(key))
        if getattr(step, "subgraph", None) is not None:
            children = step.subgraph.steps
        for child in children:
            for inner in child if isinstance(child, list) else [child]:
                walk(inner)

    for step in getattr(thing, "steps", None) or [thing]:
        walk(step)
    return names, keys


@pytest.mark.skipif(not RENDERER.exists(), reason=f"the Mermaid renderer is not at {RENDERER}")
def test_every_diagram_renders_in_mermaid_with_its_names_as_given(tmp_path):
    diagrams = awkward_diagrams()
    items = [{"name": name, "text": thing.get_mermaid_diagram()} for name, thing in diagrams.items()]
    (tmp_path / "items.json").write_text(json.dumps(items))
    # The browser runs without the sanitizers' runtimes that an instrumented test run preloads.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC") and "SAN_OPTIONS" not in k}
    done = subprocess.run([str(RENDERER), "--json", str(tmp_path / "items.json")],
                          capture_output=True, text=True, timeout=600, env=env)
    results = {r["name"]: r for r in map(json.loads, done.stdout.splitlines())}
    assert results.keys() == diagrams.keys(), done.stderr
    for name, thing in diagrams.items():
        result = results[name]
        assert (result["parse"], result["render"]) == ("ok", "ok"), (name, result)
        names, keys = shown_names(thing)
        assert names <= set(result["nodes"]) | set(result["clusters"]), (name, result)
        assert keys <= set(result["edge_labels"]), (name, result)
