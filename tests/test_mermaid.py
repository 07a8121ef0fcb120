import pytest

from vorn_pipeline.steps.pipeline_step import BasePipelineStep
from vorn_pipeline.utils.mermaid import MERMAID_HEADER, combine_mermaid_diagrams, extract_step_diagrams


class Drawn:
    def __init__(self, diagram):
        self.diagram = diagram

    def get_mermaid_diagram(self):
        return self.diagram


def test_header_constant():
    assert MERMAID_HEADER == "graph TD;"


@pytest.mark.parametrize(
    "diagrams, items",
    [
        ([], []),
        (["", None], []),
        (["graph TD;\nA --> B\nB --> C"], ["A --> B", "B --> C"]),
        (["graph TD;"], []),
        (["graph TD;\n"], [""]),
        (["graph TD; extra\nX"], ["X"]),
        ([" graph TD;\nX"], [" graph TD;\nX"]),
        (["\ngraph TD;\nX\n"], ["\ngraph TD;\nX\n"]),
        (["graph TD;\r\nA\r\nB"], ["A\r", "B"]),
        (["graph TD;\nX", "", "Y\nZ"], ["X", "Y\nZ"]),
    ],
)
def test_extract_step_diagrams(diagrams, items):
    assert extract_step_diagrams([Drawn(d) for d in diagrams]) == items


def test_extract_accepts_any_iterable_and_keywords():
    assert extract_step_diagrams(steps=(Drawn("graph TD;\nA") for _ in range(2))) == ["A", "A"]


def test_extract_failures_reach_the_caller():
    with pytest.raises(AttributeError):
        extract_step_diagrams([object()])
    with pytest.raises(AttributeError):
        extract_step_diagrams([Drawn(42)])


@pytest.mark.parametrize(
    "base, steps, combined",
    [
        ("graph TD;\nA", "", "graph TD;\nA"),
        ("graph TD;\nA", None, "graph TD;\nA"),
        ("X", "Y", "X\nY"),
        ("", "Y", "\nY"),
    ],
)
def test_combine_mermaid_diagrams(base, steps, combined):
    assert combine_mermaid_diagrams(base, steps) == combined


def test_combine_returns_the_base_itself_without_step_diagrams():
    base = "graph TD;\nA"
    assert combine_mermaid_diagrams(base_diagram=base, step_diagrams="") is base


def test_worked_example():
    steps = [Drawn("graph TD;\nX\nY"), Drawn("")]
    joined = "\n".join(extract_step_diagrams(steps))
    assert combine_mermaid_diagrams("graph TD;\nA", joined) == "graph TD;\nA\nX\nY"


def test_annotations_name_the_step_base():
    assert extract_step_diagrams.__annotations__ == {"steps": list[BasePipelineStep], "return": list[str]}
    assert combine_mermaid_diagrams.__annotations__ == {
        "base_diagram": str,
        "step_diagrams": str,
        "return": str,
    }
