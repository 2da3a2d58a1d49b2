"""Installing the modules into a host's tree."""

from __future__ import annotations

import subprocess
import sys

import pytest

from support import HOST_STANDINS, REPO_ROOT, SANITIZED, run_python, python_env

pytestmark = pytest.mark.skipif(SANITIZED, reason="packaging is not what the sanitizer stage checks")

MODULES = ["rootwise", "core/spawnlet", "ops_know/veldra", "schedule/handlers/cronvane"]


def built_files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() and ".dist-info" not in str(p))


def check_imports(host_root):
    env = python_env()
    env["PYTHONPATH"] = f"{host_root}:{HOST_STANDINS}"
    code = ("import rootwise, core.spawnlet, ops_know.veldra, schedule.handlers.cronvane\n"
            "for m in (rootwise, core.spawnlet, ops_know.veldra, schedule.handlers.cronvane): print(m.__file__)\n"
            "print(rootwise.PROJECT_ROOT)")
    lines = run_python(code, env=env, cwd=host_root).stdout.split()
    assert all(line.startswith(str(host_root)) for line in lines[:4]), lines
    assert lines[4] == str(host_root.resolve())


def test_pip_target_gives_module_files_and_stubs_only(tmp_path):
    host = tmp_path / "host"
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--no-build-isolation",
                    "--target", str(host), str(REPO_ROOT)], check=True, capture_output=True)
    files = built_files(host)
    for module in MODULES:
        assert any(f.startswith(module + ".") and f.endswith(".so") for f in files), (module, files)
        assert module + ".pyi" in files
    assert not [f for f in files if f.endswith("__init__.py")]
    check_imports(host)


def test_install_into_keeps_the_hosts_own_package_files(tmp_path):
    host = tmp_path / "host"
    own = {"core/__init__.py": "# host package\n", "schedule/__init__.py": "",
           "schedule/schedule.py": "schedule_manager = None\n", "ops_know/other.py": "X = 1\n"}
    for name, text in own.items():
        (host / name).parent.mkdir(parents=True, exist_ok=True)
        (host / name).write_text(text)
    subprocess.run([str(REPO_ROOT / "scripts" / "install-into"), str(host), sys.executable],
                   check=True, capture_output=True)
    for name, text in own.items():
        assert (host / name).read_text() == text
    files = built_files(host)
    for module in MODULES:
        assert any(f.startswith(module + ".") and f.endswith(".so") for f in files), (module, files)
