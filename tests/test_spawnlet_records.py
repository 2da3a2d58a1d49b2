"""AgentSpec behaves as the host's dataclass record."""

from __future__ import annotations

import copy
import dataclasses
import pickle
from pathlib import Path

import pytest

import core.spawnlet as spawnlet
from core.spawnlet import AgentSpec

FIELDS = ["name", "path", "config", "description", "module_path", "mode"]


def test_is_a_dataclass_with_six_fields_in_order_and_three_defaults():
    assert dataclasses.is_dataclass(AgentSpec)
    fields = dataclasses.fields(AgentSpec)
    assert [f.name for f in fields] == FIELDS
    defaults = [f.default for f in fields]
    assert defaults[:3] == [dataclasses.MISSING] * 3
    assert defaults[3:] == ["", None, ""]
    assert AgentSpec.__module__ == "core.spawnlet"
    assert AgentSpec.__qualname__ == "AgentSpec"
    assert AgentSpec.__bases__ == (object,)


def test_construction_by_position_and_by_name_agree():
    path = Path("/agents/qa/agent.yaml")
    by_position = AgentSpec("qa", path, {"a": 1}, "d", path.with_name("agent.py"), "workflow")
    by_name = AgentSpec(mode="workflow", module_path=path.with_name("agent.py"), description="d",
                        config={"a": 1}, path=path, name="qa")
    assert by_position == by_name
    minimal = AgentSpec("qa", path, {})
    assert (minimal.description, minimal.module_path, minimal.mode) == ("", None, "")


@pytest.mark.parametrize("args, missing", [
    ((), "3 required positional arguments: 'name', 'path', and 'config'"),
    (("qa",), "2 required positional arguments: 'path' and 'config'"),
    (("qa", Path("x")), "1 required positional argument: 'config'"),
])
def test_required_fields_are_required(args, missing):
    with pytest.raises(TypeError) as caught:
        AgentSpec(*args)
    assert str(caught.value) == f"AgentSpec.__init__() missing {missing}"


def test_equality_covers_every_field():
    base = AgentSpec("qa", Path("a/agent.yaml"), {"k": 1}, "d", Path("a/agent.py"), "m")
    assert base == copy.deepcopy(base)
    for field, other in [("name", "qb"), ("path", Path("b/agent.yaml")), ("config", {"k": 2}),
                         ("description", "e"), ("module_path", None), ("mode", "workflow")]:
        assert base != dataclasses.replace(base, **{field: other}), field
    assert base != ("qa", Path("a/agent.yaml"), {"k": 1}, "d", Path("a/agent.py"), "m")


def test_repr_names_every_field():
    spec = AgentSpec("qa", Path("a/agent.yaml"), {"k": 1}, mode="workflow")
    assert repr(spec) == ("AgentSpec(name='qa', path=PosixPath('a/agent.yaml'), config={'k': 1}, "
                          "description='', module_path=None, mode='workflow')")


def test_mutable_and_unhashable():
    spec = AgentSpec("qa", Path("a/agent.yaml"), {})
    spec.mode = "workflow"
    spec.name = "other"
    assert (spec.name, spec.mode) == ("other", "workflow")
    assert AgentSpec.__hash__ is None
    with pytest.raises(TypeError, match="^unhashable type: 'AgentSpec'$"):
        hash(spec)


def test_dataclass_helpers_and_pickling_work():
    spec = AgentSpec("qa", Path("a/agent.yaml"), {"k": [1]}, "d")
    assert dataclasses.asdict(spec) == {"name": "qa", "path": Path("a/agent.yaml"), "config": {"k": [1]},
                                        "description": "d", "module_path": None, "mode": ""}
    assert dataclasses.astuple(spec)[0] == "qa"
    assert dataclasses.replace(spec, mode="workflow").mode == "workflow"
    assert pickle.loads(pickle.dumps(spec)) == spec


def test_operations_are_methods_of_the_record():
    spec = AgentSpec("qa", Path("a/agent.yaml"), {})
    # No code file: every operation answers None.
    assert spec._load_module() is None
    assert spec.create_agent() is None
    assert spec.create_workflow() is None
    with pytest.raises(TypeError, match=r"^AgentSpec\.create_agent\(\) takes 1 positional argument but 2 were given$"):
        spec.create_agent(1)


def test_module_exposes_the_host_base_classes():
    from base.agent import BaseAgent
    from base.workflow import BaseWorkflow
    assert spawnlet.BaseAgent is BaseAgent
    assert spawnlet.BaseWorkflow is BaseWorkflow
