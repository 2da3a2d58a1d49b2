"""load_agent_spec_from_yaml: what is read from agent.yaml, and how it fails."""

from __future__ import annotations

from pathlib import Path

import pytest

import core.spawnlet as spawnlet
from core.spawnlet import AgentSpec, load_agent_spec_from_yaml

from support import file_modes_apply


def write_agent(root: Path, directory: str, text: str | bytes, *, code: bool = False) -> Path:
    folder = root / directory
    folder.mkdir(parents=True, exist_ok=True)
    config = folder / "agent.yaml"
    if isinstance(text, bytes):
        config.write_bytes(text)
    else:
        config.write_text(text, encoding="utf-8")
    if code:
        (folder / "agent.py").write_text("")
    return config


# (agent.yaml text, expected name, description, mode, config); "<dir>" is the directory name.
CASES = {
    "full section": (
        "agent:\n  name: QA helper\n  description: answers questions\n  mode: workflow\nother: 1\n",
        "QA helper", "answers questions", "workflow",
        {"agent": {"name": "QA helper", "description": "answers questions", "mode": "workflow"}, "other": 1}),
    "empty file": ("", "<dir>", "", "", {}),
    "comment only": ("# nothing here\n", "<dir>", "", "", {}),
    "false": ("false\n", "<dir>", "", "", {}),
    "zero": ("0\n", "<dir>", "", "", {}),
    "empty string": ("''\n", "<dir>", "", "", {}),
    "empty list": ("[]\n", "<dir>", "", "", {}),
    "empty mapping": ("{}\n", "<dir>", "", "", {}),
    "agent is a string": ("agent: helper\n", "<dir>", "", "", {"agent": "helper"}),
    "agent is a list": ("agent: [name, x]\n", "<dir>", "", "", {"agent": ["name", "x"]}),
    "agent is null": ("agent:\n", "<dir>", "", "", {"agent": None}),
    "name empty": ("agent: {name: ''}\n", "<dir>", "", "", {"agent": {"name": ""}}),
    "name null": ("agent: {name: null, mode: m}\n", "<dir>", "", "m", {"agent": {"name": None, "mode": "m"}}),
    "name zero": ("agent: {name: 0}\n", "<dir>", "", "", {"agent": {"name": 0}}),
    "name false": ("agent: {name: no}\n", "<dir>", "", "", {"agent": {"name": False}}),
    "name not text": ("agent: {name: 42}\n", 42, "", "", {"agent": {"name": 42}}),
    "name a list": ("agent: {name: [a]}\n", ["a"], "", "", {"agent": {"name": ["a"]}}),
    "description null": ("agent: {description: null, mode: ~}\n", "<dir>", None, None,
                         {"agent": {"description": None, "mode": None}}),
    "description not text": ("agent: {description: 1.5}\n", "<dir>", 1.5, "", {"agent": {"description": 1.5}}),
    "top-level keys unread": ("name: top\ndescription: top\nmode: workflow\n", "<dir>", "", "",
                              {"name": "top", "description": "top", "mode": "workflow"}),
    "bom and crlf": ("\ufeffagent:\r\n  name: crlf\r\n", "crlf", "", "", {"agent": {"name": "crlf"}}),
}


@pytest.mark.parametrize("text,name,description,mode,config", CASES.values(), ids=CASES.keys())
def test_fields_read_from_agent_yaml(tmp_path, text, name, description, mode, config):
    path = write_agent(tmp_path, "qa_agent", text)
    spec = load_agent_spec_from_yaml(path)
    assert type(spec) is AgentSpec
    assert spec.name == ("qa_agent" if name == "<dir>" else name)
    assert type(spec.name) is type("qa_agent" if name == "<dir>" else name)
    assert spec.description == description and type(spec.description) is type(description)
    assert spec.mode == mode and type(spec.mode) is type(mode)
    assert spec.config == config and type(spec.config) is dict
    assert spec.path is path
    assert spec.module_path is None


def test_empty_document_gives_a_fresh_mapping_each_time(tmp_path):
    path = write_agent(tmp_path, "a", "")
    first, second = load_agent_spec_from_yaml(path), load_agent_spec_from_yaml(path)
    first.config["x"] = 1
    assert second.config == {}


@pytest.mark.parametrize("text", ["- a\n- b\n", "just text\n", "42\n", "!!set {a, b}\n", "!!omap [a: 1]\n"])
def test_a_document_that_is_not_a_mapping_is_rejected(tmp_path, text):
    path = write_agent(tmp_path, "qa", text)
    with pytest.raises(ValueError) as caught:
        load_agent_spec_from_yaml(path)
    assert type(caught.value) is ValueError
    assert str(caught.value) == f"agent 配置格式错误: {path}"


@pytest.mark.parametrize("where", ["qa/agent.yaml", "plain_file/agent.yaml", "with\0nul/agent.yaml"])
def test_missing_file(tmp_path, where):
    (tmp_path / "plain_file").write_text("")
    path = tmp_path / where
    with pytest.raises(FileNotFoundError) as caught:
        load_agent_spec_from_yaml(path)
    assert caught.value.args == (f"未找到 agent 配置文件: {path}",)


def test_a_directory_is_the_file_systems_error(tmp_path):
    (tmp_path / "qa" / "agent.yaml").mkdir(parents=True)
    with pytest.raises(IsADirectoryError) as caught:
        load_agent_spec_from_yaml(tmp_path / "qa" / "agent.yaml")
    assert caught.value.filename == str(tmp_path / "qa" / "agent.yaml")


def test_an_unreadable_file_is_the_file_systems_error(tmp_path):
    path = write_agent(tmp_path, "qa", "agent: {}\n")
    path.chmod(0)
    with file_modes_apply(), pytest.raises(PermissionError) as caught:
        load_agent_spec_from_yaml(path)
    assert caught.value.filename == str(path)


def test_reader_errors_pass_unchanged(tmp_path):
    yaml = pytest.importorskip("yaml")
    path = write_agent(tmp_path, "bad", "agent: [1, 2\n")
    with pytest.raises(yaml.parser.ParserError) as caught:
        load_agent_spec_from_yaml(path)
    assert str(caught.value) == (f'while parsing a flow sequence\n  in "{path}", line 1, column 8\n'
                                 f"expected ',' or ']', but got '<stream end>'\n  in \"{path}\", line 2, column 1")
    for data in (b"agent: {name: caf\xe9}\n", b"agent:\r\n  name: caf\xe9\r\n"):
        path = write_agent(tmp_path, "latin", data)
        with pytest.raises(UnicodeDecodeError) as caught:
            load_agent_spec_from_yaml(path)
        with pytest.raises(UnicodeDecodeError) as expected, open(path, encoding="utf-8") as stream:
            stream.read()
        assert str(caught.value) == str(expected.value)
    # Tags that safe loading does not construct are refused, not executed.
    path = write_agent(tmp_path, "tag", "x: !!python/object/apply:os.getcwd []\n")
    with pytest.raises(yaml.constructor.ConstructorError) as caught:
        load_agent_spec_from_yaml(path)
    assert str(caught.value) == ("could not determine a constructor for the tag "
                                 f"'tag:yaml.org,2002:python/object/apply:os.getcwd'\n  in \"{path}\", line 1, column 4")


@pytest.mark.parametrize("text", [
    "a: *missing\n",
    "x: !local bar\n",
    "{[1]: 2}\n",
    "\ufeffa: 1\r\nb: &x 1\r\nc: &x 2\r\nd: *y\r\n",
    "a: 1\n---\nb: 2\n",
])
def test_reader_error_text_is_what_reading_the_file_gives(tmp_path, text):
    # Read from a file, PyYAML names the file in each mark and quotes no source line.
    yaml = pytest.importorskip("yaml")
    path = write_agent(tmp_path, "qa", text)
    with open(path, encoding="utf-8") as stream, pytest.raises(yaml.MarkedYAMLError) as theirs:
        yaml.safe_load(stream)
    with pytest.raises(spawnlet.YAMLError) as ours:
        load_agent_spec_from_yaml(path)
    assert type(ours.value) is type(theirs.value)
    assert str(ours.value) == str(theirs.value)
    assert f'in "{path}", line' in str(ours.value)
    # A file's marks carry no text: PyYAML reads it piecewise.
    fields = ("name", "index", "line", "column", "buffer", "pointer")
    for mark in ("context_mark", "problem_mark"):
        mine, reference = getattr(ours.value, mark), getattr(theirs.value, mark)
        assert (mine is None) == (reference is None)
        if mine is not None:
            assert [getattr(mine, f) for f in fields] == [getattr(reference, f) for f in fields]


def test_module_path_is_set_only_when_agent_py_exists_at_parse_time(tmp_path):
    path = write_agent(tmp_path, "qa", "agent: {}\n")
    before = load_agent_spec_from_yaml(path)
    (tmp_path / "qa" / "agent.py").write_text("")
    after = load_agent_spec_from_yaml(path)
    assert before.module_path is None
    assert after.module_path == tmp_path / "qa" / "agent.py"
    assert isinstance(after.module_path, Path)


def test_relative_path_is_kept_as_given(tmp_path, monkeypatch):
    write_agent(tmp_path, "qa", "agent: {}\n", code=True)
    monkeypatch.chdir(tmp_path)
    spec = load_agent_spec_from_yaml("qa/../qa/agent.yaml")
    assert spec.path == Path("qa/../qa/agent.yaml")
    assert type(spec.path) is type(Path())
    assert spec.module_path == Path("qa/../qa/agent.py")
    assert spec.name == "qa"
    spec = load_agent_spec_from_yaml(agent_yaml=Path("qa/agent.yaml"))
    assert spec.path == Path("qa/agent.yaml") and not spec.path.is_absolute()


def test_path_like_argument(tmp_path):
    path = write_agent(tmp_path, "qa", "agent: {name: x}\n")

    class Location:
        def __fspath__(self):
            return str(path)

    spec = load_agent_spec_from_yaml(Location())
    assert spec.path == path and type(spec.path) is type(path)


@pytest.mark.parametrize("value,given", [(None, "NoneType"), (3, "int"), (b"agent.yaml", "bytes"),
                                         (["agent.yaml"], "list")])
def test_argument_type(value, given):
    with pytest.raises(TypeError) as caught:
        load_agent_spec_from_yaml(value)
    assert str(caught.value) == f"agent_yaml must be str or os.PathLike, not {given}"
