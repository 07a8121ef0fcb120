"""Component base class and the run profile derived from its ``_run`` signature."""

from __future__ import annotations

import inspect
from dataclasses import dataclass, field
from typing import Any


@dataclass
class ParameterInfo:
    """One named parameter of a component method."""

    name: str
    # None marks a parameter without a default, that is a required one; a
    # parameter whose default is None is recorded the same way.
    default: Any = None
    annotation: Any = None


@dataclass
class MethodSignature:
    """The named parameters of one method, in declaration order."""

    parameters: dict[str, ParameterInfo] = field(default_factory=dict)


@dataclass
class ArgUsages:
    """Which arguments a caller must supply."""

    required: list[str] = field(default_factory=list)


@dataclass
class RunProfile:
    """What a caller needs to know to invoke a component."""

    method_signatures: dict[str, MethodSignature] = field(default_factory=dict)
    arg_usages: ArgUsages = field(default_factory=ArgUsages)


# Catch-all parameters carry no name a caller could bind to, so they are left out.
_SKIPPED_KINDS = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)


class Component:
    """Base class for components; subclasses implement ``async def _run(self, ...)``."""

    async def _run(self, **kwargs: Any) -> Any:
        raise NotImplementedError(f"{type(self).__name__} must implement _run")

    async def run(self, **kwargs: Any) -> Any:
        """Run the component with keyword arguments matching ``_run``.

        Callers may pass the run's ``event_emitter`` to any component; it reaches ``_run`` only
        when ``_run`` takes it.
        """
        if "event_emitter" in kwargs and not self._takes("event_emitter"):
            del kwargs["event_emitter"]
        return await self._run(**kwargs)

    def _takes(self, name: str) -> bool:
        parameters = inspect.signature(self._run).parameters
        return name in parameters or any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters.values())

    @property
    def run_profile(self) -> RunProfile:
        """Parameters of ``_run`` and which of them are required."""
        parameters: dict[str, ParameterInfo] = {}
        required: list[str] = []
        for name, param in inspect.signature(self._run).parameters.items():
            if name == "self" or param.kind in _SKIPPED_KINDS:
                continue
            has_default = param.default is not inspect.Parameter.empty
            if not has_default:
                required.append(name)
            parameters[name] = ParameterInfo(
                name=name,
                default=param.default if has_default else None,
                annotation=None if param.annotation is inspect.Parameter.empty else param.annotation,
            )
        return RunProfile(
            method_signatures={"_run": MethodSignature(parameters=parameters)},
            arg_usages=ArgUsages(required=required),
        )
