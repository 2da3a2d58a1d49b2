"""Settings computed when rootwise is first imported; each case runs a fresh interpreter."""

from __future__ import annotations

import json
import os
import shutil
from pathlib import Path

import pytest

from support import HOST_TREE, module_file, python_env, run_python

PUBLISHED = [
    "PROJECT_ROOT", "env_root", "AGENTS_ROOT", "DEFAULT_AGENT_PATH", "DEFAULT_SKILL_PATH",
    "DEFAULT_MCP_PATH", "DEFAULT_DATA_ROOT", "DEFAULT_DB_PATH", "DEFAULT_JSON_EXPORT_ROOT",
    "DEFAULT_LOG_PATH", "DEFAULT_SERVER_PORT", "DEFAULT_BASE_URL",
]

# Prints the published values (in namespace order, with their exact types) and sys.path.
REPORT = """
import json, sys
{prelude}
import rootwise
names = [n for n in vars(rootwise) if not n.startswith('__')]
print(json.dumps({{
    'names': names,
    'values': {{n: str(getattr(rootwise, n)) if getattr(rootwise, n) is not None else None for n in names}},
    'types': {{n: type(getattr(rootwise, n)).__name__ for n in names}},
    'path': sys.path,
    'doc': rootwise.__doc__,
}}))
"""


def settings(env_root: str | None = None, *, cwd: Path | None = None, prelude: str = "",
             pythonpath: str | None = None) -> dict:
    env = python_env()
    if env_root is not None:
        env["TALVEN_ROOT"] = env_root
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    out = run_python(REPORT.format(prelude=prelude), cwd=cwd, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def test_default_root_is_the_module_directory(tmp_path):
    report = settings(cwd=tmp_path)
    root = HOST_TREE.resolve()
    assert report["names"] == PUBLISHED
    assert report["doc"] == "全局变量初始化"
    assert report["values"] == {
        "PROJECT_ROOT": str(root),
        "env_root": None,
        "AGENTS_ROOT": str(root / "agents"),
        "DEFAULT_AGENT_PATH": str(root / "agents" / "qa_agent" / "agent.yaml"),
        "DEFAULT_SKILL_PATH": str(root / "ops_skill"),
        "DEFAULT_MCP_PATH": str(root / "ops_mcp" / "mcp.json"),
        "DEFAULT_DATA_ROOT": str(root / "data"),
        "DEFAULT_DB_PATH": str(root / "data" / "morvo_storage.db"),
        "DEFAULT_JSON_EXPORT_ROOT": str(root / "data" / "json"),
        "DEFAULT_LOG_PATH": str(root / "log"),
        "DEFAULT_SERVER_PORT": "18008",
        "DEFAULT_BASE_URL": "http://127.0.0.1:18008",
    }
    path_types = {n for n, t in report["types"].items() if t == "PosixPath"}
    assert path_types == set(PUBLISHED) - {"env_root", "DEFAULT_SERVER_PORT", "DEFAULT_BASE_URL"}
    assert report["types"]["DEFAULT_SERVER_PORT"] == "int"
    assert report["types"]["DEFAULT_BASE_URL"] == "str"
    assert report["types"]["env_root"] == "NoneType"


def test_repository_root_from_the_command_line():
    # What a developer types at the top of the checkout.
    proc = run_python("import rootwise; print(rootwise.PROJECT_ROOT)", cwd=HOST_TREE)
    assert proc.stdout.strip() == str(HOST_TREE.resolve())


@pytest.mark.parametrize("kind", ["absolute", "relative", "missing", "symlink"])
def test_root_from_environment(tmp_path, kind):
    work = tmp_path / "work"
    (work / "proj").mkdir(parents=True)
    (tmp_path / "real").mkdir()
    (work / "link").symlink_to(tmp_path / "real")
    raw, expected = {
        "absolute": (str(work / "proj"), work / "proj"),
        "relative": ("proj/../proj", work / "proj"),
        "missing": ("does/not/exist", work / "does" / "not" / "exist"),
        "symlink": ("link", tmp_path / "real"),
    }[kind]
    report = settings(raw, cwd=work)
    assert report["values"]["env_root"] == raw
    assert report["types"]["env_root"] == "str"
    # The variable names the root itself, resolved; nothing is created.
    assert report["values"]["PROJECT_ROOT"] == str(expected.resolve())
    assert report["values"]["DEFAULT_LOG_PATH"] == str(expected.resolve() / "log")
    assert report["path"][0] == str(expected.resolve())
    assert not (work / "does").exists()


def test_empty_environment_value_counts_as_unset(tmp_path):
    report = settings("", cwd=tmp_path)
    assert report["values"]["env_root"] == ""
    assert report["values"]["PROJECT_ROOT"] == str(HOST_TREE.resolve())


def test_packaged_mode_uses_the_executable_and_ignores_the_environment(tmp_path):
    real = tmp_path / "dist" / "bin"
    real.mkdir(parents=True)
    (real / "assistant").write_text("")
    (tmp_path / "assistant-link").symlink_to(real / "assistant")
    prelude = f"sys.frozen = False\nsys.executable = {str(tmp_path / 'assistant-link')!r}"
    report = settings(str(tmp_path / "ignored"), prelude=prelude)
    assert report["values"]["PROJECT_ROOT"] == str(real.resolve())
    assert "env_root" not in report["names"]
    assert report["names"] == [n for n in PUBLISHED if n != "env_root"]


def test_search_path_entry_is_added_once_at_the_front(tmp_path):
    root = tmp_path / "root"
    added = settings(str(root))
    assert added["path"][0] == str(root)
    assert added["path"].count(str(root)) == 1

    # Already present further down: neither duplicated nor moved.
    prelude = f"sys.path.append({str(root)!r})"
    present = settings(str(root), prelude=prelude)
    assert present["path"].count(str(root)) == 1
    assert present["path"][-1] == str(root)


@pytest.mark.parametrize("via_symlink", [False, True], ids=["copy", "symlink"])
def test_module_file_elsewhere_decides_the_root(tmp_path, via_symlink):
    built = module_file("rootwise")
    copy_dir = tmp_path / "copy"
    copy_dir.mkdir()
    shutil.copy2(built, copy_dir / built.name)
    if via_symlink:
        link_dir = tmp_path / "links"
        link_dir.mkdir()
        (link_dir / built.name).symlink_to(copy_dir / built.name)
        import_dir, expected = link_dir, copy_dir
    else:
        import_dir, expected = copy_dir, copy_dir
    report = settings(pythonpath=str(import_dir), cwd=tmp_path)
    assert report["values"]["PROJECT_ROOT"] == str(expected.resolve())
    assert report["path"].count(str(expected.resolve())) == 1


def test_values_are_fixed_at_first_import(tmp_path):
    code = (
        "import os, rootwise, importlib\n"
        f"os.environ['TALVEN_ROOT'] = {str(tmp_path)!r}\n"
        f"os.chdir({str(tmp_path)!r})\n"
        "import rootwise as again\n"
        "print(again.PROJECT_ROOT)\n"
    )
    assert run_python(code).stdout.strip() == str(HOST_TREE.resolve())


def test_root_is_this_module_file_under_a_host_that_shares_native_symbols(tmp_path):
    # Some hosts load extensions with RTLD_GLOBAL; another native module of the
    # tree loaded first must not answer where rootwise lives.
    prelude = ("import os\nsys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)\n"
               "import schedule.handlers.cronvane")
    report = settings(cwd=tmp_path, prelude=prelude)
    assert report["values"]["PROJECT_ROOT"] == str(HOST_TREE.resolve())
