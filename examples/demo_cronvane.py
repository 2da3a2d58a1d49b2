"""The schedule commands, the post-run hook and the run monitor at work.

The handlers talk to the demo's own scheduler service (examples/host/schedule).
The module is loaded from a copy in a temporary tree: it writes its schedule
log two levels above its own file, and the demo's log belongs in that tree,
not in the checkout.
"""

from __future__ import annotations

import importlib.util
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent
MODULE = "schedule.handlers.cronvane"


def load_module_copy(tree: Path):
    built = sorted((REPO_ROOT / "schedule" / "handlers").glob("cronvane.*.so"))[0]
    handlers = tree / "schedule" / "handlers"
    handlers.mkdir(parents=True)
    shutil.copy2(built, handlers / built.name)
    spec = importlib.util.spec_from_file_location(MODULE, handlers / built.name)
    module = importlib.util.module_from_spec(spec)
    sys.modules[MODULE] = module
    spec.loader.exec_module(module)
    return module


class PretendRun:
    """What the agent runtime hands the post-run hook after a background run."""

    def __init__(self, message: str, content: str) -> None:
        self.input = {"message": message}
        self.content = content


class PretendAgent:
    def __init__(self, agent_id: str) -> None:
        self.id = agent_id


def interrupt_after_first_heartbeat() -> None:
    """Stops the monitor as Ctrl+C would, once its first heartbeat is out."""
    if threading.current_thread() is threading.main_thread() and \
            signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        # A real SIGINT while the monitor sleeps its 15 seconds.
        threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
    else:
        # No Ctrl+C can reach this thread: end the first sleep the way it would.
        real_sleep = time.sleep

        def sleep_once(seconds: float) -> None:
            time.sleep = real_sleep
            raise KeyboardInterrupt

        time.sleep = sleep_once


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="cronvane-demo-") as temp:
        cv = load_module_copy(Path(temp))
        # The same 80 columns on a terminal as when piped, so the task table
        # is drawn whole, never squeezed to a narrower terminal. The host may
        # replace the module's console like this too.
        from rich.console import Console
        cv.console = Console(width=80)
        handler = cv.ScheduleHandler
        service = cv.schedule_manager
        log_file = Path(temp) / "schedule" / "scheduler_auto.log"

        print("$ schedule list")
        handler.list()

        print("\n$ schedule create (a clean name, a name that needs adjusting, an unknown agent)")
        handler.create("disk-check", "inspector", "0 2 * * *", "检查所有主机的磁盘使用率")
        handler.create("  每周巡检 [weekly]  ", "qa_agent", "0 9 * * 1", "汇总本周告警")
        handler.create("whatever", "no_such_agent", "* * * * *", "hi")

        print("\n$ schedule list")
        handler.list()

        first = next(iter(service.tasks))
        print(f"\n$ schedule trigger {first}")
        handler.trigger(first)

        print("\n(the agent runtime finishes the triggered run and calls the post-run hook)")
        task = service.tasks[first]
        handler.auto_log_run_result(
            PretendRun(task["message"], "\n所有主机磁盘使用率均低于 80%。\n最高：web-02 /var 76%。\n"),
            PretendAgent(task["endpoint"].split("/")[2]), user_id=task["owner"])

        print(f"\n$ schedule watch {first}   (Ctrl+C after the first heartbeat)")
        interrupt_after_first_heartbeat()
        handler.query_runs(first)

        print("\n$ schedule delete (an existing task, then the same one again)")
        handler.delete(first)
        handler.delete(first)

        print(f"\nschedule log ({log_file.name}):")
        print(log_file.read_text(encoding="utf-8"), end="")
        sys.modules.pop(MODULE, None)


if __name__ == "__main__":
    sys.path[:0] = [str(REPO_ROOT), str(REPO_ROOT / "examples" / "host")]
    main()
