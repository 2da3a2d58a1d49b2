"""Loading and unloading: a module that cannot load raises the error that stopped
it, as a Python module would, saying what is missing; a process that used the
modules exits quietly."""

from __future__ import annotations

import json

import pytest

from support import python_env, run_python

REPORT = """
import json, os, sys
{setup}
try:
    import {module}
except BaseException as error:
    print(json.dumps([type(error).__name__, getattr(error, "name", None), str(error),
                      error.__cause__ is None, error.__context__ is None]))
else:
    print(json.dumps(None))
"""

HOST = "which the host provides"
CASES = {
    # A missing piece: the import statement's own class, name and text, and
    # who needs what.
    "spawnlet without base.agent": ("core.spawnlet", "", False,
                                    ["ModuleNotFoundError", "base",
                                     f"No module named 'base' (core.spawnlet needs base.agent.BaseAgent, {HOST})",
                                     True, True]),
    "cronvane without the scheduler": ("schedule.handlers.cronvane", "", False,
                                       ["ModuleNotFoundError", "schedule.schedule",
                                        "No module named 'schedule.schedule' (schedule.handlers.cronvane needs "
                                        "schedule.schedule.schedule_manager, the host's scheduler service)", True, True]),
    "cronvane without rich": ("schedule.handlers.cronvane", "sys.modules['rich'] = None", True,
                              ["ModuleNotFoundError", "rich.console",
                               "No module named 'rich.console'; 'rich' is not a package (schedule.handlers.cronvane needs "
                               "rich.console.Console: pip install rich)", True, True]),
    "veldra without Agno's VectorDb": ("ops_know.veldra", "sys.modules['agno.vectordb.base'] = None", True,
                                       ["ModuleNotFoundError", "agno.vectordb.base",
                                        "import of agno.vectordb.base halted; None in sys.modules (ops_know.veldra "
                                        "needs agno.vectordb.base.VectorDb: pip install agno)", True, True]),
    # The module is there without the name: what `from ... import` says.
    "spawnlet with a base.agent lacking BaseAgent": (
        "core.spawnlet",
        "import types; sys.modules['base.agent'] = types.ModuleType('base.agent')", True,
        ["ImportError", "base.agent",
         f"cannot import name 'BaseAgent' from 'base.agent' (unknown location) (core.spawnlet needs "
         f"base.agent.BaseAgent, {HOST})", True, True]),
    # The host's module fails on an import of its own: that error, unchanged.
    "spawnlet with a base.agent that fails to import": (
        "core.spawnlet",
        "import os, tempfile; tree = tempfile.mkdtemp(); os.mkdir(os.path.join(tree, 'base'))\n"
        "open(os.path.join(tree, 'base', 'agent.py'), 'w').write('import host_helper_that_is_gone')\n"
        "sys.path.insert(0, tree)", False,
        ["ModuleNotFoundError", "host_helper_that_is_gone", "No module named 'host_helper_that_is_gone'",
         True, True]),
}


@pytest.mark.parametrize("case", CASES)
def test_missing_dependency_says_what_the_host_must_provide(case):
    module, setup, standins, expected = CASES[case]
    env = python_env(standins=standins)
    child = run_python(REPORT.format(setup=setup, module=module), env=env)
    assert json.loads(child.stdout) == expected


def test_rootwise_with_a_relative_root_in_a_removed_directory_raises_file_not_found(tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    code = f"""
import os, sys
os.chdir({str(gone)!r}); os.rmdir({str(gone)!r})
for attempt in range(2):  # a later import tries again rather than finding a half-made module
    try:
        import rootwise
    except FileNotFoundError as error:
        print(error.__cause__ is None, "rootwise" in sys.modules)
"""
    child = run_python(code, env=python_env({"TALVEN_ROOT": "relative/root"}))
    assert child.stdout.split() == ["True", "False", "True", "False"]


def test_exit_after_typical_use_reports_no_leaks():
    # Objects a host keeps in globals until exit, unclosed and unawaited, and
    # errors raised through every path.
    code = """
import asyncio
import core.spawnlet, rootwise, schedule.handlers.cronvane
from ops_know.veldra import AsyncSession, Session, Veldra
client = Veldra([], url="http://127.0.0.1:9", timeout=1)
session = Session(base_url="http://127.0.0.1:9")
pending = AsyncSession(base_url="http://127.0.0.1:9").get("/")
for bad in (lambda: core.spawnlet.discover_agents(), lambda: core.spawnlet._yaml_safe_load(None),
            lambda: asyncio.run(client.async_search(1)), lambda: Session(timeout="x")):
    try:
        bad()
    except TypeError:
        pass
print("used")
"""
    # Development mode: nanobind then reports any object of ours left at exit.
    child = run_python(code, env=python_env({"PYTHONDEVMODE": "1"}))
    # The one thing said at exit is what Python says of a coroutine never
    # awaited, in this version's words (3.13 places it at "<sys>:0").
    python_says = run_python("async def get(): pass\npending = get()\n", env=python_env({"PYTHONDEVMODE": "1"}))
    assert child.stdout.strip() == "used"
    assert child.stderr == python_says.stderr.replace("'get'", "'AsyncSession.get'")
    assert "RuntimeWarning: coroutine 'AsyncSession.get' was never awaited" in child.stderr
