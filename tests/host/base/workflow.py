"""Stand-in for the host's workflow base class."""

from typing import Any


class BaseWorkflow:
    def __init__(self, name: str | None = None, config: dict[str, Any] | None = None):
        self.name = name
        self.config = config

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r})"
