"""Veldra.async_search: the retrieval request, chunks to Documents, and every
way the exchange can fail (one printed line and an empty list)."""

from __future__ import annotations

import asyncio
import json

import pytest

from support import SANITIZED, open_fds, run, wait_for_fds
from veldra_support import API_KEY, make_client, server, session_kind, veldra  # noqa: F401  (fixtures)

RETRIEVAL = "/api/v1/retrieval"


@pytest.fixture
def client(make_client, server):
    server.add_dataset("ops", documents={
        "disk.md": "Disk full alerts: clean the log directory.\n\nRotate logs daily with logrotate.",
        "net.md": "Network latency: check the switch uplink.",
    })
    server.add_dataset("hr", documents={"leave.md": "Annual leave needs approval."})
    return make_client(["ops", "hr"])


def test_search_sends_one_request_and_builds_documents(client, server, capsys):
    documents = run(client.async_search("clean the log directory", limit=3))
    assert documents and all(type(d).__name__ == "Document" for d in documents)
    first = documents[0]
    assert first.content == "Disk full alerts: clean the log directory."
    assert first.name == "disk.md"
    assert first.id == first.meta_data["id"]
    assert "similarity" not in first.meta_data and "content" not in first.meta_data
    assert first.meta_data["document_keyword"] == "disk.md"
    assert capsys.readouterr().out == ""

    [request] = server.requests_to(RETRIEVAL)
    assert request.method == "POST"
    assert request.headers["authorization"] == f"Bearer {API_KEY}"
    assert request.headers["content-type"].startswith("application/json")
    assert list(request.json().items()) == [("question", "clean the log directory"),
                                             ("dataset_ids", client.kb_ids), ("top_k", 3)]


def test_defaults_and_keywords(client, server):
    run(client.async_search("logs"))
    run(client.async_search(query="logs", limit=0, filters={"k": "v"}, user_id="someone"))
    run(client.async_search("logs", -4, None))
    sent = [r.json() for r in server.requests_to(RETRIEVAL)]
    assert [s["top_k"] for s in sent] == [5, 0, -4]
    assert all(set(s) == {"question", "dataset_ids", "top_k"} for s in sent)   # filters never sent


@pytest.mark.parametrize("chunk, expected", [
    ({"content": "only text", "similarity": 0.5},
     {"id": None, "name": "", "content": "only text", "meta_data": {}}),
    ({"id": "c1", "content": "x", "document_keyword": "a.md", "similarity": 0.9, "page": 3},
     {"id": "c1", "name": "a.md", "content": "x",
      "meta_data": {"id": "c1", "document_keyword": "a.md", "page": 3}}),
    ({"similarity": 1, "z": None, "a": [1], "id": "c2"},
     {"id": "c2", "name": "", "content": "", "meta_data": {"z": None, "a": [1], "id": "c2"}}),
])
def test_chunk_to_document(client, server, chunk, expected):
    server.answer_next(RETRIEVAL, json_body={"code": 0, "data": {"chunks": [chunk]}})
    [document] = run(client.async_search("q"))
    got = {"id": document.id, "name": document.name, "content": document.content, "meta_data": document.meta_data}
    assert got == expected
    assert list(document.meta_data) == list(expected["meta_data"])   # the chunk's member order


def test_every_chunk_in_server_order_whatever_the_limit(client, server):
    chunks = [{"id": str(i), "content": f"c{i}", "similarity": 1 / (i + 1)} for i in range(10)]
    server.answer_next(RETRIEVAL, json_body={"code": 0, "data": {"chunks": chunks[::-1] + chunks[:1]}})
    documents = run(client.async_search("q", limit=3))
    assert [d.id for d in documents] == [str(i) for i in range(9, -1, -1)] + ["0"]


@pytest.mark.parametrize("body", [
    {"code": 0},
    {"code": 0, "data": {}},
    {"code": 0, "data": {"chunks": []}},
    {"code": 0.0, "data": {"other": 1}},
    {"code": False, "data": {}},
])
def test_empty_answers_give_empty_lists_silently(client, server, capsys, body):
    server.answer_next(RETRIEVAL, json_body=body)
    assert run(client.async_search("q")) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("body, line", [
    ({"code": 102, "message": "You don't own the dataset"}, "Veldra API error: You don't own the dataset"),
    ({"code": 102}, "Veldra API error: Unknown error"),
    ({"code": 1, "message": None}, "Veldra API error: None"),
    ({"code": "0", "message": 42}, "Veldra API error: 42"),
    ({"message": "no code at all"}, "Veldra API error: no code at all"),
    # Terminal controls in the server's text show as escapes; other text, line
    # breaks and tabs print as they are.
    ({"code": 1, "message": "\x1b[2J\x1b]0;title\x07\x1b]52;c;aGk=\x1b\\ \x9b31m\r\x00\x7f"},
     "Veldra API error: \\x1b[2J\\x1b]0;title\\x07\\x1b]52;c;aGk=\\x1b\\ \\x9b31m\\r\\x00\\x7f"),
    ({"code": 1, "message": "磁盘已满 😀 👨‍👩‍👧\n\tnext"}, "Veldra API error: 磁盘已满 😀 👨‍👩‍👧\n\tnext"),
])
def test_server_refusals_print_the_api_error(client, server, capsys, body, line):
    server.answer_next(RETRIEVAL, json_body=body)
    assert run(client.async_search("q")) == []
    assert capsys.readouterr().out == line + "\n"


HOSTILE = [
    pytest.param({"status": 200, "body": '{"code": 0, "data": null}'}, id="data-null"),
    pytest.param({"status": 200, "body": '{"code": 0, "data": []}'}, id="data-list"),
    pytest.param({"status": 200, "body": '{"code": 0, "data": {"chunks": null}}'}, id="chunks-null"),
    pytest.param({"status": 200, "body": '{"code": 0, "data": {"chunks": 7}}'}, id="chunks-number"),
    pytest.param({"status": 200, "body": '{"code": 0, "data": {"chunks": ["text"]}}'}, id="chunk-not-object"),
    pytest.param({"status": 200, "body": '{"code": 0, "data": {"chunks": [null]}}'}, id="chunk-null"),
    pytest.param({"status": 200, "body": "[1, 2]"}, id="body-list"),
    pytest.param({"status": 200, "body": "null"}, id="body-null"),
    pytest.param({"status": 200, "body": '"text"'}, id="body-string"),
    pytest.param({"status": 200, "body": '{"code": 0, "data": {"chunks": [{"content": "cut'}, id="truncated"),
    pytest.param({"status": 200, "body": b'{"code": 0, "data": {"chunks": [{"content": "\xff\xfe"}]}}'},
                 id="not-utf8"),
    pytest.param({"status": 200, "body": "<html><body>Bad Gateway</body></html>", "content_type": "text/html"},
                 id="html-200"),
    pytest.param({"status": 500, "body": "<html><body>Internal Server Error</body></html>",
                  "content_type": "text/html"}, id="html-500"),
    pytest.param({"status": 401, "body": '{"code": 109, "message": "bad key"}'}, id="status-401"),
    pytest.param({"status": 200, "body": '{"code": 0, "data": {"chunks": [{"content": "x"}]}}', "drop": True},
                 id="dropped-connection"),
]


@pytest.mark.parametrize("script", HOSTILE)
def test_hostile_answers_print_a_search_error(client, server, capsys, script):
    run(client.async_search("logs"))          # the session's per-loop resources exist now
    capsys.readouterr()
    server.answer_next(RETRIEVAL, **script)
    fds = open_fds()
    assert run(client.async_search("q")) == []
    out = capsys.readouterr().out
    assert out.startswith("Veldra search error: ") and out.endswith("\n"), out
    assert API_KEY not in out
    assert wait_for_fds(fds) <= fds


@pytest.mark.parametrize("status", [401, 500])
def test_status_errors_name_the_status(client, server, capsys, status):
    server.answer_next(RETRIEVAL, status=status, body="{}")
    run(client.async_search("q"))
    assert str(status) in capsys.readouterr().out


def test_transport_failures_print_a_search_error(make_client, server, capsys, veldra):
    server.add_dataset("d")
    client = make_client(["d"], timeout=1)
    server.answer_next(RETRIEVAL, delay=2.5, json_body={"code": 0})          # slower than the timeout
    assert run(client.async_search("q")) == []
    assert capsys.readouterr().out.startswith("Veldra search error: ")

    client.client = veldra.AsyncSession("http://127.0.0.1:9", headers={}, timeout=1,
                                        max_keepalive_connections=0)      # nothing listens there
    assert run(client.async_search("q")) == []
    assert capsys.readouterr().out.startswith("Veldra search error: ")


@pytest.mark.parametrize("text, shown", [("cannot build", "cannot build"),
                                         ("\x1b]0;t\x07 \x9b2J", "\\x1b]0;t\\x07 \\x9b2J")])
def test_a_replaced_document_type_that_fails_is_a_search_error(client, monkeypatch, veldra, capsys, text, shown):
    def broken(**fields):
        raise RuntimeError(text)
    monkeypatch.setattr(veldra, "Document", broken)
    assert run(client.async_search("logs")) == []
    assert capsys.readouterr().out == f"Veldra search error: {shown}\n"


def test_huge_answer(client, server):
    count = 10_000 if SANITIZED else 100_000
    chunks = [{"id": str(i), "content": "x" * 20, "document_keyword": "big.md", "similarity": 0.1, "n": i}
              for i in range(count)]
    server.answer_next(RETRIEVAL, json_body={"code": 0, "data": {"chunks": chunks}})
    documents = run(client.async_search("q"))
    assert len(documents) == count and documents[-1].meta_data["n"] == count - 1


def test_no_datasets_raises_value_error_and_sends_nothing(make_client, server, capsys):
    client = make_client([])
    with pytest.raises(ValueError, match="^请先指定 kb_names$"):
        run(client.async_search("q"))
    assert server.requests_to(RETRIEVAL) == [] and capsys.readouterr().out == ""


def test_kb_ids_are_read_when_awaited(client, server):
    pending = client.async_search("logs")
    client.kb_ids.pop()                       # before the await: the request sees the change
    run(pending)
    assert server.requests_to(RETRIEVAL)[-1].json()["dataset_ids"] == client.kb_ids


def test_kb_ids_changed_during_the_request_do_not_change_it(client, server):
    sent_ids = list(client.kb_ids)
    server.answer_next(RETRIEVAL, delay=0.2, json_body={"code": 0})

    async def main():
        sent_before = len(server.requests)
        search = asyncio.create_task(client.async_search("q"))
        await server.arrived(sent_before + 1)
        client.kb_ids.append("late")
        await search

    run(main())
    assert server.requests_to(RETRIEVAL)[-1].json()["dataset_ids"] == sent_ids


def test_concurrent_searches_share_the_session(client, server):
    async def main():
        return await asyncio.gather(*(client.async_search(f"logs {i}") for i in range(40)))

    results = run(main())
    assert all(r and r[0].name == "disk.md" for r in results)
    assert len(server.requests_to(RETRIEVAL)) == 40


def test_under_uvloop(client):
    uvloop = pytest.importorskip("uvloop")

    async def main():
        return await asyncio.gather(client.async_search("logs"), client.async_search("latency"))

    logs, latency = uvloop.run(main())
    assert logs[0].name == "disk.md" and latency[0].name == "net.md"


def test_cancellation_passes_through(client, server, capsys):
    server.answer_next(RETRIEVAL, delay=1.0, json_body={"code": 0})

    async def main():
        sent_before = len(server.requests)
        search = asyncio.create_task(client.async_search("q"))
        await server.arrived(sent_before + 1)  # cancelled while the server holds it
        search.cancel()
        with pytest.raises(asyncio.CancelledError):
            await search
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.async_search("q"), 0.05)

    server.answer_next(RETRIEVAL, delay=1.0, json_body={"code": 0})
    run(main())
    assert capsys.readouterr().out == ""


def test_sync_search_refuses(client, server):
    with pytest.raises(NotImplementedError, match=r"^请使用 async_search\(\)$"):
        client.search("q")
    with pytest.raises(NotImplementedError):
        client.search(query="q", limit=2, filters={}, user_id="u")
    assert server.requests_to(RETRIEVAL) == []


@pytest.mark.parametrize("member", ["search", "async_search"])
@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "query must be str, not int"),
    ((None,), {}, "query must be str, not NoneType"),
    (("q", "5"), {}, "limit must be int, not str"),
    (("q", True), {}, "limit must be int, not bool"),
    (("q",), {"filters": []}, "filters must be dict or None, not list"),
    ((), {}, "missing 1 required positional argument: 'query'"),
    (("q",), {"top_k": 3}, "unexpected keyword argument 'top_k'"),
    (("q", 1, None, None, "extra"), {}, "positional arguments but 6 were given"),
])
def test_argument_checks_at_the_call(client, server, member, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        getattr(client, member)(*args, **kwargs)     # no awaitable is made
    assert server.requests_to(RETRIEVAL) == []


def test_a_server_url_without_its_scheme_is_a_search_error_not_a_guess(make_client, server, capsys):
    # "host:port" alone: nothing is sent (libcurl would have guessed http), the
    # names resolve to nothing, and a search reports the client's refusal.
    server.add_dataset("ops")
    client = make_client(["ops"], url=server.base_url.removeprefix("http://"))
    assert client.kb_ids == []
    client.kb_ids.append("id-1")
    assert run(client.async_search("q")) == []
    assert capsys.readouterr().out == (
        "Veldra search error: Request URL is missing an 'http://' or 'https://' protocol.\n")
    assert server.requests_to("/api/v1/datasets") == [] and server.requests_to(RETRIEVAL) == []
