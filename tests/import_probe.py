"""Imports one module of the library first, in a fresh interpreter, and prints what the module
loading tests check of that interpreter as one line of JSON.

    python import_probe.py FIRST            import FIRST, then describe what it loaded
    python import_probe.py FIRST BLOCKED    import FIRST while the outside package BLOCKED
                                            cannot be imported, then once more without the block
    python import_probe.py STEPS --reload MODULE
                                            import the step package STEPS (the library's, or its
                                            Python twin `reload_twin`), make steps, load MODULE of
                                            it ("package": the whole package) again, then describe
                                            what steps of either load do

Each check is reported on its own, as its value or as the error it raised, so that one failing
check leaves the others readable. The module also serves the tests' own process: it imports
nothing of the library until a function of it runs.
"""

import asyncio
import importlib
import json
import sys
import warnings

# A meta-path finder put in front of every other one: it asks the finders behind it to find
# each module of the library and wraps the loader they name, so that a module is recorded
# at the moment its body has run to the end. It works for whatever loader a module has (the
# extension file's for the root package, the library's own finder for the rest), and moves
# itself back to the front whenever a loaded module has put a finder ahead of it.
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


def loaded_modules():
    return sorted(name for name in sys.modules
                  if name == "vorn_pipeline" or name.startswith("vorn_pipeline."))


def import_first(first):
    # What an import statement calls, so that a failure reaches the caller as it reaches one.
    __import__(first)
    return loaded_modules()


def import_while_blocked(first, blocked):
    outcome = {}
    sys.modules[blocked] = None
    try:
        __import__(first)
    except ImportError as caught:
        outcome["type"] = type(caught).__name__
        # The host names the blocked package, or the submodule of it that was asked for.
        outcome["names_blocked"] = caught.name.partition(".")[0] == blocked
    outcome["left_loaded"] = sorted(name for name in sys.modules
                                    if name.startswith("vorn_pipeline.steps"))
    # Once the package can be imported, a second attempt loads everything.
    del sys.modules[blocked]
    __import__(first)
    outcome["retried"] = "vorn_pipeline.steps" in sys.modules
    outcome["loaded"] = loaded_modules()
    return outcome


def describe_root():
    import vorn_pipeline

    return {
        "names": [name for name in vars(vorn_pipeline) if not name.startswith("__")],
        "has_pipeline": hasattr(vorn_pipeline, "Pipeline"),
    }


def describe_mermaid():
    """The Mermaid module's contents, importing it if no module has yet."""
    import inspect
    import typing

    import vorn_pipeline.utils.mermaid as mermaid

    base = sys.modules["vorn_pipeline.steps.pipeline_step"].BasePipelineStep
    terminator = sys.modules["vorn_pipeline.steps.terminator_step"].TerminatorStep

    class Drawn(base):
        async def execute(self, state, config):
            return None

        def get_mermaid_diagram(self):
            return "graph TD;\nX\nY"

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
    described["worked_example"] = mermaid.combine_mermaid_diagrams("graph TD;\nA", "\n".join(items))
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
    return described


# --- a module loaded again ----------------------------------------------------------------------

# What one conditional step and one guard give for this state: the inputs of the mapped state
# key, the route the condition picks (the guard's passes), and no warning.
STATE, CONFIG = {"query": "a"}, {"configurable": {}}


def _route(inputs):
    return inputs["query"]


def _passes(inputs):
    return True


class _Steps:
    """The conditional step and guard classes of one load of the step package `steps`."""

    def __init__(self, steps):
        self.conditional = importlib.import_module(f"{steps}.conditional_step").ConditionalStep
        self.guard = importlib.import_module(f"{steps}.guard_step").GuardStep
        self.branch = (importlib.import_module(f"{steps}.no_op_step").NoOpStep
                       if steps.startswith("vorn_pipeline") else str)

    def make(self, conditional=None, guard=None):
        conditional, guard = conditional or self.conditional, guard or self.guard
        return {
            "conditional": conditional("route", {"a": self.branch("a"), "__default__": self.branch("other")}, _route,
                                       input_state_map={"q": "query"}, output_state="route"),
            "guard": guard("guard", _passes, self.branch("go"), input_state_map={"q": "query"},
                           output_state="route"),
        }


def _outcomes(steps):
    described = {}
    for kind, step in steps.items():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            run = asyncio.run(step.execute(dict(STATE), CONFIG))
        described[kind] = {"state_inputs": step._get_state_inputs(dict(STATE)), "run": run,
                           "warnings": [str(warning.message) for warning in caught]}
    return described


def _load_again(steps, reloaded):
    # What reloading tools and test runners do: the module leaves sys.modules, with its
    # submodules when it is the whole package, and is imported anew.
    target = steps.partition(".")[0] if reloaded == "package" else f"{steps}.{reloaded}"
    for name in [name for name in sys.modules if name == target or name.startswith(f"{target}.")]:
        del sys.modules[name]
    importlib.import_module(steps)
    if reloaded == "package":
        importlib.reload(sys.modules[target])


def _finders():
    return sum(type(finder).__name__ == "NativeModuleFinder" for finder in sys.meta_path)


def describe_loaded_again(check, steps, reloaded):
    first = _Steps(steps)
    made_before = first.make()
    _load_again(steps, reloaded)
    again = _Steps(steps)

    class LateGuard(first.guard):
        def _get_state_inputs(self, state):
            return super()._get_state_inputs(state)

    check("made before", _outcomes, made_before)
    check("first classes", lambda: _outcomes(first.make()))
    check("new classes", lambda: _outcomes(again.make()))
    check("subclass of a first class", lambda: _outcomes(first.make(guard=LateGuard)))
    check("finders", _finders)


def main(first, *rest):
    values, errors = {}, {}

    def check(name, function, *arguments):
        try:
            values[name] = function(*arguments)
        except Exception as caught:
            errors[name] = f"{type(caught).__name__}: {caught}"

    if rest[:1] == ("--reload",):
        describe_loaded_again(check, first, rest[1])
        print(json.dumps({"values": values, "errors": errors}))
        return
    blocked = rest[0] if rest else None
    sys.meta_path.insert(0, _recorder)
    if blocked is None:
        check("loaded", import_first, first)
        # Taken before the descriptions, which may import more of the library.
        values["completed"] = list(completed)
        check("root", describe_root)
        check("mermaid", describe_mermaid)
    else:
        check("blocked", import_while_blocked, first, blocked)
    print(json.dumps({"values": values, "errors": errors}))


if __name__ == "__main__":
    main(*sys.argv[1:])
