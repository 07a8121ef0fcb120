"""Minimal local stand-in for vorn_datastore."""

__version__ = "0.1.0"
