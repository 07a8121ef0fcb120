"""Messenger: formats a message from state variables and emits it."""

from __future__ import annotations

import re
import string
from typing import Any

from vorn_core.event.event_emitter import EventEmitter

_ROOT_NAME = re.compile(r"[.\[]")


def _collect_fields(template: str, found: list[str]) -> None:
    for _literal, field_name, fmt, _conversion in string.Formatter().parse(template):
        if field_name is None:
            continue
        # ``{a.b}`` and ``{a[0]}`` both look up ``a`` in the keyword arguments.
        root = _ROOT_NAME.split(field_name, maxsplit=1)[0]
        if root and root not in found:
            found.append(root)
        # Nested fields such as ``{value:{width}}`` need their own variables too.
        if fmt:
            _collect_fields(fmt, found)


class Messenger:
    """A message, optionally a ``str.format`` template, emitted through an EventEmitter."""

    def __init__(self, message: str, is_template: bool = True) -> None:
        self.message = message
        self.is_template = is_template

    @property
    def variable_keys(self) -> list[str]:
        """Placeholder names in order of first appearance, without duplicates."""
        if not self.is_template:
            return []
        found: list[str] = []
        _collect_fields(self.message, found)
        return found

    async def run(
        self,
        event_emitter: EventEmitter,
        state_variables: dict[str, Any] | None = None,
        emit_kwargs: dict[str, Any] | None = None,
    ) -> None:
        """Format the message (if a template) and emit it."""
        if self.is_template:
            text = self.message.format(**(state_variables or {}))
        else:
            text = self.message
        await event_emitter.emit(text, **(emit_kwargs or {}))
