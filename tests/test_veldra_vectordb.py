"""Veldra as Agno sees it: the VectorDb members that answer locally, and the
real Agno Knowledge and Agent retrieving the server's chunks through it."""

from __future__ import annotations

import asyncio

import pytest

from support import run
from veldra_support import make_client, server, session_kind, veldra  # noqa: F401  (fixtures)


def containment_error(container) -> str:
    """The running Python's TypeError text for `x in container`."""
    try:
        "x" in container
    except TypeError as error:
        return str(error)
    raise AssertionError(f"{container!r} accepts `in`")


@pytest.fixture
def client(make_client, server):
    server.add_dataset("runbooks", id="kb-1", documents={
        "disk.md": "Disk usage alert: remove old archives under /var/backups.\n\n"
                   "If the root volume is full, rotate the journal with journalctl --vacuum-size.",
        "dns.md": "DNS failures: restart systemd-resolved and flush the cache.",
    })
    client = make_client(["runbooks"])
    server.requests.clear()
    return client


LOCAL = [
    # (member, args, expected)
    ("create", (), None), ("drop", (), None),
    ("name_exists", ("runbooks",), False),
    ("content_hash_exists", ("abc",), False),
    ("delete", (), False), ("delete_by_id", ("kb-1",), False), ("delete_by_name", ("runbooks",), False),
    ("delete_by_metadata", ({},), False), ("delete_by_content_id", ("c",), False),
    ("insert", ([],), None), ("insert", ([1, "x"], None), None), ("insert", ([], {}), None),
    ("upsert", ([],), None), ("upsert", ([object()], {"a": 1}), None),
    ("exists", (), True), ("id_exists", ("kb-1",), True), ("id_exists", ("KB-1",), False),
    ("id_exists", ("kb",), False),
]
ASYNC_LOCAL = [
    ("async_create", (), None), ("async_drop", (), None), ("async_exists", (), True),
    ("async_name_exists", ("runbooks",), False), ("async_delete", (), False),
    ("async_insert", ([],), None), ("async_upsert", ([], None), None),
]


@pytest.mark.parametrize("member, args, expected", LOCAL)
def test_local_members_answer_without_a_request(client, server, member, args, expected):
    assert getattr(client, member)(*args) is expected
    assert server.requests == []


@pytest.mark.parametrize("member, args, expected", ASYNC_LOCAL)
def test_async_local_members_complete_at_once(client, server, member, args, expected):
    pending = getattr(client, member)(*args)
    assert asyncio.iscoroutine(pending)
    with pytest.raises(StopIteration) as info:   # no suspension at all
        pending.send(None)
    assert info.value.value is expected
    assert server.requests == []


def test_answers_follow_kb_ids(client):
    client.kb_ids.clear()
    assert client.exists() is False and client.id_exists("kb-1") is False
    assert run(client.async_exists()) is False
    pending = client.async_exists()
    client.kb_ids.append("later")             # read when awaited
    assert run(pending) is True
    client.kb_ids = None
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
        client.exists()
    with pytest.raises(TypeError) as raised:
        client.id_exists("x")
    assert str(raised.value) == containment_error(None)  # the running Python's words (3.14 changed them)


def test_supported_search_types_is_a_new_list_each_time(client):
    first = client.get_supported_search_types()
    assert first == ["similarity"]
    first.append("keyword")
    assert client.get_supported_search_types() == ["similarity"]


def test_agno_call_forms_are_accepted(client, server):
    # Agno passes a content hash first and a user_id keyword.
    assert client.insert("hash", [], {"f": 1}, user_id="u") is None
    assert client.upsert("hash", documents=[], filters=None) is None
    assert client.insert(content_hash="h", documents=[], user_id=None) is None
    assert run(client.async_insert("hash", [], None, user_id="u")) is None
    assert run(client.async_upsert("hash", [])) is None
    assert client.content_hash_exists("h", user_id="u") is False
    assert client.delete_by_content_id("c", user_id="u") is False
    with pytest.raises(TypeError, match="^documents must be list, not tuple$"):
        client.insert("hash", ())
    with pytest.raises(TypeError, match="^Veldra\\.insert\\(\\) got multiple values for argument 'content_hash'$"):
        client.insert("hash", [], content_hash="again")
    assert server.requests == []


@pytest.mark.parametrize("call, message", [
    (lambda c: c.insert(()), "documents must be list, not tuple"),
    (lambda c: c.insert([], []), "filters must be dict or None, not list"),
    (lambda c: c.insert((), []), "documents must be list, not tuple"),    # documents first
    (lambda c: c.async_upsert(None), "documents must be list, not NoneType"),
    (lambda c: c.name_exists(None), "name must be str, not NoneType"),
    (lambda c: c.async_name_exists(1), "name must be str, not int"),
    (lambda c: c.id_exists(b"kb-1"), "id must be str, not bytes"),
    (lambda c: c.content_hash_exists(1), "content_hash must be str, not int"),
    (lambda c: c.delete_by_metadata(None), "metadata must be dict, not NoneType"),
    (lambda c: c.delete_by_id(1), "id must be str, not int"),
    (lambda c: c.delete_by_name(1), "name must be str, not int"),
    (lambda c: c.delete_by_content_id(1), "content_id must be str, not int"),
    (lambda c: c.create(1), "takes 1 positional argument but 2 were given"),
    (lambda c: c.exists(x=1), "unexpected keyword argument 'x'"),
    (lambda c: c.name_exists(), "missing 1 required positional argument: 'name'"),
])
def test_argument_checks(client, call, message):
    with pytest.raises(TypeError, match=message):
        call(client)


# --- the real Agno -------------------------------------------------------------------

def test_agno_knowledge_searches_through_the_client(client, server):
    from agno.knowledge.knowledge import Knowledge
    knowledge = Knowledge(vector_db=client)

    documents = run(knowledge.asearch("the root volume is full"))
    assert documents and documents[0].name == "disk.md"
    assert "journalctl" in documents[0].content
    [request] = server.requests_to("/api/v1/retrieval")
    assert request.json()["dataset_ids"] == ["kb-1"]


def test_agno_agent_retrieves_knowledge_without_a_model(client, server):
    from agno.agent import Agent
    from agno.knowledge.knowledge import Knowledge
    agent = Agent(knowledge=Knowledge(vector_db=client), search_knowledge=True)

    docs = run(agent.aget_relevant_docs_from_knowledge("DNS failures"))
    assert docs and docs[0]["name"] == "dns.md"
    assert "systemd-resolved" in docs[0]["content"]


def test_agno_ingestion_is_accepted_and_stores_nothing(client, server, tmp_path):
    from agno.knowledge.knowledge import Knowledge
    note = tmp_path / "note.txt"
    note.write_text("a local note")
    knowledge = Knowledge(vector_db=client)
    run(knowledge.ainsert(path=str(note)))
    assert server.requests == []


def test_further_abstract_members_of_a_newer_vectordb_do_nothing():
    from support import run_python
    code = """
import abc, asyncio
import agno.vectordb.base as base

class Newer(base.VectorDb):
    @abc.abstractmethod
    def brand_new(self, content_id: str) -> None: ...
    @abc.abstractmethod
    async def abrand_new(self) -> None: ...

base.VectorDb = Newer
from ops_know.veldra import Veldra
client = Veldra([], url="http://127.0.0.1:9", timeout=1)
assert Veldra.__abstractmethods__ == frozenset()
assert client.brand_new("x", extra=1) is None
assert asyncio.run(client.abrand_new()) is None
print("ok")
"""
    assert run_python(code).stdout.strip() == "ok"
