"""A small event emitter that keeps every event it sees."""

from __future__ import annotations

import inspect
from typing import Any, Callable, Iterable


class EventEmitter:
    """Records emitted events and forwards them to optional handlers."""

    def __init__(self, handlers: Iterable[Callable[..., Any]] | None = None) -> None:
        self.handlers: list[Callable[..., Any]] = list(handlers or [])
        # Kept so tests and callers can inspect what was emitted after the fact.
        self.events: list[tuple[Any, dict[str, Any]]] = []

    async def emit(self, value: Any, **kwargs: Any) -> None:
        """Record ``value`` with its keyword arguments and call each handler."""
        self.events.append((value, dict(kwargs)))
        for handler in self.handlers:
            result = handler(value, **kwargs)
            # Handlers may be plain functions or coroutines; support both.
            if inspect.isawaitable(result):
                await result
