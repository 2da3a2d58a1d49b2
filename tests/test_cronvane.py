"""schedule.handlers.cronvane in this interpreter: the schedule commands, the
run monitor (with time.sleep patched) and the post-run hook.

The module is loaded from a copy in a temporary tree, so the schedule log it
writes lands in that tree's schedule/ directory and never in the checkout.
The scheduler service is the scripted stand-in of tests/host.
"""

from __future__ import annotations

import asyncio
import importlib.util
import inspect
import io
import random
import re
import shutil
import sys
import time
import types
import warnings

import pytest
from rich.console import Console

from support import module_file

MODULE = "schedule.handlers.cronvane"
TIMESTAMP = "2026-01-02 03:04:05"


@pytest.fixture(scope="module")
def cv(tmp_path_factory):
    """The module, imported from a copy at <tmp>/schedule/handlers/."""
    tree = tmp_path_factory.mktemp("host_tree")
    handlers = tree / "schedule" / "handlers"
    handlers.mkdir(parents=True)
    built = module_file(MODULE)
    copy = handlers / built.name
    shutil.copy2(built, copy)

    previous = sys.modules.get(MODULE)
    spec = importlib.util.spec_from_file_location(MODULE, copy)
    module = importlib.util.module_from_spec(spec)
    sys.modules[MODULE] = module
    spec.loader.exec_module(module)
    module.schedule_dir = tree / "schedule"  # for the tests' own use
    yield module
    if previous is None:
        sys.modules.pop(MODULE, None)
    else:
        sys.modules[MODULE] = previous


@pytest.fixture
def service(cv):
    manager = cv.schedule_manager
    manager.reset()
    return manager


@pytest.fixture
def out(cv, monkeypatch):
    """A wide console on the module; returns a function giving what it printed."""
    buffer = io.StringIO()
    monkeypatch.setattr(cv, "console", Console(file=buffer, width=200, color_system=None))
    return buffer.getvalue


@pytest.fixture
def log_file(cv):
    path = cv.schedule_dir / "scheduler_auto.log"
    if path.is_dir():
        path.rmdir()
    path.unlink(missing_ok=True)
    yield path
    if path.is_dir():
        path.rmdir()
    path.unlink(missing_ok=True)


@pytest.fixture
def fixed_time(monkeypatch):
    monkeypatch.setattr(time, "strftime", lambda fmt, t=None: TIMESTAMP if fmt == "%Y-%m-%d %H:%M:%S" else "?")


# --- the module's surface -------------------------------------------------------------------------------


def test_module_surface(cv):
    names = {n for n in vars(cv) if not n.startswith("__") and n != "schedule_dir"}
    assert names == {"schedule_manager", "console", "ScheduleHandler", "cronvane"}
    assert type(cv.console) is Console
    handler = cv.ScheduleHandler
    assert handler.__doc__ == "调度器逻辑处理器：处理 CLI 与调度 API 的交互"
    assert handler.__module__ == MODULE and handler.__qualname__ == "ScheduleHandler"
    assert type(cv.cronvane) is handler

    docs = {
        "list": ("()", "列出所有已配置的定时任务"),
        "create": ("(name, agent, cron, message)", "创建新的定时任务"),
        "delete": ("(schedule_id)", "删除指定的定时任务"),
        "trigger": ("(schedule_id)", "手动触发任务"),
        "query_runs": ("(schedule_id, limit=5, save=False)", "查询任务状态并进入 15s 轮询监控模式"),
        "auto_log_run_result": ("(run_output, agent, **kwargs)", None),
    }
    for name, (signature, doc) in docs.items():
        assert isinstance(inspect.getattr_static(handler, name), staticmethod)
        operation = getattr(handler, name)
        assert getattr(cv.cronvane, name) == operation
        assert str(inspect.signature(operation)) == signature
        assert operation.__doc__ == doc if doc else "post_hook" in operation.__doc__


def test_service_and_console_are_read_at_call_time(cv, service, monkeypatch):
    other = type(service)()
    other.results["delete_schedule"] = False
    monkeypatch.setattr(cv, "schedule_manager", other)
    printed = []
    monkeypatch.setattr(cv, "console", types.SimpleNamespace(print=printed.append))
    cv.cronvane.delete("s1")
    assert other.calls == [("delete_schedule", ("s1",), {})] and service.calls == []
    assert printed == ["❌ [red]删除任务失败。[/red]"]


def test_every_service_call_runs_on_a_fresh_loop_closed_afterwards(cv, service, out):
    cv.ScheduleHandler.list()
    cv.ScheduleHandler.create("n", "a", "* * * * *", "m")
    cv.cronvane.delete("s1")
    cv.cronvane.trigger("s1")
    assert [c[0] for c in service.calls] == ["list_schedules", "create_schedule", "delete_schedule",
                                             "trigger_schedule"]
    assert len({id(loop) for loop in service.loops}) == 4
    assert all(loop.is_closed() for loop in service.loops)
    with pytest.raises(RuntimeError):  # the thread is left without a current loop
        asyncio.get_running_loop()


CALLS = [
    ("create", (1, "a", "c", "m"), {}, "name must be str, not int"),
    ("create", ("n", "a", None, "m"), {}, "cron must be str, not NoneType"),
    ("create", ("n", "a", "c"), {"message": b"m"}, "message must be str, not bytes"),
    ("create", ("n",), {}, "ScheduleHandler.create() missing 3 required positional arguments: "
                           "'agent', 'cron', and 'message'"),
    ("create", ("n", "a", "c", "m", "x"), {}, "ScheduleHandler.create() takes 4 positional arguments but 5 were given"),
    ("create", ("n", "a", "c", "m"), {"name": "x"}, "ScheduleHandler.create() got multiple values for argument 'name'"),
    ("delete", (), {"id": "s1"}, "ScheduleHandler.delete() got an unexpected keyword argument 'id'"),
    ("delete", (7,), {}, "schedule_id must be str, not int"),
    ("trigger", (), {}, "ScheduleHandler.trigger() missing 1 required positional argument: 'schedule_id'"),
    ("list", (None,), {}, "ScheduleHandler.list() takes 0 positional arguments but 1 was given"),
    ("query_runs", (1,), {}, "schedule_id must be str, not int"),
    ("query_runs", ("s1", "5"), {}, "limit must be int, not str"),
    ("query_runs", ("s1",), {"limit": True}, "limit must be int, not bool"),
    ("query_runs", ("s1", 5, False, 1), {}, "ScheduleHandler.query_runs() takes from 1 to 3 positional arguments "
                                           "but 4 were given"),
    ("auto_log_run_result", (None,), {"user_id": "u"}, "ScheduleHandler.auto_log_run_result() missing 1 required "
                                                     "positional argument: 'agent'"),
]


@pytest.mark.parametrize("operation, args, kwargs, message", CALLS)
def test_argument_errors_come_before_any_output_or_call(cv, service, out, log_file, operation, args, kwargs,
                                                        message):
    with pytest.raises(TypeError) as caught:
        getattr(cv.cronvane, operation)(*args, **kwargs)
    assert str(caught.value) == message
    assert out() == "" and service.calls == [] and not log_file.exists()


# --- inside a running event loop -----------------------------------------------------------------------

IN_A_LOOP = [
    ("list", (), ""),
    ("create", ("n", "a", "* * * * *", "m"), ", name, agent, cron, message"),
    ("delete", ("s1",), ", schedule_id"),
    ("trigger", ("s1",), ", schedule_id"),
    ("query_runs", ("s1",), ", schedule_id"),
]


@pytest.mark.parametrize("operation, args, remedy", IN_A_LOOP)
def test_handlers_refuse_a_running_loop_before_the_service_makes_a_coroutine(cv, out, log_file, monkeypatch,
                                                                             operation, args, remedy):
    asked = []
    monkeypatch.setattr(cv, "schedule_manager", types.SimpleNamespace(**{
        name: (lambda *a, _name=name, **k: asked.append(_name))
        for name in ("list_schedules", "create_schedule", "delete_schedule", "trigger_schedule")}))

    async def inside():
        with pytest.raises(RuntimeError) as caught:
            getattr(cv.ScheduleHandler, operation)(*args)
        # Argument errors still come first.
        with pytest.raises(TypeError):
            getattr(cv.cronvane, operation)(*[7] * max(len(args), 1))
        return str(caught.value)

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a coroutine never awaited would warn
        message = asyncio.run(inside())
    assert message == (f"ScheduleHandler.{operation}() cannot be called from a running event loop: it runs the "
                       f"scheduler service on a loop of its own; call it from a worker thread, as in "
                       f"await asyncio.to_thread(ScheduleHandler.{operation}{remedy})")
    assert asked == [] and out() == "" and not log_file.exists()


def test_handlers_run_from_a_worker_thread_of_a_running_loop(cv, service, out):
    async def inside():
        await asyncio.to_thread(cv.ScheduleHandler.list)
        await asyncio.to_thread(cv.ScheduleHandler.trigger, "s1")

    asyncio.run(inside())
    assert [call[0] for call in service.calls] == ["list_schedules", "trigger_schedule"]
    assert out().endswith("✅ 任务 s1 触发指令已发送。\n")


# --- list -----------------------------------------------------------------------------------------------


def table_rows(text: str) -> list[list[str]]:
    """The cells of every row of a printed table (header first)."""
    return [[cell.strip() for cell in line.split("│")[1:-1]] for line in text.splitlines() if line.startswith("│")]


def test_list_prints_the_task_table(cv, service, out):
    service.results["list_schedules"] = [
        {"id": 12, "name": "nightly [bold]check[/bold]", "cron_expr": "0 2 * * *",
         "endpoint": "/agents/inspector/runs", "disabled": False, "timezone": "Asia/Shanghai"},
        "not a mapping",
        {"id": "s-2", "endpoint": "/agents/[red]x", "disabled": 1},
    ]
    cv.ScheduleHandler.list()
    assert out() == (
        "                                    ⏰ Agent 调度任务列表                                    \n"
        "╭─────────┬────────────────────────────┬─────────────┬────────────┬─────────┬───────────────╮\n"
        "│ 任务 ID │ 名称                       │ Cron 表达式 │ 目标 Agent │ 状态    │ 时区          │\n"
        "├─────────┼────────────────────────────┼─────────────┼────────────┼─────────┼───────────────┤\n"
        "│ 12      │ nightly [bold]check[/bold] │ 0 2 * * *   │ inspector  │ ✅ 启用 │ Asia/Shanghai │\n"
        "├─────────┼────────────────────────────┼─────────────┼────────────┼─────────┼───────────────┤\n"
        "│ s-2     │ [未命名]                   │ N/A         │ [red]x     │ ❌ 禁用 │ UTC           │\n"
        "╰─────────┴────────────────────────────┴─────────────┴────────────┴─────────┴───────────────╯\n"
    )


def test_list_table_styles(cv, service):
    captured = []
    cv_console = types.SimpleNamespace(print=captured.append)
    service.results["list_schedules"] = [{"id": "x"}]
    original = cv.console
    cv.console = cv_console
    try:
        cv.ScheduleHandler.list()
    finally:
        cv.console = original
    (table,) = captured
    from rich import box
    assert table.title == "⏰ Agent 调度任务列表" and table.box is box.ROUNDED and table.show_lines
    assert [(c.header, c.style, c.no_wrap) for c in table.columns] == [
        ("任务 ID", "cyan", True), ("名称", "green", False), ("Cron 表达式", "yellow", False),
        ("目标 Agent", "magenta", False), ("状态", "dim", False), ("时区", "dim", False)]


@pytest.mark.parametrize("result", [[], None, {"id": "s1", "name": "n"}, 0, "tasks", ("a",)])
def test_list_without_a_list_of_tasks_prints_only_the_notice(cv, service, out, result):
    service.results["list_schedules"] = result
    cv.ScheduleHandler.list()
    assert out() == "ℹ️ 当前没有任何定时任务。\n"


def test_list_of_non_mappings_prints_an_empty_table(cv, service, out):
    service.results["list_schedules"] = [1, "two", ["three"]]
    cv.ScheduleHandler.list()
    lines = out().splitlines()
    assert lines[0].strip() == "⏰ Agent 调度任务列表"
    assert table_rows(out()) == [["任务 ID", "名称", "Cron 表达式", "目标 Agent", "状态", "时区"]]
    assert len(lines) == 5  # title, top rule, header, header rule, bottom rule


@pytest.mark.parametrize("entry, agent, status", [
    ({}, "unknown", "✅ 启用"),
    ({"endpoint": "inspector", "disabled": 0}, "unknown", "✅ 启用"),
    ({"endpoint": "agents/inspector", "disabled": ""}, "unknown", "✅ 启用"),
    ({"endpoint": "/agents/inspector", "disabled": []}, "inspector", "✅ 启用"),
    ({"endpoint": "api/agents/inspector/run", "disabled": "yes"}, "inspector", "❌ 禁用"),
    ({"endpoint": "//x", "disabled": True}, "x", "❌ 禁用"),
    ({"endpoint": None, "disabled": None}, "unknown", "✅ 启用"),
])
def test_list_agent_and_status_cells(cv, service, out, entry, agent, status):
    service.results["list_schedules"] = [dict(entry, id="s1")]
    cv.ScheduleHandler.list()
    assert table_rows(out())[1] == ["s1", "[未命名]", "N/A", agent, status, "UTC"]


# --- create, delete, trigger ----------------------------------------------------------------------------


@pytest.fixture
def fixed_user(monkeypatch):
    import getpass
    monkeypatch.setattr(getpass, "getuser", lambda: "ops")
    monkeypatch.setattr(time, "time", lambda: 1767225600.99)


@pytest.mark.parametrize("name, agent, safe_name", [
    ("disk-check_v1.2 nightly", "inspector", None),
    ("\u3000 disk check  ", "inspector", "disk check"),
    ("a[/b]", "inspector", "ab"),
    ("巡检 任务", "inspector", "task_inspector_1767225600"),
    ("巡检", "ops/[x]", "task_ops/[x]_1767225600"),
    ("", "inspector", "task_inspector_1767225600"),
])
def test_create_adjusts_the_name_and_reports(cv, service, out, fixed_user, name, agent, safe_name):
    service.results["create_schedule"] = {"id": 42}
    cv.ScheduleHandler.create(name, agent, "*/5 * * * *", "检查磁盘")
    expected = []
    if safe_name is not None:
        expected.append(f"⚠️  任务名称包含非法字符，已自动调整为: {safe_name}")
    expected += [f"🚀 正在为 Agent {agent} 创建定时任务...", f"✅ 定时任务 {name} 创建成功！", "   任务 ID: 42"]
    assert out() == "".join(line + "\n" for line in expected)
    assert service.calls == [("create_schedule", (), {
        "name": safe_name or name, "agent_id": agent, "cron_expr": "*/5 * * * *", "message": "检查磁盘",
        "user_id": "ops"})]


def test_create_name_filter_matches_python_re_over_all_code_points(cv, service, monkeypatch):
    every = "".join(chr(c) for c in range(sys.maxunicode + 1))
    monkeypatch.setattr(cv, "console", types.SimpleNamespace(print=lambda *a, **k: None))
    cv.ScheduleHandler.create(every, "a", "c", "m")
    sent = service.calls[0][2]["name"]
    assert sent == re.sub(r"[^a-zA-Z0-9\s._-]", "", every).strip()
    # and the trimming is str.strip()'s: every kind of white space at both ends goes
    spaces = "".join(c for c in map(chr, range(sys.maxunicode + 1)) if c.isspace())
    service.reset()
    cv.ScheduleHandler.create(spaces + "x y" + spaces, "a", "c", "m")
    assert service.calls[0][2]["name"] == "x y"


@pytest.mark.parametrize("result, lines", [
    ({"id": "s-9", "name": "n"}, ["✅ 定时任务 n 创建成功！", "   任务 ID: s-9"]),
    ({"name": "n"}, ["✅ 定时任务 n 创建成功！", "   任务 ID: None"]),
    (True, ["✅ 定时任务 n 创建成功！", "   任务 ID: None"]),
    ({}, ["❌ 任务创建失败，请检查 Agent 是否存在且 server 已启动。"]),
    (None, ["❌ 任务创建失败，请检查 Agent 是否存在且 server 已启动。"]),
    (False, ["❌ 任务创建失败，请检查 Agent 是否存在且 server 已启动。"]),
])
def test_create_outcomes(cv, service, out, fixed_user, result, lines):
    service.results["create_schedule"] = result
    cv.ScheduleHandler.create("n", "inspector", "c", "m")
    assert out().splitlines() == ["🚀 正在为 Agent inspector 创建定时任务..."] + lines


def test_create_service_error_reaches_the_caller_after_the_progress_lines(cv, service, out, fixed_user):
    service.results["create_schedule"] = ConnectionError("scheduler down")
    with pytest.raises(ConnectionError, match="scheduler down"):
        cv.cronvane.create(name=" n", agent="inspector", cron="c", message="m")
    assert out().splitlines() == ["⚠️  任务名称包含非法字符，已自动调整为: n", "🚀 正在为 Agent inspector 创建定时任务..."]


@pytest.mark.parametrize("operation, service_call, success", [
    ("delete", "delete_schedule", "✅ 任务 {} 已成功删除。"),
    ("trigger", "trigger_schedule", "✅ 任务 {} 触发指令已发送。"),
])
@pytest.mark.parametrize("result, ok", [(True, True), (1, True), ("done", True), ({"ok": 1}, True),
                                        (None, False), (False, False), (0, False), ("", False)])
def test_delete_and_trigger(cv, service, out, operation, service_call, success, result, ok):
    service.results[service_call] = result
    getattr(cv.ScheduleHandler, operation)(schedule_id="job[/x]")
    failure = {"delete": "❌ 删除任务失败。", "trigger": "❌ 手动触发失败。"}[operation]
    assert out() == (success.format("job[/x]") if ok else failure) + "\n"
    assert service.calls == [(service_call, ("job[/x]",), {})]


def test_service_errors_reach_the_caller(cv, service, out):
    # The service's own exception objects, unchanged.
    for operation, error, call in [("list_schedules", ValueError("bad answer"), lambda: cv.ScheduleHandler.list()),
                                   ("trigger_schedule", KeyError("s1"), lambda: cv.ScheduleHandler.trigger("s1"))]:
        service.results[operation] = error
        with pytest.raises(type(error)) as info:
            call()
        assert info.value is error
    assert out() == ""


# --- query_runs (time.sleep patched) --------------------------------------------------------------------


class Interrupting:
    """time.sleep stand-in: records the delays and raises KeyboardInterrupt on call `stop_at`."""

    def __init__(self, stop_at: int, error: BaseException | None = None) -> None:
        self.delays: list[float] = []
        self.stop_at = stop_at
        self.error = error or KeyboardInterrupt()

    def __call__(self, seconds: float) -> None:
        self.delays.append(seconds)
        if len(self.delays) == self.stop_at:
            raise self.error


def heartbeat(agent: str) -> str:
    return f"timestamp: {TIMESTAMP}  process: {agent}  health"


ENTRIES = [
    {"name": "no id", "endpoint": "/agents/nobody"},
    {"id": 7, "endpoint": "/agents/numeric"},
    {"id": "s1", "endpoint": "/agents/inspector"},
    {"id": "s1", "endpoint": "/agents/second"},
    {"id": "s2", "endpoint": "agents/x"},
    {"id": "s3"},
]


@pytest.mark.parametrize("schedule_id, agent", [
    ("s1", "inspector"),   # the first of two entries with this id decides
    ("7", "unknown"),      # a numeric id never equals a string
    ("s2", "unknown"),     # a single "/"
    ("s3", "unknown"),     # no endpoint
    ("nope", "unknown"),   # no such task: the watch goes on all the same
])
def test_query_runs_watches_until_interrupted(cv, service, out, log_file, fixed_time, monkeypatch,
                                              schedule_id, agent):
    service.results["list_schedules"] = ENTRIES
    sleep = Interrupting(stop_at=3)
    monkeypatch.setattr(time, "sleep", sleep)
    log_file.write_text("earlier line\n", encoding="utf-8")

    assert cv.ScheduleHandler.query_runs(schedule_id) is None

    assert out() == (
        f"🔍 开始监控任务 {schedule_id} (Agent: {agent})\n"
        "每 15 秒更新一次，记录日志至 scheduler_auto.log。按 Ctrl+C 退出。\n\n"
        + f"✔ {heartbeat(agent)}\n" * 3
        + "\n监控已停止。\n")
    assert sleep.delays == [15, 15, 15]
    assert log_file.read_bytes() == ("earlier line\n" + f"{heartbeat(agent)}\n" * 3).encode()
    assert [c[0] for c in service.calls] == ["list_schedules"]


def test_query_runs_limit_and_save_change_nothing(cv, service, out, log_file, fixed_time, monkeypatch):
    service.results["list_schedules"] = ENTRIES
    monkeypatch.setattr(time, "sleep", Interrupting(stop_at=1))
    cv.ScheduleHandler.query_runs("s1")
    plain = out()
    monkeypatch.setattr(cv, "console", Console(file=io.StringIO(), width=200, color_system=None))
    monkeypatch.setattr(time, "sleep", Interrupting(stop_at=1))
    cv.cronvane.query_runs(save=True, limit=50, schedule_id="s1")
    assert cv.console.file.getvalue() == plain
    assert log_file.read_text(encoding="utf-8") == f"{heartbeat('inspector')}\n" * 2


def test_query_runs_markup_in_values_prints_literally(cv, service, out, log_file, fixed_time, monkeypatch):
    service.results["list_schedules"] = [{"id": "[/cyan]", "endpoint": "/agents/[bold]x"}]
    monkeypatch.setattr(time, "sleep", Interrupting(stop_at=1))
    cv.ScheduleHandler.query_runs("[/cyan]")
    lines = out().splitlines()
    assert lines[0] == "🔍 开始监控任务 [/cyan] (Agent: [bold]x)"
    assert lines[3] == f"✔ {heartbeat('[bold]x')}"
    assert log_file.read_text(encoding="utf-8") == f"{heartbeat('[bold]x')}\n"


def test_query_runs_keeps_watching_when_the_log_cannot_be_written(cv, service, out, log_file, fixed_time,
                                                                  monkeypatch):
    log_file.mkdir()  # fails for every user, root included
    service.results["list_schedules"] = ENTRIES
    monkeypatch.setattr(time, "sleep", Interrupting(stop_at=2))
    cv.ScheduleHandler.query_runs("s1")
    failure = f"写入日志失败: [Errno 21] Is a directory: '{log_file}'"
    assert out().splitlines()[3:] == [f"✔ {heartbeat('inspector')}", failure] * 2 + ["", "监控已停止。"]


def test_query_runs_interrupt_at_any_step_of_the_cycle(cv, service, out, log_file, monkeypatch):
    calls = []

    def strftime(fmt, t=None):
        calls.append(fmt)
        if len(calls) == 2:
            raise KeyboardInterrupt
        return TIMESTAMP

    monkeypatch.setattr(time, "strftime", strftime)
    monkeypatch.setattr(time, "sleep", lambda s: None)
    cv.ScheduleHandler.query_runs("s1")
    assert out().endswith(f"✔ {heartbeat('unknown')}\n\n监控已停止。\n")
    assert log_file.read_text(encoding="utf-8") == f"{heartbeat('unknown')}\n"


@pytest.mark.parametrize("schedules, error", [(None, TypeError), ([{"id": "s0"}, "text"], AttributeError),
                                              (RuntimeError("down"), RuntimeError)])
def test_query_runs_lookup_errors_reach_the_caller(cv, service, out, log_file, schedules, error):
    service.results["list_schedules"] = schedules
    with pytest.raises(error):
        cv.ScheduleHandler.query_runs("s1")
    assert out() == "" and not log_file.exists()


def test_query_runs_other_errors_in_the_loop_end_it(cv, service, out, log_file, fixed_time, monkeypatch):
    clock_gone = OSError("clock gone")
    monkeypatch.setattr(time, "sleep", Interrupting(stop_at=2, error=clock_gone))
    with pytest.raises(OSError) as info:
        cv.ScheduleHandler.query_runs("s1")
    assert info.value is clock_gone
    assert "监控已停止" not in out()
    assert log_file.read_text(encoding="utf-8").count("\n") == 2


# Values next to one another or next to a tag: a "[" in one value may close on
# a "]" in the next, and a value's trailing backslashes meet the tag after it.
HOSTILE = ["a\\", "a\\\\", "\\[b]", "[b", "x]", "[/]", "[red", "\\", "[#1 x]", "[@a]\\", "]\\[a"]


def test_markup_lines_show_every_value_exactly(cv, service, fixed_user, log_file, monkeypatch):
    from rich.text import Text

    printed = []
    monkeypatch.setattr(cv, "console", types.SimpleNamespace(print=printed.append))

    def sleep(seconds):
        raise KeyboardInterrupt

    monkeypatch.setattr(time, "sleep", sleep)
    monkeypatch.setattr(time, "strftime", lambda fmt, t=None: TIMESTAMP)
    rng = random.Random(5)
    pairs = [(a, b) for a in HOSTILE for b in HOSTILE]
    pieces = "[]\\a/ #@R="
    pairs += [("".join(rng.choices(pieces, k=8)), "".join(rng.choices(pieces, k=8))) for _ in range(300)]
    for first, second in pairs:
        printed.clear()
        service.reset()
        service.results["list_schedules"] = [{"id": first, "endpoint": "/agents/" + second}]
        service.results["create_schedule"] = {"id": second}
        cv.ScheduleHandler.query_runs(first)
        cv.ScheduleHandler.create(first, second, "c", "m")
        cv.ScheduleHandler.delete(first)
        shown = [Text.from_markup(line) for line in printed]
        agent = ("/agents/" + second).split("/")[2]
        expected = {0: f"🔍 开始监控任务 {first} (Agent: {agent})", 2: f"✔ {heartbeat(agent)}",
                    -4: f"🚀 正在为 Agent {second} 创建定时任务...", -3: f"✅ 定时任务 {first} 创建成功！",
                    -2: f"   任务 ID: {second}", -1: f"✅ 任务 {first} 已成功删除。"}
        for index, plain in expected.items():
            assert shown[index].plain == plain, (first, second, printed[index])
        # the line's style still spans the values
        start = shown[0]
        assert [(s.start, s.end, str(s.style)) for s in start.spans] == [(2, len(start.plain), "cyan")]


# Outside text with terminal controls, and how the console shows it: as repr()
# writes those characters, while other text, line breaks and tabs stay.
CONTROLS = [
    ("\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"),                     # CSI: clear the screen
    ("\x1b]0;owned\x07", "\\x1b]0;owned\\x07"),               # OSC: window title
    ("\x1b]52;c;aGk=\x1b\\", "\\x1b]52;c;aGk=\\x1b\\"),      # OSC 52 clipboard write, ended by ST
    ("\x9b31m\x9d0;t\x9c[red]", "\\x9b31m\\x9d0;t\\x9c[red]"),  # C1 forms, next to markup
    ("a\rb\x00c\x7fd\x08", "a\\rb\\x00c\\x7fd\\x08"),
    ("\x1f \x80\x9f\xa0~", "\\x1f \\x80\\x9f\xa0~"),                   # the ranges' ends; NBSP is text
    ("巡检 😀 👨\u200d👩\u200d👧 ok", "巡检 😀 👨\u200d👩\u200d👧 ok"),
]


@pytest.mark.parametrize("value, visible", CONTROLS + [("line\nnext\tcol", "line\nnext\tcol")])
def test_outside_values_show_control_characters_as_escapes(cv, service, fixed_user, log_file, monkeypatch,
                                                           value, visible):
    from rich.text import Text

    printed = []
    monkeypatch.setattr(cv, "console", types.SimpleNamespace(print=printed.append))
    monkeypatch.setattr(time, "sleep", Interrupting(stop_at=1))
    monkeypatch.setattr(time, "strftime", lambda fmt, t=None: TIMESTAMP)
    service.results["list_schedules"] = [{"id": value, "endpoint": "/agents/" + value}]
    service.results["create_schedule"] = {"id": value}
    cv.ScheduleHandler.query_runs(value)
    cv.ScheduleHandler.create(value, value, "c", "m")
    cv.ScheduleHandler.trigger(value)
    shown = [Text.from_markup(line).plain for line in printed]
    agent = ("/agents/" + value).split("/")[2]
    agent_visible = ("/agents/" + visible).split("/")[2]
    assert shown[0] == f"🔍 开始监控任务 {visible} (Agent: {agent_visible})"
    assert shown[2] == f"✔ {heartbeat(agent_visible)}"
    assert shown[-3:] == [f"✅ 定时任务 {visible} 创建成功！", f"   任务 ID: {visible}", f"✅ 任务 {visible} 触发指令已发送。"]
    # The log is a file, not a terminal: it keeps the text as it came.
    assert log_file.read_bytes() == f"{heartbeat(agent)}\n".encode()


def test_list_table_shows_control_characters_as_escapes(cv, service, out):
    values, visible = zip(*CONTROLS)
    service.results["list_schedules"] = [
        {"id": v, "name": v, "cron_expr": v, "endpoint": "/agents/" + v, "timezone": v} for v in values]
    cv.ScheduleHandler.list()
    printed = out()
    assert not any(c in printed for c in "\x1b\x07\x9b\x9c\x9d\r\x00\x7f\x08")
    rows = table_rows(printed)[1:]
    assert [[row[0], row[1], row[2], row[3], row[5]] for row in rows] == [[v] * 5 for v in visible]


# --- auto_log_run_result ----------------------------------------------------------------------------------


class Output:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class Agent:
    def __init__(self, id):
        self.id = id


def record(agent: str, message: str, response: str) -> str:
    return (f"--- 任务触发 [Agent: {agent}] ---\n"
            f"用户输入消息: {message}\n"
            "大模型返回了什么内容\n"
            f"timestamp: {TIMESTAMP}  health\n"
            f"event: 巡检已完成，报告存在: {response}\n"
            + "-" * 40 + "\n\n")


@pytest.mark.parametrize("run_output, message, response", [
    (None, "未知", "无内容返回"),
    ("", "未知", "无内容返回"),
    (Output(), "未知", "无内容返回"),
    (Output(content=None), "未知", "None"),
    (Output(content="\n\n  磁盘正常\n内存正常 \n", input={"message": "巡检", "x": 1}), "巡检", "磁盘正常\n内存正常"),
    (Output(content=3, input={"text": "hi"}), "{'text': 'hi'}", "3"),
    (Output(input=["check", "disks"]), "['check', 'disks']", "无内容返回"),
    (Output(input={}), "未知", "无内容返回"),
    (Output(input={"message": None}), "None", "无内容返回"),
    # Agno's run input object (RunInput): its input_content, under the same rules
    (Output(input=Output(input_content="检查磁盘", images=None)), "检查磁盘", "无内容返回"),
    (Output(input=Output(input_content={"message": "巡检", "x": 1})), "巡检", "无内容返回"),
    (Output(input=Output(input_content=["a", "b"])), "['a', 'b']", "无内容返回"),
    (Output(input=Output(input_content="")), "未知", "无内容返回"),
    (Output(input=Output(input_content=None)), "未知", "无内容返回"),
])
def test_auto_log_run_result_record(cv, log_file, fixed_time, capsys, run_output, message, response):
    result = cv.ScheduleHandler.auto_log_run_result(run_output, Agent(id="inspector"), user_id="u", session=None)
    assert result is None
    assert log_file.read_bytes() == record("inspector", message, response).encode()
    assert capsys.readouterr().out == ""


def test_auto_log_run_result_writes_the_text_of_an_agno_run(cv, log_file, fixed_time):
    run = pytest.importorskip("agno.run.agent")
    output = run.RunOutput(content="磁盘正常", input=run.RunInput(input_content="检查磁盘"))
    cv.ScheduleHandler.auto_log_run_result(output, Agent(id="inspector"))
    assert log_file.read_text(encoding="utf-8") == record("inspector", "检查磁盘", "磁盘正常")


def test_auto_log_run_result_appends_and_shares_the_file(cv, log_file, fixed_time, monkeypatch):
    log_file.write_text("timestamp: x  process: y  health\n", encoding="utf-8")
    cv.cronvane.auto_log_run_result(run_output=Output(content="one"), agent=Agent(42))
    cv.ScheduleHandler.auto_log_run_result(Output(content="two"), Agent("b[/x]"))
    assert log_file.read_text(encoding="utf-8") == (
        "timestamp: x  process: y  health\n" + record("42", "未知", "one") + record("b[/x]", "未知", "two"))


def test_auto_log_run_result_reports_a_failed_write(cv, log_file, fixed_time, capsys):
    log_file.mkdir()
    assert cv.ScheduleHandler.auto_log_run_result(None, Agent("a")) is None
    assert capsys.readouterr().out == f"[Schedule] 自动记录日志失败: [Errno 21] Is a directory: '{log_file}'\n"


def test_auto_log_run_result_record_errors_reach_the_caller(cv, log_file, capsys):
    with pytest.raises(AttributeError):
        cv.ScheduleHandler.auto_log_run_result(Output(content="x"), object())
    assert not log_file.exists() and capsys.readouterr().out == ""


def test_auto_log_run_result_as_an_agno_post_hook(cv, log_file, fixed_time):
    from agno.agent import Agent as AgnoAgent
    from agno.models.base import Model
    from agno.models.response import ModelResponse
    from agno.utils.hooks import filter_hook_args

    class ScriptedModel(Model):
        def invoke(self, *args, **kwargs):
            return ModelResponse(role="assistant", content="\n 一切正常 \n")

        async def ainvoke(self, *args, **kwargs):
            return self.invoke()

        def invoke_stream(self, *args, **kwargs):
            yield self.invoke()

        async def ainvoke_stream(self, *args, **kwargs):
            yield self.invoke()

        def _parse_provider_response(self, response, **kwargs):
            return response

        def _parse_provider_response_delta(self, response):
            return response

    hook = cv.ScheduleHandler.auto_log_run_result
    everything = {"run_output": 1, "agent": 2, "session": 3, "user_id": 4}
    assert filter_hook_args(hook, everything) == everything  # **kwargs: agno passes all it has

    agent = AgnoAgent(id="inspector", model=ScriptedModel(id="scripted"), post_hooks=[hook], telemetry=False)
    run = agent.run("检查磁盘", user_id="ops")
    assert run.content.strip() == "一切正常"
    written = log_file.read_text(encoding="utf-8")
    assert written.startswith("--- 任务触发 [Agent: inspector] ---\n用户输入消息: ")
    assert written.endswith(f"timestamp: {TIMESTAMP}  health\nevent: 巡检已完成，报告存在: 一切正常\n" + "-" * 40 + "\n\n")
