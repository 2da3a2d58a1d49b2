"""Loading an agent's agent.py, and building agents and workflows from it."""

from __future__ import annotations

import importlib.util
import sys
import textwrap
from pathlib import Path

import pytest

import core.spawnlet as spawnlet
from base.agent import BaseAgent
from base.workflow import BaseWorkflow
from core.spawnlet import AgentSpec, load_agent_spec_from_yaml
from support import python_env, run_python


@pytest.fixture
def make_spec(tmp_path):
    """An agent directory with the given agent.py; returns its parsed record."""

    def make(code: str | None, directory: str = "qa_agent", config: str = "agent: {name: QA}\nk: v\n"):
        folder = tmp_path / directory
        folder.mkdir()
        (folder / "agent.yaml").write_text(config)
        if code is not None:
            (folder / "agent.py").write_text(textwrap.dedent(code))
        return load_agent_spec_from_yaml(folder / "agent.yaml")

    return make


COUNTER = """
    import builtins
    builtins.spawnlet_runs = getattr(builtins, "spawnlet_runs", 0) + 1
    loads = 0
    loads += 1
"""


def test_load_module_runs_the_file_afresh_as_a_private_module(make_spec):
    spec = make_spec(COUNTER)
    first, second = spec._load_module(), spec._load_module()
    try:
        assert first is not second
        assert first.__name__ == second.__name__ == "morvo_agent_qa_agent"
        assert first.loads == second.loads == 1
        assert first.__file__ == str(spec.module_path)
        assert "morvo_agent_qa_agent" not in sys.modules
        import builtins
        assert builtins.spawnlet_runs == 2
    finally:
        import builtins
        del builtins.spawnlet_runs


def test_module_name_comes_from_the_directory_of_path(make_spec, tmp_path):
    spec = make_spec("", directory="dir name-1", config="agent: {name: Display}\n")
    other = tmp_path / "elsewhere.py"
    other.write_text("")
    spec.module_path = other
    assert spec._load_module().__name__ == "morvo_agent_dir name-1"


def test_missing_code_file_gives_none_without_asking_the_loader(make_spec, monkeypatch):
    calls = []
    monkeypatch.setattr(importlib.util, "spec_from_file_location", lambda *a: calls.append(a))
    no_code = make_spec(None, directory="none")
    assert no_code.module_path is None
    assert no_code._load_module() is None and no_code.create_agent() is None
    gone = make_spec("agent = None\n", directory="gone")
    gone.module_path.unlink()
    assert gone._load_module() is None and gone.create_workflow() is None
    empty = make_spec("", directory="empty")
    empty.module_path = ""
    assert empty._load_module() is None
    assert calls == []


def test_importlib_util_is_looked_up_at_call_time(make_spec, monkeypatch):
    spec = make_spec("x = 1\n")
    seen = []
    real_spec_from, real_from_spec = importlib.util.spec_from_file_location, importlib.util.module_from_spec

    def spec_from(name, location):
        seen.append(("spec", name, Path(location)))
        return real_spec_from(name, location)

    def from_spec(module_spec):
        seen.append(("module", module_spec.name))
        return real_from_spec(module_spec)

    monkeypatch.setattr(importlib.util, "spec_from_file_location", spec_from)
    monkeypatch.setattr(importlib.util, "module_from_spec", from_spec)
    assert spec._load_module().x == 1
    assert seen == [("spec", "morvo_agent_qa_agent", spec.module_path), ("module", "morvo_agent_qa_agent")]

    # No module spec, or one without a loader: nothing to load.
    monkeypatch.setattr(importlib.util, "spec_from_file_location", lambda name, location: None)
    assert spec._load_module() is None
    monkeypatch.setattr(importlib.util, "spec_from_file_location",
                        lambda name, location: importlib.machinery.ModuleSpec(name, None))
    assert spec._load_module() is None and spec.create_agent() is None


# agent.py -> what create_agent gives, as (class name, its .name) for agent objects.
AGENT_FACTORY_CASES = {
    "factory wins over the variable": (
        "from base.agent import BaseAgent\nagent = BaseAgent('ready')\n"
        "def create_agent(config):\n    return BaseAgent(config['k'])\n", ("BaseAgent", "v")),
    "factory returning None still wins": (
        "from base.agent import BaseAgent\nagent = BaseAgent('ready')\ndef create_agent(config):\n    return None\n",
        None),
    "factory result is not checked": ("def create_agent(config):\n    return {'plain': config['k']}\n", {"plain": "v"}),
    "callable object as factory": (
        "class Factory:\n    def __call__(self, config):\n        return ('called', config['k'])\n"
        "create_agent = Factory()\n", ("called", "v")),
    "a class as factory": (
        "from base.agent import BaseAgent\nclass create_agent(BaseAgent):\n    pass\n", ("create_agent", None)),
    "non-callable factory is ignored": (
        "from base.agent import BaseAgent\ncreate_agent = 'not callable'\nagent = BaseAgent('ready')\n",
        ("BaseAgent", "ready")),
    "ready instance of a subclass": (
        "from base.agent import BaseAgent\nclass Mine(BaseAgent):\n    pass\nagent = Mine('sub')\n", ("Mine", "sub")),
    "variable of the wrong class": ("agent = {'name': 'plain'}\n", None),
    "a workflow is not an agent": ("from base.workflow import BaseWorkflow\nagent = BaseWorkflow('w')\n", None),
    "nothing offered": ("x = 1\n", None),
}


def describe(result):
    if isinstance(result, BaseAgent):
        # A class used as factory is called with the config as its name argument.
        name = None if isinstance(result.name, dict) else result.name
        return type(result).__name__, name
    return result


@pytest.mark.parametrize("code,expected", AGENT_FACTORY_CASES.values(), ids=AGENT_FACTORY_CASES.keys())
def test_create_agent_order_of_preference(make_spec, code, expected):
    spec = make_spec(code)
    assert describe(spec.create_agent()) == expected


def test_factory_receives_the_records_config_object(make_spec):
    spec = make_spec("def create_agent(config):\n    return config\ndef create_workflow(*args):\n    return args\n")
    assert spec.create_agent() is spec.config
    spec.config = {"replaced": True}
    assert spec.create_agent() is spec.config
    assert spec.create_workflow() == (spec.config,)


def test_create_workflow_mirrors_create_agent(make_spec, tmp_path):
    ready = make_spec("from base.workflow import BaseWorkflow\nworkflow = BaseWorkflow('w')\n"
                      "agent = None\n", directory="ready", config="agent: {mode: workflow}\n")
    assert ready.mode == "workflow"
    result = ready.create_workflow()
    assert isinstance(result, BaseWorkflow) and result.name == "w"
    assert ready.create_agent() is None
    factory = make_spec("from base.workflow import BaseWorkflow\nworkflow = BaseWorkflow('ready')\n"
                        "def create_workflow(config):\n    return BaseWorkflow('built')\n", directory="factory")
    assert factory.create_workflow().name == "built"
    wrong = make_spec("from base.agent import BaseAgent\nworkflow = BaseAgent('a')\n", directory="wrong")
    assert wrong.create_workflow() is None


def test_each_build_runs_the_module_again(make_spec):
    spec = make_spec("import builtins\nbuiltins.spawnlet_builds = getattr(builtins, 'spawnlet_builds', 0) + 1\n"
                     "def create_agent(config):\n    return builtins.spawnlet_builds\n")
    import builtins
    try:
        assert spec.create_agent() == 1
        assert spec.create_agent() == 2
        spec.create_workflow()
        assert builtins.spawnlet_builds == 3
    finally:
        del builtins.spawnlet_builds


def test_base_classes_are_read_from_the_module_at_call_time(make_spec, monkeypatch):
    spec = make_spec("class Custom:\n    pass\nagent = Custom()\nworkflow = Custom()\n")
    assert spec.create_agent() is None
    monkeypatch.setattr(spawnlet, "BaseAgent", object)
    monkeypatch.setattr(spawnlet, "BaseWorkflow", object)
    assert type(spec.create_agent()).__name__ == "Custom"
    assert type(spec.create_workflow()).__name__ == "Custom"


def test_load_module_is_looked_up_on_the_record(make_spec):
    class Record(AgentSpec):
        def _load_module(self):
            import types
            module = types.ModuleType("fake")
            module.create_agent = lambda config: ("fake", config)
            return module

    record = Record("x", Path("x/agent.yaml"), {"c": 1})
    assert record.create_agent() == ("fake", {"c": 1})


ERROR_CASES = {
    "syntax error": ("def broken(:\n", SyntaxError),
    "failing import": ("import spawnlet_no_such_module\n", ModuleNotFoundError),
    "module-level error": ("raise LookupError('module code')\n", LookupError),
    "factory error": ("def create_agent(config):\n    raise ZeroDivisionError('factory')\n", ZeroDivisionError),
    "attribute error other than absence": (
        "def __getattr__(name):\n    raise RuntimeError(name)\n", RuntimeError),
    "interrupt in module code": ("raise KeyboardInterrupt\n", KeyboardInterrupt),
}


@pytest.mark.parametrize("code,error", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_errors_reach_the_caller_unchanged(make_spec, code, error):
    spec = make_spec(code)
    with pytest.raises(error):
        spec.create_agent()
    assert "morvo_agent_qa_agent" not in sys.modules


def test_absent_attribute_through_module_getattr_counts_as_none(make_spec):
    spec = make_spec("def __getattr__(name):\n    raise AttributeError(name)\n")
    assert spec.create_agent() is None


@pytest.mark.parametrize("missing", ["base.agent", "base.workflow"])
def test_import_needs_the_host_base_modules(tmp_path, missing):
    package, module = missing.split(".")
    (tmp_path / package).mkdir()
    (tmp_path / package / "__init__.py").write_text("")
    for name, cls in [("agent", "BaseAgent"), ("workflow", "BaseWorkflow")]:
        if name != module:
            (tmp_path / package / f"{name}.py").write_text(f"class {cls}:\n    pass\n")
    env = python_env(standins=False)
    env["PYTHONPATH"] += ":" + str(tmp_path)
    proc = run_python("import core.spawnlet", env=env, check=False)
    assert proc.returncode != 0
    assert "ModuleNotFoundError" in proc.stderr and missing in proc.stderr


def test_example_agents_build_as_the_demo_shows():
    examples = Path(__file__).resolve().parent.parent / "examples"
    env = python_env(standins=False)
    env["PYTHONPATH"] += ":" + str(examples / "host")
    out = run_python(f"import runpy; runpy.run_path({str(examples / 'demo_spawnlet.py')!r}, run_name='__main__')",
                     env=env).stdout
    assert "4 found, left out: broken" in out
    assert "create_workflow() -> <BaseWorkflow '日报工作流'" in out
    assert "create_agent() -> <BaseAgent '巡检助手'>" in out
    assert "create_agent() -> <QaAgent '运维问答助手'" in out
    assert "plain_chat: name='plain_chat'" in out
