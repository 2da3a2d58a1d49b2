"""Demo stand-in for the host's workflow base class."""


class BaseWorkflow:
    def __init__(self, name: str, steps: list[str] | None = None):
        self.name = name
        self.steps = steps or []

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.name!r}>"
