"""What the shipped .pyi stubs promise beyond the names and signatures that
stubtest compares in the type checks: which members are coroutine functions to
the frameworks that dispatch on it, and module attribute lookup."""

from __future__ import annotations

import ast
import asyncio
import importlib
import inspect
import sys

import pytest

from support import REPO_ROOT

MODULES = ["rootwise", "core.spawnlet", "ops_know.veldra", "schedule.handlers.cronvane"]


def instances_for_binding():
    """An instance of each class whose methods a host calls bound (made without any request)."""
    from ops_know import veldra
    return {"AsyncSession": veldra.AsyncSession("http://127.0.0.1:1"),
            "Veldra": veldra.Veldra([], url="http://127.0.0.1:1")}


@pytest.mark.parametrize("dotted", MODULES)
def test_async_members_are_coroutine_functions(dotted):
    """A member the stub declares `async def` is a coroutine function to asyncio
    (and to inspect from 3.12 on), reached through the class or an instance;
    every other member is not, so frameworks that dispatch on it call each
    one the right way."""
    module = importlib.import_module(dotted)
    stub_file = REPO_ROOT.joinpath(*dotted.split(".")).with_suffix(".pyi")
    instances = instances_for_binding() if dotted == "ops_know.veldra" else {}
    checked = 0
    for node in ast.parse(stub_file.read_text(encoding="utf-8")).body:
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(module, node.name)
        for member in node.body:
            if not isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)) or member.name == "__init__":
                continue
            declared_async = isinstance(member, ast.AsyncFunctionDef)
            reached = [getattr(cls, member.name)]
            if node.name in instances:
                reached.append(getattr(instances[node.name], member.name))
            for value in reached:
                label = f"{node.name}.{member.name} ({type(value).__name__})"
                assert asyncio.iscoroutinefunction(value) is declared_async, label
                if sys.version_info >= (3, 12):
                    assert inspect.iscoroutinefunction(value) is declared_async, label
                checked += declared_async
    if dotted == "ops_know.veldra":
        assert checked > 0
    for instance in instances.values():
        if hasattr(instance, "client"):
            asyncio.run(instance.close())


@pytest.mark.parametrize("dotted", MODULES)
def test_version_and_unknown_attributes(dotted):
    # __version__ is found on first use; any other missing name is Python's own AttributeError.
    module = importlib.import_module(dotted)
    assert isinstance(module.__version__, str) and module.__version__[0].isdigit()
    assert "__version__" in vars(module)  # found once, then an attribute
    with pytest.raises(AttributeError, match=f"^module '{dotted}' has no attribute 'nope'$") as info:
        module.nope  # noqa: B018
    assert info.value.name == "nope" and info.value.obj is module
    assert not hasattr(module, "nope")
