"""Imports one module of the library first, in a fresh interpreter, and prints what the module
loading tests check of that interpreter as one line of JSON.

    python import_probe.py FIRST            import FIRST, then describe what it loaded
    python import_probe.py FIRST BLOCKED    import FIRST while the outside package BLOCKED
                                            cannot be imported, then once more without the block

Each check is reported on its own, as its value or as the error it raised, so that one failing
check leaves the others readable. The module also serves the tests' own process: it imports
nothing of the library until a function of it runs.
"""

import json
import sys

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


def main(first, blocked=None):
    sys.meta_path.insert(0, _recorder)
    values, errors = {}, {}

    def check(name, function, *arguments):
        try:
            values[name] = function(*arguments)
        except Exception as caught:
            errors[name] = f"{type(caught).__name__}: {caught}"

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
