"""The demo's stand-in for the host's scheduler service.

Keeps tasks in memory and "runs" a triggered task by remembering it; the
demo then plays the agent runtime and calls the post-run hook itself.
Every operation is a coroutine, as the host's service is.
"""

from __future__ import annotations

import asyncio
import itertools
from typing import Any

AGENTS = {"inspector", "qa_agent"}


class DemoScheduler:
    def __init__(self) -> None:
        self.tasks: dict[str, dict[str, Any]] = {}
        self.triggered: list[str] = []
        self._ids = itertools.count(101)

    async def list_schedules(self) -> list[dict[str, Any]]:
        await asyncio.sleep(0)
        return [dict(task) for task in self.tasks.values()]

    async def create_schedule(self, *, name: str, agent_id: str, cron_expr: str, message: str,
                              user_id: str) -> dict[str, Any]:
        await asyncio.sleep(0)
        if agent_id not in AGENTS:
            return {}
        task_id = f"sched-{next(self._ids)}"
        self.tasks[task_id] = {"id": task_id, "name": name, "cron_expr": cron_expr,
                               "endpoint": f"/agents/{agent_id}/runs", "disabled": False,
                               "timezone": "Asia/Shanghai", "message": message, "owner": user_id}
        return {"id": task_id, "name": name}

    async def delete_schedule(self, schedule_id: str) -> bool:
        await asyncio.sleep(0)
        return self.tasks.pop(schedule_id, None) is not None

    async def trigger_schedule(self, schedule_id: str) -> bool:
        await asyncio.sleep(0)
        if schedule_id not in self.tasks:
            return False
        self.triggered.append(schedule_id)
        return True


schedule_manager = DemoScheduler()
