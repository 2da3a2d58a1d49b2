"""Agent records, their discovery under an agents tree, and the loading of agent code."""

import os
import sys
import types
import typing
from pathlib import Path

from base.agent import BaseAgent as BaseAgent
from base.workflow import BaseWorkflow as BaseWorkflow

__version__: str
"""The installed distribution's version (importlib.metadata, talven-native) when
this module file is one of its files; otherwise the version it was built as
(pyproject.toml's), as for a build in the source tree."""

YAMLError: type[Exception]
"""The base of what reading a malformed agent.yaml raises: PyYAML's own
yaml.YAMLError when PyYAML is importable (the errors are then its classes:
yaml.reader.ReaderError, yaml.scanner.ScannerError, yaml.parser.ParserError,
yaml.composer.ComposerError, yaml.constructor.ConstructorError); without
PyYAML a ValueError subclass of this module with the same attributes."""

class AgentSpec:
    """One discovered agent (a dataclass: ==, repr, fields, asdict and replace work; unhashable)."""

    __match_args__ = ("name", "path", "config", "description", "module_path", "mode")

    name: str
    path: Path
    config: dict[str, typing.Any]
    description: str
    module_path: Path | None
    mode: str

    def __init__(
        self,
        name: str,
        path: Path,
        config: dict[str, typing.Any],
        description: str = "",
        module_path: Path | None = None,
        mode: str = "",
    ) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    if sys.version_info >= (3, 13):
        def __replace__(
            self,
            *,
            name: str = ...,
            path: Path = ...,
            config: dict[str, typing.Any] = ...,
            description: str = ...,
            module_path: Path | None = ...,
            mode: str = ...,
        ) -> AgentSpec:
            """copy.replace(spec, **changes): a copy with the given fields changed."""
    def _load_module(self) -> types.ModuleType | None:
        """Load agent.py afresh as module "morvo_agent_<directory>" (never entered in sys.modules)."""
    def create_agent(self) -> typing.Any:
        """create_agent(config) of agent.py if callable, else its `agent` if a BaseAgent, else None."""
    def create_workflow(self) -> typing.Any:
        """create_workflow(config) of agent.py if callable, else its `workflow` if a BaseWorkflow, else None."""

def load_agent_spec_from_yaml(agent_yaml: str | os.PathLike[str]) -> AgentSpec:
    """Parse one agent.yaml into an AgentSpec.

    Raises FileNotFoundError when nothing is at the path, ValueError when the
    document is not a mapping; the reader's and the file system's own errors
    pass unchanged.
    """

def discover_agents(agents_root: str | os.PathLike[str]) -> list[AgentSpec]:
    """AgentSpec records for every <agents_root>/*/agent.yaml in directory-name order.

    Agents that cannot be parsed are left out silently.
    """

def _yaml_safe_load(data: bytes | str) -> typing.Any:
    """The native YAML reader on one document stream (a test hook)."""
