"""Every public callable of every module takes its arguments like a Python `def`.

For each callable a Python function is built from its inspect.signature, with
the same __qualname__; both are then given the same bad calls, and the errors
must be the same TypeError with the same text. The calls are made so that the
binding fails for the Python function; the native body never runs.
"""

from __future__ import annotations

import importlib
import inspect
import types

import pytest

MODULES = ["rootwise", "core.spawnlet", "ops_know.veldra", "schedule.handlers.cronvane"]


def public_callables():
    """(label, callable as reached by the host, owner class or None) for every public callable."""
    found = []
    for dotted in MODULES:
        module = importlib.import_module(dotted)
        for name, value in vars(module).items():
            if name.startswith("_") and name != "__init__":
                continue
            if inspect.isclass(value):
                if value.__module__ != dotted or issubclass(value, BaseException):
                    continue  # re-exported (Document, VectorDb) or an exception class
                for member, raw in vars(value).items():
                    if isinstance(raw, types.WrapperDescriptorType) or not member.isidentifier():
                        continue  # a slot nanobind fills (instances only made natively), its own entries
                    if member.startswith("__") and member not in ("__init__", "__repr__", "__getitem__", "__enter__",
                                                                  "__exit__", "__aenter__", "__aexit__"):
                        continue
                    if isinstance(raw, (staticmethod, classmethod)) or callable(raw):
                        found.append((f"{dotted}.{value.__qualname__}.{member}", getattr(value, member), value))
            elif callable(value) and getattr(value, "__module__", None) == dotted:
                found.append((f"{dotted}.{name}", value, None))
    return found


# The test module's functions add the signature shapes the modules lack
# (positional-only, required keyword-only, *args).
SHAPES = ["positional_only", "everything", "keywords_only", "only_positional"]
CALLABLES = public_callables() + [(f"_pyglue_testmod.{name}", getattr(importlib.import_module("_pyglue_testmod"), name),
                                   None) for name in SHAPES]


def python_twin(function):
    """A Python function with the signature and __qualname__ of `function`."""
    signature = inspect.signature(function)
    defaults = {}
    params = []
    for name, param in signature.parameters.items():
        if param.default is not param.empty:
            defaults[name] = param.default
        params.append(param.replace(default=param.empty if param.default is param.empty else f"@{name}@",
                                    annotation=param.empty))
    text = str(signature.replace(parameters=params, return_annotation=signature.empty))
    for name in defaults:
        text = text.replace(f"'@{name}@'", f"_defaults[{name!r}]")
    namespace = {"_defaults": defaults}
    exec(f"def twin{text}:\n    return 'bound'\n", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = function.__qualname__
    return twin


def bad_calls(signature):
    """Calls that miss, repeat, overflow or misname arguments, alone and together."""
    params = list(signature.parameters.values())
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    named = [p for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    posonly = [p for p in params if p.kind == p.POSITIONAL_ONLY]
    everything = tuple(range(len(positional)))
    calls = [
        ((), {}),
        (everything + (99,), {}),
        (everything + (98, 99), {}),
        ((), {"no_such_keyword": 1}),
        (everything + (99,), {"no_such_keyword": 1}),
        ((0,), {"no_such_keyword": 1}),
    ]
    for p in named:
        calls.append(((), {p.name: 1}))
        calls.append((everything + (99,), {p.name: 1}))
    for p in positional:
        if p.kind == p.POSITIONAL_OR_KEYWORD:
            calls.append((everything, {p.name: 1}))  # given twice
    for p in posonly:
        calls.append(((), {p.name: 1, "no_such_keyword": 2}))
        calls.append(((), {"no_such_keyword": 2, p.name: 1}))
        calls.append((everything, {p.name: 1}))
    return calls


def outcome(function, args, kwargs):
    try:
        function(*args, **kwargs)
    except TypeError as error:
        return str(error)
    return None


@pytest.mark.parametrize("label, function, owner", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_argument_errors_are_those_of_a_python_def(label, function, owner):
    twin = python_twin(function)
    compared = 0
    for args, kwargs in bad_calls(inspect.signature(function)):
        expected = outcome(twin, args, kwargs)
        if expected is None:
            continue  # the arguments bind: the body would run
        assert outcome(function, args, kwargs) == expected, (args, kwargs)
        compared += 1
    assert compared, "no bad call for this signature"


@pytest.mark.parametrize("label, function, owner", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_reads_like_a_python_function(label, function, owner):
    dotted, _, name = label.rpartition(".")
    assert function.__name__ == name
    assert function.__qualname__ == (f"{owner.__qualname__}.{name}" if owner else name)
    assert function.__module__ == (owner.__module__ if owner else dotted)
    assert inspect.isroutine(function)


def test_writable_attributes_take_and_lose_values_as_a_python_functions_do():
    import _pyglue_testmod as native

    def twin():
        pass

    function = native.returns
    saved = function.__module__, function.__doc__
    try:
        for target in (twin, function):
            target.__doc__, target.__module__ = 42, ["any"]
        assert (function.__doc__, function.__module__) == (twin.__doc__, twin.__module__)
        for target in (twin, function):
            del target.__doc__, target.__module__
        assert (function.__doc__, function.__module__) == (twin.__doc__, twin.__module__)
    finally:
        function.__module__, function.__doc__ = saved
    with pytest.raises(AttributeError):
        function.__vectorcalloffset__ = 0


def test_methods_bind_like_python_methods():
    from ops_know.veldra import Veldra
    from core.spawnlet import AgentSpec
    from schedule.handlers.cronvane import ScheduleHandler

    client = Veldra.__new__(Veldra)
    bound = client.search
    assert bound.__self__ is client and bound.__func__ is Veldra.search
    assert str(inspect.signature(bound)) == "(query, limit=5, filters=None, user_id=None)"
    with pytest.raises(TypeError, match=r"^Veldra.search\(\) missing 1 required positional argument: 'query'$"):
        bound()
    # Called on the class, self is an ordinary first parameter, as for a def.
    with pytest.raises(TypeError, match=r"^Veldra.exists\(\) missing 1 required positional argument: 'self'$"):
        Veldra.exists()
    assert isinstance(inspect.getattr_static(ScheduleHandler, "list"), staticmethod)
    assert AgentSpec.create_agent.__get__(None, AgentSpec) is AgentSpec.create_agent


def test_pickled_by_reference_and_given_attributes():
    import pickle

    from core import spawnlet

    assert pickle.loads(pickle.dumps(spawnlet.discover_agents)) is spawnlet.discover_agents
    spawnlet.discover_agents.marker = 1  # functions carry a __dict__
    assert spawnlet.discover_agents.__dict__ == {"marker": 1}
    del spawnlet.discover_agents.marker


def test_writes_take_the_framework_form_and_the_documents_first_form():
    import asyncio

    from ops_know.veldra import Veldra

    client = Veldra.__new__(Veldra)  # the writes read no state
    forms = [
        (("hash", [], None, "user"), {}),  # the framework's, positionally
        ((), {"content_hash": "hash", "documents": [], "filters": {}, "user_id": "user"}),
        (([], {"kind": "manual"}), {}),  # documents first
        (([], None, "user"), {"content_hash": "hash"}),
    ]
    for args, kwargs in forms:
        assert client.insert(*args, **kwargs) is None and client.upsert(*args, **kwargs) is None
        assert asyncio.run(client.async_insert(*args, **kwargs)) is None
    with pytest.raises(TypeError, match=r"^Veldra.insert\(\) got multiple values for argument 'content_hash'$"):
        client.insert("hash", [], content_hash="again")
    with pytest.raises(TypeError, match="^documents must be list, not tuple$"):
        client.insert("hash", ())


def test_native_classes_construct_like_python_classes():
    from ops_know.veldra import AsyncSession, Session

    assert str(inspect.signature(Session)) == "(base_url='', *, headers=None, timeout=5.0, max_response_size=268435456)"
    session = Session("http://kb.example")
    with pytest.raises(TypeError, match="^base_url must be str, not int$"):
        session.__init__(1)
    assert repr(session) == "<Session base_url='http://kb.example'>"  # a failed re-initialisation changes nothing
    session.__init__("http://other.example")
    assert repr(session) == "<Session base_url='http://other.example'>"

    class Subclass(Session):  # a Python subclass runs its own __init__, then the native one
        def __init__(self) -> None:
            super().__init__("http://sub.example")
            self.extra = 1

    made = Subclass()
    assert made.extra == 1 and repr(made) == "<Session base_url='http://sub.example'>"
    with pytest.raises(TypeError, match="^descriptor 'get' for 'AsyncSession' objects doesn't apply to a 'Session' "
                                        "object$"):
        AsyncSession.get(session, "/")
