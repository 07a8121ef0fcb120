"""Async cache stores with a decorator that memoises awaitable calls."""

from __future__ import annotations

import abc
import functools
from typing import Any, Awaitable, Callable

from vorn_datastore.cache_data_store.utils import generate_key_from_func


class BaseCacheDataStore(abc.ABC):
    """A key/value cache; subclasses decide where values live."""

    # Class-level defaults so subclasses that skip super().__init__() still count.
    hits: int = 0
    misses: int = 0

    @abc.abstractmethod
    async def retrieve(self, key: str) -> tuple[bool, Any]:
        """Return ``(found, value)``; a found value may legitimately be None."""

    @abc.abstractmethod
    async def store(self, key: str, value: Any) -> None:
        """Save ``value`` under ``key``."""

    def cache(
        self,
        key_func: Callable[..., str] | None = None,
        name: str = "",
    ) -> Callable[[Callable[..., Awaitable[Any]]], Callable[..., Awaitable[Any]]]:
        """Decorator that serves repeated calls from this store."""

        def decorator(func: Callable[..., Awaitable[Any]]) -> Callable[..., Awaitable[Any]]:
            @functools.wraps(func)
            async def wrapper(*args: Any, **kwargs: Any) -> Any:
                if key_func is not None:
                    key = key_func(*args, **kwargs)
                else:
                    key = generate_key_from_func(name, *args, **kwargs)
                found, value = await self.retrieve(key)
                if found:
                    self.hits += 1
                    return value
                self.misses += 1
                value = await func(*args, **kwargs)
                await self.store(key, value)
                return value

            return wrapper

        return decorator


class InMemoryCacheDataStore(BaseCacheDataStore):
    """Cache held in a plain dict for the life of the process."""

    def __init__(self) -> None:
        self.hits = 0
        self.misses = 0
        self._data: dict[str, Any] = {}

    async def retrieve(self, key: str) -> tuple[bool, Any]:
        if key in self._data:
            return True, self._data[key]
        return False, None

    async def store(self, key: str, value: Any) -> None:
        self._data[key] = value
