"""全局变量初始化"""

from pathlib import Path

__version__: str
"""The installed distribution's version (importlib.metadata, talven-native) when
this module file is one of its files; otherwise the version it was built as
(pyproject.toml's), as for a build in the source tree."""

PROJECT_ROOT: Path
env_root: str | None
AGENTS_ROOT: Path
DEFAULT_AGENT_PATH: Path
DEFAULT_SKILL_PATH: Path
DEFAULT_MCP_PATH: Path
DEFAULT_DATA_ROOT: Path
DEFAULT_DB_PATH: Path
DEFAULT_JSON_EXPORT_ROOT: Path
DEFAULT_LOG_PATH: Path
DEFAULT_SERVER_PORT: int
DEFAULT_BASE_URL: str
