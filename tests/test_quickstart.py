"""The README's example runs as shown, against the stand-ins of the host's services."""

from __future__ import annotations

import subprocess
import sys

from support import REPO_ROOT, python_env


def test_readme_example_runs():
    proc = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", str(REPO_ROOT / "examples" / "run_quickstart.py")],
                          env=python_env(standins=False), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    # Every example agent but the broken one, in directory order, built as its mode says.
    assert lines[:4] == ["日报工作流: <BaseWorkflow '日报工作流'>", "巡检助手: <BaseAgent '巡检助手'>",
                         "plain_chat: None", "运维问答助手: <QaAgent '运维问答助手'>"]
    assert "当前没有任何定时任务" in lines[4]
    # The knowledge reached the model through the client's search.
    assert lines[-1].startswith("answer: If the journal is the culprit, shrink it with `journalctl")
    assert "never awaited" not in proc.stderr


def test_readme_shows_the_example_as_it_is():
    readme = (REPO_ROOT / "README.md").read_text(encoding="utf-8")
    example = (REPO_ROOT / "examples" / "quickstart.py").read_text(encoding="utf-8")
    body = example[example.index("import asyncio"):]
    assert body in readme


def test_stand_in_server_runs_from_the_command_line():
    import asyncio
    import re
    import signal

    from ops_know.veldra import Veldra

    runbook = REPO_ROOT / "examples" / "data" / "disk_runbook.md"
    server = subprocess.Popen([sys.executable, str(REPO_ROOT / "tests" / "kbserver.py"), "--api-key", "k",
                               "--dataset", f"ops-runbooks={runbook}"], stdout=subprocess.PIPE, text=True)
    try:
        banner = server.stdout.readline()
        url = re.search(r"at (http://127\.0\.0\.1:\d+) ", banner).group(1)
        assert Veldra(["ops-runbooks"], url, "wrong").kb_ids == []
        client = Veldra(["ops-runbooks"], url, "k")
        assert len(client.kb_ids) == 1

        async def search():
            try:
                return await client.async_search("shrink the journal", limit=1)
            finally:
                await client.close()

        [document] = asyncio.run(search())
        assert document.name == "disk_runbook.md" and "journalctl" in document.content
    finally:
        server.send_signal(signal.SIGINT)
        assert server.wait(timeout=10) == 0
