"""How the package's modules load: completion order, package modules, documentation, failures.

Every case runs in a fresh interpreter, since what a first import loads is only visible once.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# A meta-path finder put in front of every other one: it asks the finders behind it to find
# each module of the library and wraps the loader they name, so that a module is recorded
# at the moment its body has run to the end. It works for whatever loader a module has (the
# extension file's for the root package, the library's own finder for the rest), and moves
# itself back to the front whenever a loaded module has put a finder ahead of it.
RECORDER = '''
import sys

completed = []


class _RecordingLoader:
    def __init__(self, loader):
        self.loader = loader

    def create_module(self, spec):
        return self.loader.create_module(spec)

    def exec_module(self, module):
        self.loader.exec_module(module)
        completed.append(module.__name__)
        if sys.meta_path[0] is not _recorder:
            sys.meta_path.remove(_recorder)
            sys.meta_path.insert(0, _recorder)


class _RecordingFinder:
    def find_spec(self, fullname, path=None, target=None):
        if fullname != "vorn_pipeline" and not fullname.startswith("vorn_pipeline."):
            return None
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(fullname, path, target)
            if spec is not None:
                spec.loader = _RecordingLoader(spec.loader)
                return spec
        return None


_recorder = _RecordingFinder()
sys.meta_path.insert(0, _recorder)
'''

HARNESS = '''
import json, sys
{recorder}
report = {{}}
error = None
try:
{body}
except Exception as caught:
    error = [type(caught).__name__, str(caught)]
print(json.dumps({{
    "report": report,
    "error": error,
    "completed": {completed},
    "loaded": sorted(name for name in sys.modules
                     if name == "vorn_pipeline" or name.startswith("vorn_pipeline.")),
}}))
'''


def run_fresh(body, record=False):
    """Runs `body` in a new interpreter and returns what it reported.

    `body` may fill the dict `report`; the result also holds the error it raised (type name
    and text, or None), the modules completed in order (when `record` is set) and the
    library modules present in sys.modules at the end.
    """
    code = HARNESS.format(
        recorder=RECORDER if record else "",
        body=textwrap.indent(textwrap.dedent(body).strip() or "pass", "    "),
        completed="completed" if record else "None",
    )
    process = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy(),
        timeout=120,
    )
    assert process.returncode == 0, process.stderr
    return json.loads(process.stdout.strip().splitlines()[-1])


STEPS_ORDER = [
    "vorn_pipeline.steps.pipeline_step",
    "vorn_pipeline.utils",
    "vorn_pipeline.utils.has_inputs_mixin",
    "vorn_pipeline.steps.component_step",
    "vorn_pipeline.steps.terminator_step",
    "vorn_pipeline.utils.mermaid",
    "vorn_pipeline.steps.conditional_step",
    "vorn_pipeline.steps.guard_step",
    "vorn_pipeline.steps.log_step",
    "vorn_pipeline.steps.map_reduce_step",
    "vorn_pipeline.steps.no_op_step",
    "vorn_pipeline.steps.parallel_step",
    "vorn_pipeline.steps.state_operator_step",
    "vorn_pipeline.steps.subgraph_step",
    "vorn_pipeline.steps._func",
    "vorn_pipeline.steps",
]

PIPELINE_FIRST_ORDER = [
    "vorn_pipeline",
    "vorn_pipeline.pipeline.states",
    *STEPS_ORDER,
    "vorn_pipeline.pipeline.pipeline",
    "vorn_pipeline.pipeline",
]


# --- completion order -------------------------------------------------------------------------


@pytest.mark.parametrize("first", [
    "vorn_pipeline.steps",
    "vorn_pipeline.steps.pipeline_step",
    "vorn_pipeline.steps.terminator_step",
    "vorn_pipeline.steps.no_op_step",
    "vorn_pipeline.steps._func",
])
def test_steps_package_loads_in_one_order_whichever_module_comes_first(first):
    result = run_fresh(f"import {first}", record=True)
    assert result["error"] is None
    assert result["completed"] == ["vorn_pipeline", *STEPS_ORDER]
    # Nothing was left begun and not completed, and nothing of the pipeline package loaded.
    assert result["loaded"] == sorted(result["completed"])


@pytest.mark.parametrize("first", [
    "vorn_pipeline.pipeline",
    "vorn_pipeline.pipeline.pipeline",
    "vorn_pipeline.pipeline.states",
])
def test_pipeline_package_first_loads_the_steps_package_inside_the_pipeline_module(first):
    result = run_fresh(f"import {first}", record=True)
    assert result["error"] is None
    assert result["completed"] == PIPELINE_FIRST_ORDER
    assert result["loaded"] == sorted(PIPELINE_FIRST_ORDER)


def test_root_package_alone_loads_nothing_and_exports_nothing():
    result = run_fresh("""
        import vorn_pipeline
        report["names"] = [name for name in vars(vorn_pipeline) if not name.startswith("__")]
        report["has_pipeline"] = hasattr(vorn_pipeline, "Pipeline")
    """, record=True)
    assert result["completed"] == ["vorn_pipeline"]
    assert result["loaded"] == ["vorn_pipeline"]
    assert result["report"] == {"names": [], "has_pipeline": False}


@pytest.mark.parametrize("first, completed", [
    ("vorn_pipeline.utils", ["vorn_pipeline", "vorn_pipeline.utils"]),
    ("vorn_pipeline.utils.has_inputs_mixin",
     ["vorn_pipeline", "vorn_pipeline.utils", "vorn_pipeline.utils.has_inputs_mixin"]),
])
def test_utils_modules_first_load_no_step_module(first, completed):
    result = run_fresh(f"import {first}", record=True)
    assert result["error"] is None
    assert result["completed"] == completed
    assert result["loaded"] == completed


# --- the Mermaid module imported before the steps package ---------------------------------------

DESCRIBE_MERMAID = """
    import inspect, typing
    mermaid = sys.modules["vorn_pipeline.utils.mermaid"]
    base = sys.modules["vorn_pipeline.steps.pipeline_step"].BasePipelineStep
    terminator = sys.modules["vorn_pipeline.steps.terminator_step"].TerminatorStep

    class Drawn(base):
        async def execute(self, state, config):
            return None

        def get_mermaid_diagram(self):
            return "graph TD;\\nX\\nY"

    described = {"MERMAID_HEADER": mermaid.MERMAID_HEADER}
    for name in ("extract_step_diagrams", "combine_mermaid_diagrams"):
        function = getattr(mermaid, name)
        described[name] = {
            "module": function.__module__,
            "signature": str(inspect.signature(function)),
            "annotations": {key: repr(value) for key, value in function.__annotations__.items()},
        }
    described["steps_annotation_is_base"] = (
        typing.get_args(mermaid.extract_step_diagrams.__annotations__["steps"]) == (base,))
    items = mermaid.extract_step_diagrams([Drawn("d"), terminator("t")])
    described["worked_example"] = mermaid.combine_mermaid_diagrams(
        "graph TD;\\nA", "\\n".join(items))
    # The step modules that took these names while loading hold the very objects.
    described["shared_by_step_modules"] = all(
        getattr(sys.modules[f"vorn_pipeline.steps.{module}"], name) is getattr(mermaid, name)
        for module, names in [
            ("conditional_step",
             ["MERMAID_HEADER", "combine_mermaid_diagrams", "extract_step_diagrams"]),
            ("parallel_step", ["combine_mermaid_diagrams", "extract_step_diagrams"]),
            ("subgraph_step", ["combine_mermaid_diagrams", "extract_step_diagrams"]),
        ]
        for name in names)
    report["mermaid"] = described
"""


def test_mermaid_module_first_loads_with_the_same_contents_as_after_the_steps_package():
    first = run_fresh("import vorn_pipeline.utils.mermaid\n" + textwrap.dedent(DESCRIBE_MERMAID))
    after = run_fresh("import vorn_pipeline.steps\nimport vorn_pipeline.utils.mermaid\n"
                      + textwrap.dedent(DESCRIBE_MERMAID))
    assert first["error"] is None and after["error"] is None
    assert first["loaded"] == after["loaded"] == sorted(["vorn_pipeline", *STEPS_ORDER])
    assert first["report"] == after["report"]

    described = first["report"]["mermaid"]
    base = "vorn_pipeline.steps.pipeline_step.BasePipelineStep"
    assert described["MERMAID_HEADER"] == "graph TD;"
    assert described["extract_step_diagrams"] == {
        "module": "vorn_pipeline.utils.mermaid",
        "signature": f"(steps: list[{base}]) -> list[str]",
        "annotations": {"steps": f"list[{base}]", "return": "list[str]"},
    }
    assert described["combine_mermaid_diagrams"] == {
        "module": "vorn_pipeline.utils.mermaid",
        "signature": "(base_diagram: str, step_diagrams: str) -> str",
        "annotations": {"base_diagram": "<class 'str'>", "step_diagrams": "<class 'str'>",
                        "return": "<class 'str'>"},
    }
    assert described["steps_annotation_is_base"] is True
    assert described["worked_example"] == "graph TD;\nA\nX\nY"
    assert described["shared_by_step_modules"] is True


# --- package modules and documentation ----------------------------------------------------------

DESCRIBE_MODULE = """
    import importlib
    module = importlib.import_module(NAME)
    spec = module.__spec__
    report["module"] = {
        "path": getattr(module, "__path__", None),
        "package": module.__package__,
        "spec_name": spec.name,
        "search_locations": spec.submodule_search_locations,
        "spec_parent": spec.parent,
    }
"""


@pytest.mark.parametrize("name, is_package", [
    ("vorn_pipeline", True),
    ("vorn_pipeline.steps", True),
    ("vorn_pipeline.utils", True),
    pytest.param("vorn_pipeline.pipeline", True),
    ("vorn_pipeline.steps.pipeline_step", False),
    ("vorn_pipeline.utils.mermaid", False),
    pytest.param("vorn_pipeline.pipeline.states", False),
])
def test_package_modules_are_real_packages_and_modules_are_not(name, is_package):
    result = run_fresh(f"NAME = {name!r}\n" + textwrap.dedent(DESCRIBE_MODULE))
    assert result["error"] is None
    described = result["report"]["module"]
    parent = name if is_package else name.rpartition(".")[0]
    assert described["spec_name"] == name
    assert described["package"] == parent
    assert described["spec_parent"] == parent
    if is_package:
        assert isinstance(described["path"], list)
        assert isinstance(described["search_locations"], list)
    else:
        assert described["path"] is None
        assert described["search_locations"] is None


def test_loaded_submodules_are_attributes_of_their_packages():
    result = run_fresh("""
        import vorn_pipeline.steps
        report["bound"] = all(
            getattr(sys.modules[name.rpartition(".")[0]], name.rpartition(".")[2])
            is sys.modules[name]
            for name in sys.modules if name.startswith("vorn_pipeline."))
    """)
    assert result["report"] == {"bound": True}


DOCUMENTATION_LINES = {
    "vorn_pipeline": "Handles the overall orchestration of the RAG pipelines.",
    "vorn_pipeline.steps": "Contains the base classes and implementations of pipeline steps.",
    "vorn_pipeline.steps.pipeline_step": "The base class for all pipeline steps.",
    "vorn_pipeline.steps.terminator_step": "A step that connects previous steps to the END node.",
    "vorn_pipeline.steps.component_step":
        "A pipeline step that executes a component on the input state and returns the output.",
    "vorn_pipeline.steps.state_operator_step":
        "A pipeline step that executes an operator or callable and updates the pipeline state.",
    "vorn_pipeline.steps.log_step": "A pipeline step for logging messages.",
    "vorn_pipeline.steps.no_op_step": "A step that does nothing.",
    "vorn_pipeline.utils": "Utility functions for the VORN pipeline modules.",
    "vorn_pipeline.utils.mermaid": "Utility functions for generating Mermaid diagrams.",
    "vorn_pipeline.utils.has_inputs_mixin": "Mixins for pipeline steps.",
}

PIPELINE_DOCUMENTATION_LINES = {
    "vorn_pipeline.pipeline":
        "Modules concerning the pipeline orchestration of Gen AI applications.",
    "vorn_pipeline.pipeline.pipeline":
        "Defines the pipeline, which is a sequence of steps that are executed in order.",
    "vorn_pipeline.pipeline.states": "A collection of preset states for the pipeline.",
}

DESCRIBE_DOCUMENTATION = """
    import importlib
    report["lines"] = {name: importlib.import_module(name).__doc__.splitlines()[0]
                       for name in NAMES}
"""


@pytest.mark.parametrize("expected", [
    DOCUMENTATION_LINES,
    pytest.param(PIPELINE_DOCUMENTATION_LINES),
], ids=["root-steps-utils", "pipeline"])
def test_module_documentation_first_lines(expected):
    result = run_fresh(f"NAMES = {list(expected)!r}\n" + textwrap.dedent(DESCRIBE_DOCUMENTATION))
    assert result["error"] is None
    assert result["report"]["lines"] == expected


def test_pipeline_package_reexports_its_two_names():
    result = run_fresh("""
        import vorn_pipeline.pipeline as package
        from vorn_pipeline.pipeline import Pipeline, RAGState
        report["all"] = package.__all__
        report["same_objects"] = (
            Pipeline is sys.modules["vorn_pipeline.pipeline.pipeline"].Pipeline
            and RAGState is sys.modules["vorn_pipeline.pipeline.states"].RAGState)
    """)
    assert result["error"] is None
    assert result["report"] == {"all": ["Pipeline", "RAGState"], "same_objects": True}


# --- an outside package that cannot be imported -------------------------------------------------


@pytest.mark.parametrize("blocked", ["vorn_datastore", "vorn_core", "langgraph", "langchain_core"])
@pytest.mark.parametrize("first", ["vorn_pipeline.steps", "vorn_pipeline.steps.pipeline_step"])
def test_missing_outside_package_fails_the_importing_statement(blocked, first):
    result = run_fresh(f"""
        sys.modules[{blocked!r}] = None
        try:
            import {first}
        except ImportError as caught:
            report["type"] = type(caught).__name__
            # The host names the blocked package, or the submodule of it that was asked for.
            report["names_blocked"] = caught.name.partition(".")[0] == {blocked!r}
        report["left_loaded"] = sorted(name for name in sys.modules
                                       if name.startswith("vorn_pipeline.steps"))
        # Once the package can be imported, a second attempt loads everything.
        del sys.modules[{blocked!r}]
        import {first}
        report["retried"] = "vorn_pipeline.steps" in sys.modules
    """)
    assert result["error"] is None
    assert result["report"] == {
        "type": "ModuleNotFoundError",
        "names_blocked": True,
        "left_loaded": [],
        "retried": True,
    }
    assert result["loaded"] == sorted(["vorn_pipeline", *STEPS_ORDER])
