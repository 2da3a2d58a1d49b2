"""discover_agents: which agent.yaml files are found, their order, and broken entries."""

from __future__ import annotations

import errno
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import core.spawnlet as spawnlet
from core.spawnlet import discover_agents

from support import file_modes_apply, python_env


def agent(root: Path, directory: str, text: str = "agent: {}\n") -> Path:
    folder = root / directory
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "agent.yaml").write_text(text, encoding="utf-8")
    return folder / "agent.yaml"


def reference(root) -> list[Path]:
    """What the host's own glob finds, in its order, less dangling links (which
    the glob of 3.13 yields and those before it do not)."""
    return sorted(p for p in Path(root).glob("*/agent.yaml") if p.exists())


def test_order_is_by_directory_name_and_broken_entries_are_left_out(tmp_path):
    for name in ["b", "a", "a_x"]:
        agent(tmp_path, name, f"agent: {{name: agent-{name}}}\n")
    agent(tmp_path, "a_broken", "- not\n- a mapping\n")
    agent(tmp_path, "a_bad_yaml", "agent: [1,\n")
    agent(tmp_path, "a_undecodable").write_bytes(b"agent: {name: \xff}\n")
    (tmp_path / "a_dir_config" / "agent.yaml").mkdir(parents=True)
    specs = discover_agents(tmp_path)
    assert [s.name for s in specs] == ["agent-a", "agent-a_x", "agent-b"]
    assert [s.path for s in specs] == [tmp_path / n / "agent.yaml" for n in ["a", "a_x", "b"]]
    assert type(specs) is list


def test_order_is_by_code_point(tmp_path):
    names = ["b", "B", "a", "a_x", "a-x", "a.x", "ab", "a", "_z", "Zeta", "é", "z", "中文", "\U0001f600", "ａ",
             "x\udcff"]
    for name in dict.fromkeys(names):
        agent(tmp_path, name)
    found = [s.path for s in discover_agents(tmp_path)]
    assert found == reference(tmp_path)
    assert [p.parent.name for p in found] == sorted(set(names))


def test_every_immediate_sub_directory_counts_hidden_ones_too(tmp_path):
    agent(tmp_path, ".hidden")
    agent(tmp_path, "visible")
    agent(tmp_path, "deep/inner")                       # two levels down: not found
    (tmp_path / "agent.yaml").write_text("agent: {}\n")  # in the root itself: not found
    (tmp_path / "empty").mkdir()
    (tmp_path / "wrong_case").mkdir()
    (tmp_path / "wrong_case" / "Agent.yaml").write_text("agent: {}\n")
    (tmp_path / "plain_file").write_text("agent: {}\n")
    specs = discover_agents(tmp_path)
    assert [s.name for s in specs] == [".hidden", "visible"]
    assert [s.path for s in specs] == reference(tmp_path)


def test_symbolic_links(tmp_path):
    outside = tmp_path / "outside"
    agent(outside, "real", "agent: {name: linked}\n")
    root = tmp_path / "agents"
    root.mkdir()
    (root / "linked").symlink_to(outside / "real", target_is_directory=True)
    (root / "dangling").symlink_to(tmp_path / "nowhere")
    (root / "config_link").mkdir()
    (root / "config_link" / "agent.yaml").symlink_to(outside / "real" / "agent.yaml")
    (root / "config_dangling").mkdir()
    (root / "config_dangling" / "agent.yaml").symlink_to(tmp_path / "nowhere.yaml")
    specs = discover_agents(root)
    assert [s.path for s in specs] == [root / "config_link" / "agent.yaml", root / "linked" / "agent.yaml"]
    assert specs == [spawnlet.load_agent_spec_from_yaml(p) for p in reference(root)]
    # The path is built from the root as given, not resolved through the link.
    assert specs[1].name == "linked" and specs[1].path.parent.name == "linked"


def test_paths_are_built_from_the_root_as_passed(tmp_path, monkeypatch):
    agent(tmp_path / "agents", "qa", "agent: {}\n")
    (tmp_path / "agents" / "qa" / "agent.py").write_text("")
    monkeypatch.chdir(tmp_path)
    for root in ["agents", "./agents/", "agents/../agents", Path("agents")]:
        [spec] = discover_agents(root)
        assert spec.path == Path(root) / "qa" / "agent.yaml"
        assert spec.module_path == Path(root) / "qa" / "agent.py"
        # The same objects as pathlib's own, not merely equal ones.
        assert (str(spec.path), spec.path.parts, spec.path.parent.name) == (
            str(Path(root) / "qa" / "agent.yaml"), (Path(root) / "qa" / "agent.yaml").parts, "qa")
        assert type(spec.path) is type(spec.module_path) is type(Path(root))
        assert not spec.path.is_absolute()
    [spec] = discover_agents(agents_root=tmp_path / "agents")
    assert spec.path == tmp_path / "agents" / "qa" / "agent.yaml"


def test_root_that_is_missing_or_not_a_directory(tmp_path):
    assert discover_agents(tmp_path / "missing") == []
    (tmp_path / "file").write_text("agent: {}\n")
    assert discover_agents(tmp_path / "file") == []
    assert discover_agents(tmp_path) == []  # exists, holds no agents
    assert discover_agents(str(tmp_path) + "/with\0nul") == []


def test_unreadable_entries_are_left_out(tmp_path):
    agent(tmp_path, "a")
    agent(tmp_path, "b_locked")
    agent(tmp_path, "c_unreadable").chmod(0)
    (tmp_path / "b_locked").chmod(0)
    try:
        with file_modes_apply():
            assert [s.name for s in discover_agents(tmp_path)] == ["a"]
    finally:
        (tmp_path / "b_locked").chmod(0o755)


@pytest.mark.parametrize("value,given", [(None, "NoneType"), (1.5, "float"), (b"agents", "bytes")])
def test_argument_type(value, given):
    with pytest.raises(TypeError) as caught:
        discover_agents(value)
    assert str(caught.value) == f"agents_root must be str or os.PathLike, not {given}"


class Stop(BaseException):
    pass


@pytest.mark.parametrize("raised,passes", [
    (KeyboardInterrupt, True), (SystemExit, True), (Stop, True),
    (RuntimeError, False), (OSError, False), (MemoryError, False), (TypeError, False),
])
def test_only_ordinary_errors_are_swallowed(tmp_path, monkeypatch, raised, passes):
    for name in ["a", "b", "c"]:
        agent(tmp_path, name, f"agent: {{name: {name}}}\n")
    real = spawnlet.AgentSpec

    def make(name, *args):
        if name == "b":
            raise raised("stop here")
        return real(name, *args)

    # Records are made through the module's AgentSpec as it is at call time.
    monkeypatch.setattr(spawnlet, "AgentSpec", make)
    if passes:
        with pytest.raises(raised):
            discover_agents(tmp_path)
    else:
        assert [s.name for s in discover_agents(tmp_path)] == ["a", "c"]



def test_entries_are_parsed_through_the_modules_loader_as_it_is_now(tmp_path, monkeypatch):
    for name in ["a", "b"]:
        agent(tmp_path, name)
    (tmp_path / "a_empty").mkdir()
    (tmp_path / "a_file").write_text("")
    (tmp_path / "a_dir_config" / "agent.yaml").mkdir(parents=True)
    seen = []

    def loader(path):
        seen.append(path)
        return ("parsed", path.parent.name)

    monkeypatch.setattr(spawnlet, "load_agent_spec_from_yaml", loader)
    assert discover_agents(tmp_path) == [("parsed", "a"), ("parsed", "a_dir_config"), ("parsed", "b")]
    assert seen == reference(tmp_path)


def python_discovery(agents_root: Path) -> list[tuple]:
    """The discovery as plain Python with PyYAML, for comparison."""
    import yaml

    found = []
    for agent_yaml in sorted(Path(agents_root).glob("*/agent.yaml")):
        try:
            with open(agent_yaml, "r", encoding="utf-8") as stream:
                config = yaml.safe_load(stream) or {}
        except Exception:
            continue
        if not isinstance(config, dict):
            continue
        section = config.get("agent") if isinstance(config.get("agent"), dict) else None
        name = (section.get("name") if section else None) or agent_yaml.parent.name
        code = agent_yaml.parent / "agent.py"
        found.append((name, agent_yaml, config, section.get("description", "") if section else "",
                      code if code.exists() else None, section.get("mode", "") if section else ""))
    return found


def test_same_records_as_python_with_pyyaml(tmp_path):
    from test_spawnlet_parsing import CASES

    for index, (text, *_) in enumerate(CASES.values()):
        agent(tmp_path, f"case{index:02d}", text)
        if index % 2:
            (tmp_path / f"case{index:02d}" / "agent.py").write_text("")
    for name, text in [("x_list", "- a\n"), ("x_text", "plain\n"), ("x_bad", "a: b: c\n"),
                       ("x_tag", "!!python/name:os.system\n"), ("x_anchor", "a: &v [1]\nb: *v\n"),
                       ("x_types", "agent: {name: 2001-02-03, description: 0x1f, mode: 1:20}\n")]:
        agent(tmp_path, name, text)
    native = [tuple(getattr(s, f) for f in ("name", "path", "config", "description", "module_path", "mode"))
              for s in discover_agents(tmp_path)]
    expected = python_discovery(tmp_path)
    assert native == expected
    assert [tuple(map(type, record)) for record in native] == [tuple(map(type, r)) for r in expected]
    anchored = next(r for r in native if r[1].parent.name == "x_anchor")[2]
    assert anchored["a"] is anchored["b"]


def hostile_tree(root: Path) -> None:
    """Valid agents a and z around entries that must neither block nor fill memory."""
    agent(root, "a", "agent: {name: first}\n")
    agent(root, "z", "agent: {name: last}\n")
    (root / "b_fifo").mkdir()
    os.mkfifo(root / "b_fifo" / "agent.yaml")                              # no writer ever comes
    (root / "c_zero").mkdir()
    (root / "c_zero" / "agent.yaml").symlink_to("/dev/zero")               # never ends
    (root / "d_huge").mkdir()
    with open(root / "d_huge" / "agent.yaml", "wb") as huge:               # 64 MiB and one byte, sparse
        huge.truncate((64 << 20) + 1)


def test_files_that_block_or_never_end_are_bad_entries(tmp_path):
    hostile_tree(tmp_path)
    os.mkfifo(tmp_path / "fifo_entry")  # an entry, and as a root of its own
    # In a child: before these were refused, discovery hung on the FIFO with
    # Ctrl+C ignored, or grew a buffer on /dev/zero until it failed. Every
    # descriptor it opened is closed again.
    code = textwrap.dedent(f"""
        import os
        from core.spawnlet import discover_agents
        open_before = sorted(os.listdir("/proc/self/fd"))
        print([s.name for s in discover_agents({str(tmp_path)!r})], flush=True)
        print(discover_agents({str(tmp_path / "fifo_entry")!r}), flush=True)
        assert sorted(os.listdir("/proc/self/fd")) == open_before
    """)
    child = subprocess.Popen([sys.executable, "-P", "-c", code], env=python_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        try:
            out, errors = child.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGINT)
            out, errors = child.communicate(timeout=5)
            pytest.fail(f"discovery blocked; after Ctrl+C: {errors[-500:]}")
    finally:
        child.kill()
    assert child.returncode == 0, errors
    assert out == "['first', 'last']\n[]\n"


def test_loading_such_a_file_directly_fails_at_once(tmp_path):
    hostile_tree(tmp_path)
    for entry in ["b_fifo", "c_zero"]:
        path = tmp_path / entry / "agent.yaml"
        with pytest.raises(OSError) as caught:
            spawnlet.load_agent_spec_from_yaml(path)
        assert type(caught.value) is OSError and caught.value.errno == errno.EINVAL
        assert str(caught.value) == f"[Errno 22] Not a regular file: '{path}'"
    huge = tmp_path / "d_huge" / "agent.yaml"
    with pytest.raises(OSError) as caught:
        spawnlet.load_agent_spec_from_yaml(huge)
    assert type(caught.value) is OSError and caught.value.errno == errno.EFBIG
    assert str(caught.value) == f"[Errno 27] File too large: '{huge}'" and caught.value.filename == str(huge)
