"""调度器命令处理：定时任务的列出、创建、删除、触发，运行监控与运行结果自动记录"""

from typing import Any

from rich.console import Console

__version__: str
"""The installed distribution's version (importlib.metadata, talven-native) when
this module file is one of its files; otherwise the version it was built as
(pyproject.toml's), as for a build in the source tree."""

schedule_manager: Any
"""The host's scheduler service, bound from schedule.schedule at import; read at every call."""

console: Console
"""The console every command and the monitor print through; read at every call."""

# list, create, delete, trigger and query_runs run the service on an event loop
# of their own and block their thread: on a thread whose loop is running they
# raise RuntimeError; call them there through asyncio.to_thread.
class ScheduleHandler:
    """调度器逻辑处理器：处理 CLI 与调度 API 的交互"""

    @staticmethod
    def list() -> None:
        """列出所有已配置的定时任务"""

    @staticmethod
    def create(name: str, agent: str, cron: str, message: str) -> None:
        """创建新的定时任务"""

    @staticmethod
    def delete(schedule_id: str) -> None:
        """删除指定的定时任务"""

    @staticmethod
    def trigger(schedule_id: str) -> None:
        """手动触发任务"""

    @staticmethod
    def query_runs(schedule_id: str, limit: int = 5, save: bool = False) -> None:
        """查询任务状态并进入 15s 轮询监控模式"""

    @staticmethod
    def auto_log_run_result(run_output: Any, agent: Any, **kwargs: Any) -> None:
        """自动记录日志的 post_hook：Agent 在后台完成调度运行后，向 scheduler_auto.log 追加一条运行记录"""

cronvane: ScheduleHandler
