"""The shipped .pyi stubs describe what the modules really expose."""

from __future__ import annotations

import ast
import asyncio
import importlib
import inspect
import sys

import pytest

from support import HOST_TREE, REPO_ROOT

MODULES = ["rootwise", "core.spawnlet", "ops_know.veldra", "schedule.handlers.cronvane"]


def stub_namespace(tree: ast.Module) -> dict[str, ast.AST]:
    names: dict[str, ast.AST] = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names.update({t.id: node for t in node.targets if isinstance(t, ast.Name)})
        elif isinstance(node, ast.ImportFrom):
            # Only explicit re-exports ("import X as X") are part of the API.
            names.update({a.asname: node for a in node.names if a.asname and a.asname == a.name})
    return names


@pytest.mark.parametrize("dotted", MODULES)
def test_stub_matches_module(dotted):
    module = importlib.import_module(dotted)
    stub_file = HOST_TREE.joinpath(*dotted.split(".")).with_suffix(".pyi")
    if not stub_file.exists():  # the sanitizer tree has no stubs: use the repository's
        from support import REPO_ROOT
        stub_file = REPO_ROOT.joinpath(*dotted.split(".")).with_suffix(".pyi")
    stub = stub_namespace(ast.parse(stub_file.read_text(encoding="utf-8")))

    public = {n for n in vars(module) if not n.startswith("_")}
    declared = {n for n in stub if not n.startswith("_")}
    assert public == declared, f"only in module: {public - declared}; only in stub: {declared - public}"

    for name, node in stub.items():
        if isinstance(node, ast.ClassDef):
            cls = getattr(module, name)
            for member in node.body:
                if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    assert hasattr(cls, member.name), f"{name}.{member.name} is in the stub only"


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
                if sys.version_info < (3, 14):  # deprecated from 3.14 on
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
