"""schedule.handlers.cronvane in fresh interpreters: loading, where the schedule
log goes, Ctrl+C on a real monitor, and many processes appending at once.

Each child imports a copy of the module placed in a temporary tree, so that
the log it writes is that tree's and the checkout stays untouched.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from support import HOST_STANDINS, SANITIZED, module_file, python_env, run_python

MODULE = "schedule.handlers.cronvane"


def host_tree(root: Path) -> Path:
    """Builds <root>/schedule/handlers/<module copy>; returns <root>."""
    handlers = root / "schedule" / "handlers"
    handlers.mkdir(parents=True)
    built = module_file(MODULE)
    shutil.copy2(built, handlers / built.name)
    return root


# Children run in the temporary directory: `python -c` puts its working
# directory first on sys.path, and the checkout holds the module too.
def tree_env(tree: Path, *more: Path) -> dict[str, str]:
    env = python_env()
    env["PYTHONPATH"] = os.pathsep.join([str(tree), *map(str, more), str(HOST_STANDINS)])
    return env


# The children import the module the way the host does, and point its console
# at their stdout with a wide line so that lines come out whole.
PRELUDE = textwrap.dedent("""
    import sys
    from rich.console import Console
    import schedule.handlers.cronvane as cv
    cv.console = Console(file=sys.stdout, width=200, color_system=None)

    class Run:
        def __init__(self, content, input=None):
            self.content, self.input = content, input

    class Agent:
        def __init__(self, id):
            self.id = id
""")


def test_import_binds_the_service_and_fails_without_it(tmp_path):
    tree = host_tree(tmp_path / "tree")
    child = run_python(PRELUDE + textwrap.dedent("""
        import schedule.schedule
        assert cv.schedule_manager is schedule.schedule.schedule_manager
        print(cv.__file__)
    """), env=tree_env(tree), cwd=tmp_path)
    assert child.stdout.strip().startswith(str(tree / "schedule" / "handlers"))

    # A scheduler module without the service object: the import fails.
    empty = tmp_path / "host_without_service"
    (empty / "schedule").mkdir(parents=True)
    (empty / "schedule" / "schedule.py").write_text("other = 1\n")
    env = python_env()
    env["PYTHONPATH"] = os.pathsep.join([str(tree), str(empty)])
    child = run_python(f"import {MODULE}", env=env, cwd=tmp_path, check=False)
    assert child.returncode == 1
    assert "ImportError: cannot import name 'schedule_manager' from 'schedule.schedule' (" in child.stderr

    # No scheduler module at all.
    env["PYTHONPATH"] = str(tree)
    child = run_python(f"import {MODULE}", env=env, cwd=tmp_path, check=False)
    assert child.returncode == 1
    assert "ModuleNotFoundError: No module named 'schedule.schedule'" in child.stderr


def test_log_goes_two_levels_above_the_resolved_module_file_found_afresh(tmp_path):
    # The host imports through <link>/schedule, a symbolic link to one real tree
    # and then to another: each record follows the link as it is at that moment.
    first = host_tree(tmp_path / "first")
    second = host_tree(tmp_path / "second")
    link = tmp_path / "link"
    link.mkdir()
    (link / "schedule").symlink_to(first / "schedule", target_is_directory=True)
    run_python(PRELUDE + textwrap.dedent(f"""
        import os
        cv.ScheduleHandler.auto_log_run_result(Run("one"), Agent("a"))
        os.remove({str(link / "schedule")!r})
        os.symlink({str(second / "schedule")!r}, {str(link / "schedule")!r})
        cv.ScheduleHandler.auto_log_run_result(Run("two"), Agent("b"))
    """), env=tree_env(link), cwd=tmp_path)
    one = (first / "schedule" / "scheduler_auto.log").read_text(encoding="utf-8")
    two = (second / "schedule" / "scheduler_auto.log").read_text(encoding="utf-8")
    assert one.startswith("--- 任务触发 [Agent: a] ---\n") and one.count("任务触发") == 1
    assert two.startswith("--- 任务触发 [Agent: b] ---\n") and two.count("任务触发") == 1
    assert not (link / "scheduler_auto.log").exists()
    assert not (link / "schedule" / "handlers" / "scheduler_auto.log").exists()


def test_log_location_under_a_host_that_shares_native_symbols(tmp_path):
    # A host loading extensions with RTLD_GLOBAL, another native module of the
    # checkout loaded first: the log still goes beside this module's own file.
    tree = host_tree(tmp_path / "tree")
    run_python(textwrap.dedent("""
        import os, sys
        sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
        import rootwise
        import schedule.handlers.cronvane as cv

        class Agent:
            id = "a"

        cv.ScheduleHandler.auto_log_run_result(None, Agent())
    """), env=tree_env(tree, module_file("rootwise").parent), cwd=tmp_path)
    assert (tree / "schedule" / "scheduler_auto.log").read_text(encoding="utf-8").startswith("--- 任务触发 [Agent: a]")


def start_child(code: str, tree: Path, cwd: Path) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-u", "-c", code], env=tree_env(tree), cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")


def wait_for_line(child: subprocess.Popen, prefix: str) -> list[str]:
    lines = []
    while not any(line.startswith(prefix) for line in lines):
        line = child.stdout.readline()
        assert line, f"child ended early: {lines} {child.stderr.read()}"
        lines.append(line)
    return lines


def test_ctrl_c_stops_a_running_monitor(tmp_path):
    tree = host_tree(tmp_path / "tree")
    # The monitor looks time.sleep up at each pause: the child's own says when
    # the monitor goes to sleep, and Ctrl+C comes then.
    code = PRELUDE + textwrap.dedent("""
        import time
        real_sleep = time.sleep
        def sleep(seconds):
            print("[sleeping]", flush=True)
            real_sleep(seconds)
        time.sleep = sleep
        cv.schedule_manager.results["list_schedules"] = [{"id": "s1", "endpoint": "/agents/inspector"}]
        cv.ScheduleHandler.query_runs("s1")
        print("returned normally", flush=True)
    """)
    child = start_child(code, tree, tmp_path)
    try:
        lines = wait_for_line(child, "[sleeping]")
        child.send_signal(signal.SIGINT)
        rest, errors = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 0, errors
    assert lines[:3] == ["🔍 开始监控任务 s1 (Agent: inspector)\n",
                         "每 15 秒更新一次，记录日志至 scheduler_auto.log。按 Ctrl+C 退出。\n", "\n"]
    assert rest == "\n监控已停止。\n" "returned normally\n"
    log = (tree / "schedule" / "scheduler_auto.log").read_text(encoding="utf-8")
    assert lines[4:] == ["[sleeping]\n"]
    assert log == lines[3].removeprefix("✔ ")
    assert log.endswith("  process: inspector  health\n")


def test_concurrent_writers_never_interleave(tmp_path):
    tree = host_tree(tmp_path / "tree")
    processes, records = 8, (60 if SANITIZED else 500)
    go = tmp_path / "go"
    # Long multi-line responses make a torn or interleaved write easy to see.
    code = PRELUDE + textwrap.dedent(f"""
        import os, time
        writer = int(sys.argv[1])
        while not os.path.exists({str(go)!r}):
            time.sleep(0.001)
        for n in range({records}):
            body = "\\n".join(f"w{{writer}} r{{n}} line{{k}} " + "x" * 60 for k in range(40))
            cv.ScheduleHandler.auto_log_run_result(Run(body, {{"message": f"w{{writer}} r{{n}}"}}), Agent(writer))
    """)
    children = [subprocess.Popen([sys.executable, "-c", code, str(w)], env=tree_env(tree), cwd=tmp_path,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for w in range(processes)]
    go.touch()
    for child in children:
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0 and out == "", err

    text = (tree / "schedule" / "scheduler_auto.log").read_text(encoding="utf-8")
    separator = "-" * 40 + "\n\n"
    assert text.endswith(separator)
    chunks = text.split(separator)[:-1]
    assert len(chunks) == processes * records
    seen = set()
    for chunk in chunks:
        lines = chunk.split("\n")
        writer = lines[0].removeprefix("--- 任务触发 [Agent: ").removesuffix("] ---")
        n = lines[1].removeprefix(f"用户输入消息: w{writer} r")
        assert lines[2] == "大模型返回了什么内容" and lines[3].startswith("timestamp: ")
        body = "\n".join(f"w{writer} r{n} line{k} " + "x" * 60 for k in range(40)).strip()
        assert "\n".join(lines[4:]) == "event: 巡检已完成，报告存在: " + body + "\n", chunk[:200]
        seen.add((int(writer), int(n)))
    assert seen == {(w, n) for w in range(processes) for n in range(records)}


def wait_for_fifo_open(child: subprocess.Popen, timeout: float = 60) -> None:
    """Waits until the child's main thread sleeps in the kernel opening a FIFO
    for a reader that is not there (the timeout only guards against a hang)."""
    wchan = Path(f"/proc/{child.pid}/task/{child.pid}/wchan")
    deadline = time.monotonic() + timeout
    while wchan.read_text() != "wait_for_partner":
        assert child.poll() is None and time.monotonic() < deadline, "the child never waited for a reader"
        time.sleep(0.005)


# A FIFO as the log with nobody reading it: appending waits for a reader, and
# Ctrl+C must still reach the writer (the monitor's stop line, the hook's
# caller), rather than the wait being retried behind the user's back.
def test_ctrl_c_while_the_monitor_waits_for_a_fifo_log_reader(tmp_path):
    tree = host_tree(tmp_path / "tree")
    os.mkfifo(tree / "schedule" / "scheduler_auto.log")
    child = start_child(PRELUDE + textwrap.dedent("""
        cv.schedule_manager.results["list_schedules"] = [{"id": "s1", "endpoint": "/agents/inspector"}]
        cv.ScheduleHandler.query_runs("s1")
        print("returned normally", flush=True)
    """), tree, tmp_path)
    try:
        wait_for_line(child, "✔ timestamp: ")
        wait_for_fifo_open(child)
        child.send_signal(signal.SIGINT)
        rest, errors = child.communicate(timeout=20)
    finally:
        child.kill()
    assert child.returncode == 0, errors
    assert rest == "\n监控已停止。\n" "returned normally\n"


def test_ctrl_c_while_the_hook_waits_for_a_fifo_log_reader(tmp_path):
    tree = host_tree(tmp_path / "tree")
    os.mkfifo(tree / "schedule" / "scheduler_auto.log")
    child = start_child(PRELUDE + textwrap.dedent("""
        print("writing", flush=True)
        try:
            cv.ScheduleHandler.auto_log_run_result(Run("report"), Agent("a"))
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """), tree, tmp_path)
    try:
        wait_for_line(child, "writing")
        wait_for_fifo_open(child)
        child.send_signal(signal.SIGINT)
        rest, errors = child.communicate(timeout=20)
    finally:
        child.kill()
    assert child.returncode == 0, errors
    assert rest == "interrupted\n"


def test_a_fifo_log_with_a_reader_gets_the_records(tmp_path):
    tree = host_tree(tmp_path / "tree")
    fifo = tree / "schedule" / "scheduler_auto.log"
    os.mkfifo(fifo)
    child = start_child(PRELUDE + textwrap.dedent("""
        cv.ScheduleHandler.auto_log_run_result(Run("report"), Agent("a"))
    """), tree, tmp_path)
    try:
        with open(fifo, encoding="utf-8") as reader:
            received = reader.read()
        out, errors = child.communicate(timeout=20)
    finally:
        child.kill()
    assert child.returncode == 0 and out == "", errors
    assert received.startswith("--- 任务触发 [Agent: a] ---\n") and received.endswith("-" * 40 + "\n\n")
