"""Event emission helpers."""

from vorn_core.event.event_emitter import EventEmitter

__all__ = ["EventEmitter"]
