"""The public names of `vorn_pipeline.steps`."""

import importlib

import pytest

import vorn_pipeline.steps as steps

CLASSES = {
    "ComponentStep": "component_step",
    "ConditionalStep": "conditional_step",
    "GuardStep": "guard_step",
    "LogStep": "log_step",
    "MapReduceStep": "map_reduce_step",
    "NoOpStep": "no_op_step",
    "ParallelStep": "parallel_step",
    "StateOperatorStep": "state_operator_step",
    "TerminatorStep": "terminator_step",
}
BUILDERS = ["bundle", "guard", "if_else", "log", "map_reduce", "no_op", "parallel", "step", "switch",
            "terminate", "toggle", "transform"]


def test_all_lists_the_classes_then_the_builders():
    assert type(steps.__all__) is list
    assert steps.__all__ == [*CLASSES, *BUILDERS]


def test_star_import_binds_exactly_the_public_names():
    namespace = {}
    exec("from vorn_pipeline.steps import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(steps.__all__)


@pytest.mark.parametrize("name, module", [
    *((name, module) for name, module in CLASSES.items()),
    *((name, "_func") for name in BUILDERS),
])
def test_every_public_name_is_the_object_of_its_own_module(name, module):
    assert getattr(steps, name) is getattr(importlib.import_module(f"vorn_pipeline.steps.{module}"), name)


@pytest.mark.parametrize("name", ["subgraph", "_generate_name", "SubgraphStep", "BasePipelineStep",
                                  "DEFAULT_BRANCH", "ConditionType", "ConditionInputs"])
def test_names_of_the_modules_are_not_taken_by_the_package(name):
    with pytest.raises(ImportError, match=f"cannot import name '{name}'"):
        exec(f"from vorn_pipeline.steps import {name}", {})


def test_package_binds_nothing_of_its_own():
    own = {name for name in vars(steps) if not name.startswith("__")}
    submodules = {name for name, value in vars(steps).items() if type(value).__name__ == "module"}
    assert own - submodules == set(CLASSES) | set(BUILDERS)
    assert steps.__doc__ == "Contains the base classes and implementations of pipeline steps."
