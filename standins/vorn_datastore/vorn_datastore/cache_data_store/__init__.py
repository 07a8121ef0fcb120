"""Async cache stores and the key helper they use."""

from vorn_datastore.cache_data_store.cache_data_store import BaseCacheDataStore, InMemoryCacheDataStore
from vorn_datastore.cache_data_store.utils import generate_key_from_func

__all__ = ["BaseCacheDataStore", "InMemoryCacheDataStore", "generate_key_from_func"]
