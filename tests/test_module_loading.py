"""How the package's modules load: completion order, package modules, documentation, failures,
modules loaded again.

What a first import loads is only visible once per interpreter, so each case that depends on
which module comes first reads a fresh interpreter that imported that module first (the fixture
`interpreters`); the cases that share a first module share its interpreter. So does each case of
a module loaded again, which would leave the tests' own process with two loads of it. Everything
else is checked in the tests' own process, where the whole library has loaded.
"""

import importlib
import json
import subprocess
import sys

import pytest
from import_probe import describe_mermaid
from support import LOAD_ORDER

STEPS_FIRST_ORDER = [name for name in LOAD_ORDER if not name.startswith("vorn_pipeline.pipeline")]

STEPS_MODULES_FIRST = [
    "vorn_pipeline.steps",
    "vorn_pipeline.steps.pipeline_step",
    "vorn_pipeline.steps.terminator_step",
    "vorn_pipeline.steps.no_op_step",
    "vorn_pipeline.steps._func",
]
PIPELINE_MODULES_FIRST = [
    "vorn_pipeline.pipeline",
    "vorn_pipeline.pipeline.pipeline",
    "vorn_pipeline.pipeline.states",
]

# The first module imported, and the modules that complete because of it, in order.
COMPLETION_ORDERS = [
    pytest.param("vorn_pipeline", ["vorn_pipeline"], id="root-alone"),
    pytest.param("vorn_pipeline.utils", ["vorn_pipeline", "vorn_pipeline.utils"],
                 id="vorn_pipeline.utils"),
    pytest.param("vorn_pipeline.utils.has_inputs_mixin",
                 ["vorn_pipeline", "vorn_pipeline.utils", "vorn_pipeline.utils.has_inputs_mixin"],
                 id="vorn_pipeline.utils.has_inputs_mixin"),
    *(pytest.param(first, STEPS_FIRST_ORDER, id=first) for first in STEPS_MODULES_FIRST),
    *(pytest.param(first, LOAD_ORDER, id=first) for first in PIPELINE_MODULES_FIRST),
]

MERMAID_FIRST = "vorn_pipeline.utils.mermaid"
EVERY_FIRST = [param.values[0] for param in COMPLETION_ORDERS] + [MERMAID_FIRST]


# --- completion order -------------------------------------------------------------------------


@pytest.mark.parametrize("first, completed", COMPLETION_ORDERS)
def test_first_import_completes_the_modules_it_needs_in_one_order(interpreters, first, completed):
    result = interpreters.result(first)
    assert result["completed"] == completed
    # Nothing was left begun and not completed, and nothing else of the library loaded.
    assert result["loaded"] == sorted(completed)


@pytest.mark.parametrize("first", ["vorn_pipeline"])
def test_root_package_alone_exports_nothing(interpreters, first):
    assert interpreters.result(first)["root"] == {"names": [], "has_pipeline": False}


# --- the Mermaid module, whichever module came first --------------------------------------------


def test_mermaid_module_contents():
    described = describe_mermaid()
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


@pytest.mark.parametrize("first", EVERY_FIRST)
def test_mermaid_module_contents_do_not_depend_on_the_first_import(interpreters, first):
    assert interpreters.result(first)["mermaid"] == describe_mermaid()


@pytest.mark.parametrize("first", [MERMAID_FIRST])
def test_mermaid_module_first_loads_the_steps_package(interpreters, first):
    assert interpreters.result(first)["loaded"] == sorted(STEPS_FIRST_ORDER)


# --- package modules and documentation ----------------------------------------------------------


@pytest.mark.parametrize("name, is_package", [
    ("vorn_pipeline", True),
    ("vorn_pipeline.steps", True),
    ("vorn_pipeline.utils", True),
    ("vorn_pipeline.pipeline", True),
    ("vorn_pipeline.steps.pipeline_step", False),
    ("vorn_pipeline.utils.mermaid", False),
    ("vorn_pipeline.pipeline.states", False),
])
def test_package_modules_are_real_packages_and_modules_are_not(name, is_package):
    module = importlib.import_module(name)
    spec = module.__spec__
    parent = name if is_package else name.rpartition(".")[0]
    assert spec.name == name
    assert module.__package__ == parent
    assert spec.parent == parent
    if is_package:
        assert isinstance(module.__path__, list)
        assert isinstance(spec.submodule_search_locations, list)
    else:
        assert getattr(module, "__path__", None) is None
        assert spec.submodule_search_locations is None


def test_loaded_submodules_are_attributes_of_their_packages():
    importlib.import_module("vorn_pipeline.steps")
    unbound = [name for name in list(sys.modules) if name.startswith("vorn_pipeline.")
               and getattr(sys.modules[name.rpartition(".")[0]], name.rpartition(".")[2], None)
               is not sys.modules[name]]
    assert unbound == []


@pytest.mark.parametrize("name, line", [
    ("vorn_pipeline", "Handles the overall orchestration of the RAG pipelines."),
    ("vorn_pipeline.steps", "Contains the base classes and implementations of pipeline steps."),
    ("vorn_pipeline.steps.pipeline_step", "The base class for all pipeline steps."),
    ("vorn_pipeline.steps.terminator_step", "A step that connects previous steps to the END node."),
    ("vorn_pipeline.steps.component_step",
     "A pipeline step that executes a component on the input state and returns the output."),
    ("vorn_pipeline.steps.state_operator_step",
     "A pipeline step that executes an operator or callable and updates the pipeline state."),
    ("vorn_pipeline.steps.log_step", "A pipeline step for logging messages."),
    ("vorn_pipeline.steps.no_op_step", "A step that does nothing."),
    ("vorn_pipeline.utils", "Utility functions for the VORN pipeline modules."),
    ("vorn_pipeline.utils.mermaid", "Utility functions for generating Mermaid diagrams."),
    ("vorn_pipeline.utils.has_inputs_mixin", "Mixins for pipeline steps."),
    ("vorn_pipeline.pipeline",
     "Modules concerning the pipeline orchestration of Gen AI applications."),
    ("vorn_pipeline.pipeline.pipeline",
     "Defines the pipeline, which is a sequence of steps that are executed in order."),
    ("vorn_pipeline.pipeline.states", "A collection of preset states for the pipeline."),
])
def test_module_documentation_first_line(name, line):
    assert importlib.import_module(name).__doc__.splitlines()[0] == line


def test_pipeline_package_reexports_its_two_names():
    import vorn_pipeline.pipeline as package
    from vorn_pipeline.pipeline import Pipeline, RAGState

    assert package.__all__ == ["Pipeline", "RAGState"]
    assert Pipeline is sys.modules["vorn_pipeline.pipeline.pipeline"].Pipeline
    assert RAGState is sys.modules["vorn_pipeline.pipeline.states"].RAGState


# --- an outside package that cannot be imported -------------------------------------------------


@pytest.mark.parametrize("blocked", ["vorn_datastore", "vorn_core", "langgraph", "langchain_core"])
@pytest.mark.parametrize("first", ["vorn_pipeline.steps", "vorn_pipeline.steps.pipeline_step"])
def test_missing_outside_package_fails_the_importing_statement(interpreters, first, blocked):
    assert interpreters.result(first, blocked)["blocked"] == {
        "type": "ModuleNotFoundError",
        "names_blocked": True,
        "left_loaded": [],
        "retried": True,
        "loaded": sorted(STEPS_FIRST_ORDER),
    }


# --- first imports from several threads at once -------------------------------------------------

# Threads that each import a module of the package as soon as the root is in sys.modules, while
# the main thread is still importing the root; prints the ModuleNotFoundError texts they met.
CONCURRENT_FIRST_IMPORTS = """
import json, sys, threading
sys.setswitchinterval(1e-6)
names = ["vorn_pipeline.pipeline", "vorn_pipeline.steps", "vorn_pipeline.utils.mermaid",
         "vorn_pipeline.utils"]
missing = []

def import_once_the_root_is_seen(name):
    while "vorn_pipeline" not in sys.modules:
        pass
    try:
        __import__(name)
    except ModuleNotFoundError as caught:
        missing.append(str(caught))
    except ImportError:
        pass

threads = [threading.Thread(target=import_once_the_root_is_seen, args=(name,)) for name in names]
for thread in threads:
    thread.start()
import vorn_pipeline
for thread in threads:
    thread.join()
sys.setswitchinterval(0.005)
for name in names:
    __import__(name)
print(json.dumps(missing))
"""


def test_first_imports_from_many_threads_find_every_module():
    # The host lets a thread import a submodule as soon as the root is in sys.modules, without
    # waiting for the root's import, so the package must be complete before the root is visible
    # there. Waits on the import lock and "partially initialized" errors of the package's import
    # cycle are the host's own, and a package of Python source gives them too; a module
    # reported missing is never.
    process = subprocess.run([sys.executable, "-c", CONCURRENT_FIRST_IMPORTS], capture_output=True,
                             text=True, timeout=120)
    assert process.returncode == 0, process.stderr
    assert json.loads(process.stdout.strip().splitlines()[-1]) == []


# --- a module loaded again ----------------------------------------------------------------------

# What the probe's conditional step and guard give while they work: the mapped state input, the
# route their condition picks, and no warning.
WORKING_STEPS = {
    "conditional": {"state_inputs": {"q": "a"}, "run": {"route": "a"}, "warnings": []},
    "guard": {"state_inputs": {"q": "a"}, "run": {"route": "success"}, "warnings": []},
}
# The Python twin of the two step modules (tests/reload_twin), loaded again the same way.
TWIN = "reload_twin"


@pytest.mark.parametrize("steps", ["made before", "first classes", "new classes", "subclass of a first class"])
@pytest.mark.parametrize("reloaded", ["conditional_step", "guard_step", "package"])
@pytest.mark.parametrize("first", ["vorn_pipeline.steps", TWIN])
def test_steps_of_either_load_work_once_a_module_is_loaded_again(interpreters, first, reloaded, steps):
    # Steps made before the module left sys.modules and was imported anew, steps made after from
    # the classes of the first load or of a subclass of one, and steps of the new load: each
    # method that calls super() starts from the class it was defined in, as the twin's methods
    # do through their __class__ cell.
    assert interpreters.result(first, reloaded=reloaded)[steps] == WORKING_STEPS


@pytest.mark.parametrize("first, reloaded", [("vorn_pipeline.steps", "package")])
def test_root_imported_again_keeps_one_finder(interpreters, first, reloaded):
    # The root and every module below it left sys.modules, were imported anew, and the root was
    # reloaded with importlib.reload.
    assert interpreters.result(first, reloaded=reloaded)["finders"] == 1
