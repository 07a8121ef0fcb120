"""Minimal local stand-in for vorn_core."""

__version__ = "0.1.0"
