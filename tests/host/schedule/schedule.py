"""Stand-in for the host's scheduler service.

`schedule_manager` answers the four asynchronous operations from results that
a test scripts beforehand, and records every call with the loop it ran on.
A scripted result that is an exception instance is raised instead.
"""

from __future__ import annotations

import asyncio
from typing import Any


class ScriptedScheduler:
    def __init__(self) -> None:
        self.reset()

    def reset(self) -> None:
        self.results: dict[str, Any] = {
            "list_schedules": [],
            "create_schedule": {"id": "sched-1"},
            "delete_schedule": True,
            "trigger_schedule": True,
        }
        self.calls: list[tuple[str, tuple, dict]] = []
        self.loops: list[asyncio.AbstractEventLoop] = []

    async def _answer(self, operation: str, args: tuple, kwargs: dict) -> Any:
        self.calls.append((operation, args, kwargs))
        self.loops.append(asyncio.get_running_loop())
        await asyncio.sleep(0)
        result = self.results[operation]
        if isinstance(result, BaseException):
            raise result
        return result

    async def list_schedules(self) -> Any:
        return await self._answer("list_schedules", (), {})

    async def create_schedule(self, *, name, agent_id, cron_expr, message, user_id) -> Any:
        return await self._answer("create_schedule", (), dict(name=name, agent_id=agent_id, cron_expr=cron_expr,
                                                             message=message, user_id=user_id))

    async def delete_schedule(self, schedule_id) -> Any:
        return await self._answer("delete_schedule", (schedule_id,), {})

    async def trigger_schedule(self, schedule_id) -> Any:
        return await self._answer("trigger_schedule", (schedule_id,), {})


schedule_manager = ScriptedScheduler()
