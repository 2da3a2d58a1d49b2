"""Demo stand-in for the host's agent base class."""


class BaseAgent:
    def __init__(self, name: str, config: dict | None = None):
        self.name = name
        self.config = config or {}

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.name!r}>"
