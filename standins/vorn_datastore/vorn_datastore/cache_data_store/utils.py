"""Cache key helpers."""

from __future__ import annotations

import hashlib
import json
from typing import Any


def _canonical(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str:
    try:
        return json.dumps({"args": list(args), "kwargs": kwargs}, sort_keys=True, default=repr)
    except (TypeError, ValueError):
        # Dicts with mixed or non-string keys defeat sort_keys, and cycles defeat
        # JSON entirely; repr still gives the same text for the same inputs.
        return repr((args, sorted(kwargs.items())))


def generate_key_from_func(name: str, *args: Any, **kwargs: Any) -> str:
    """Deterministic key ``"<name>:<sha256 hex>"`` for a call's arguments."""
    digest = hashlib.sha256(_canonical(args, kwargs).encode("utf-8")).hexdigest()
    return f"{name}:{digest}"
