"""Veldra: the class, construction with dataset-name resolution, closing, and
dataset creation and deletion."""

from __future__ import annotations

import asyncio
import gc
import inspect
import json
import warnings

import pytest

from support import run
from veldra_support import (API_KEY, make_client, server, session_errors, session_kind,  # noqa: F401  (fixtures)
                            first_line, veldra)


# --- the class ---------------------------------------------------------------------

def test_class_is_an_agno_vectordb_with_the_module_bindings(veldra):
    from agno.knowledge.document import Document
    from agno.vectordb.base import VectorDb
    assert veldra.VectorDb is VectorDb and veldra.Document is Document
    assert veldra.Veldra.__bases__ == (VectorDb,)
    assert veldra.Veldra.__abstractmethods__ == frozenset()
    assert veldra.Veldra.__doc__ == "Agno 兼容的 Veldra SDK"
    assert veldra.Veldra.__module__ == "ops_know.veldra"
    assert veldra.Veldra.async_search.__doc__ == "搜索知识库"
    assert veldra.Veldra._resolve_kb_ids.__doc__ == "根据知识库名称解析 ID（同步，用 sync client）"
    assert veldra.Veldra._find_kb_id_by_name.__doc__ == "查询知识库 ID，官方 API 支持 name 参数直接过滤"


def test_members_and_their_signatures(veldra):
    members = ["_resolve_kb_ids", "_find_kb_id_by_name", "close", "create", "async_create", "drop", "async_drop",
             "exists", "async_exists", "name_exists", "async_name_exists", "id_exists", "content_hash_exists",
             "search", "async_search", "insert", "async_insert", "upsert", "async_upsert", "delete",
             "async_delete", "delete_by_id", "delete_by_name", "delete_by_metadata", "delete_by_content_id",
             "get_supported_search_types", "create_kb", "delete_kb", "upload_document", "delete_documents",
             "list_documents"]
    assert [name for name in members if not inspect.isroutine(getattr(veldra.Veldra, name, None))] == []
    signature = inspect.signature(veldra.Veldra.__init__)
    assert str(signature) == "(self, kb_names, url=None, api_key=None, timeout=30, **kwargs)"
    assert str(inspect.signature(veldra.Veldra.upload_document)) == \
        "(self, kb_id, file_path, parser_method='naive')"


# --- construction ------------------------------------------------------------------------

@pytest.mark.parametrize("url, expected", [
    (None, "https://localhost:9380"),
    ("", "https://localhost:9380"),
    ("http://kb.example:8080", "http://kb.example:8080"),
    ("http://kb.example:8080/", "http://kb.example:8080"),
    ("http://kb.example/prefix///", "http://kb.example/prefix"),
])
def test_base_url(veldra, url, expected):
    client = veldra.Veldra([], url=url, timeout=1)
    assert client.base_url == expected
    run(client.close())


def test_attributes_are_plain_instance_attributes_in_order(make_client):
    client = make_client([], api_key="k", timeout=7)
    own = [n for n in vars(client) if n in ("base_url", "api_key", "kb_ids", "timeout", "client")]
    assert own == ["base_url", "api_key", "kb_ids", "timeout", "client"]
    assert (client.api_key, client.kb_ids, client.timeout) == ("k", [], 7)
    client.kb_ids = ["replaced"]           # the host may replace any of them
    assert client.exists() and client.id_exists("replaced")


def test_any_int_timeout_builds_a_session(make_client):
    client = make_client([], timeout=10**30)      # far beyond a C long
    assert client.timeout == 10**30


@pytest.mark.parametrize("kwargs, message", [
    ({"kb_names": ("a",)}, "kb_names must be list, not tuple"),
    ({"kb_names": None}, "kb_names must be list, not NoneType"),
    ({"kb_names": [], "url": b"http://x"}, "url must be str or None, not bytes"),
    ({"kb_names": [], "api_key": 5}, "api_key must be str or None, not int"),
    ({"kb_names": [], "timeout": 30.0}, "timeout must be int, not float"),
    ({"kb_names": [], "timeout": None}, "timeout must be int, not NoneType"),
])
def test_wrong_argument_types_raise_before_anything_happens(veldra, monkeypatch, kwargs, message):
    made = []
    monkeypatch.setattr(veldra, "AsyncSession", lambda *a, **k: made.append("session"))
    monkeypatch.setattr(veldra, "VectorDb", type("Spy", (), {"__init__": lambda self, **k: made.append("init")}))
    with pytest.raises(TypeError, match=f"^{message}$"):
        veldra.Veldra(**kwargs)
    assert made == []


@pytest.mark.parametrize("timeout", [0, -1, -10**30])
def test_a_timeout_that_is_not_positive_is_refused_before_anything_happens(veldra, monkeypatch, timeout):
    # One rule for the argument: an int, and above zero; no message offers None.
    made = []
    monkeypatch.setattr(veldra, "AsyncSession", lambda *a, **k: made.append("session"))
    monkeypatch.setattr(veldra, "VectorDb", type("Spy", (), {"__init__": lambda self, **k: made.append("init")}))
    with pytest.raises(ValueError, match="^timeout must be a positive number of seconds$"):
        veldra.Veldra([], timeout=timeout)
    assert made == []


ASYNC_CALLS = [
    ("close", ()), ("async_create", ()), ("async_drop", ()), ("async_exists", ()), ("async_name_exists", ("n",)),
    ("async_search", ("q",)), ("async_insert", ([],)), ("async_upsert", ([],)), ("async_delete", ()),
    ("create_kb", ("n",)), ("delete_kb", ("id",)), ("upload_document", ("id", "f.md")),
    ("delete_documents", ("id", [])), ("list_documents", ("id",)),
]


@pytest.mark.parametrize("name, args", ASYNC_CALLS, ids=[name for name, _ in ASYNC_CALLS])
def test_a_forgotten_await_warns_and_a_refused_call_does_not(make_client, name, args):
    client = make_client([])
    with pytest.warns(RuntimeWarning, match=f"^coroutine 'Veldra.{name}' was never awaited$"):
        getattr(client, name)(*args)
        gc.collect()
    if args:  # the arguments are checked at the call: no awaitable, nothing to warn of
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(TypeError):
                getattr(client, name)(*[1.5 for _ in args])
            gc.collect()


def test_argument_binding_errors_read_like_python(veldra):
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'kb_names'"):
        veldra.Veldra()
    with pytest.raises(TypeError, match=r"takes from 2 to 5 positional arguments but 6 were given"):
        veldra.Veldra([], None, None, 30, "extra")
    with pytest.raises(TypeError, match=r"got multiple values for argument 'url'"):
        veldra.Veldra([], "http://a", url="http://b")


def test_further_keywords_go_to_the_vectordb_initialiser(make_client, veldra):
    client = make_client([], name="ops-docs", description="manuals", id="fixed-id")
    assert (client.name, client.description, client.id) == ("ops-docs", "manuals", "fixed-id")
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        veldra.Veldra([], url="http://127.0.0.1:9", bogus=1)
    with pytest.raises(ValueError, match="similarity_threshold"):
        veldra.Veldra([], url="http://127.0.0.1:9", similarity_threshold=3.0)


def test_base_initialiser_and_session_type_are_read_at_use_time(veldra, monkeypatch):
    calls = []

    class Base:
        def __init__(self, **kwargs):
            calls.append(kwargs)

    monkeypatch.setattr(veldra, "VectorDb", Base)
    monkeypatch.setattr(veldra, "AsyncSession", lambda **kw: "session")
    client = veldra.Veldra([], url="http://kb:1", api_key="k", timeout=3, name="n")
    assert calls == [{"name": "n"}] and client.client == "session"

    def refuse(**kw):
        raise OSError("no session today")

    monkeypatch.setattr(veldra, "AsyncSession", refuse)
    with pytest.raises(OSError, match="no session today"):
        veldra.Veldra([], url="http://kb:1")


def test_session_is_built_with_bearer_header_timeout_and_no_keepalive(veldra, monkeypatch):
    seen = {}

    class Recorder:
        def __init__(self, base_url="", *, headers=None, timeout=5.0, max_keepalive_connections=None):
            seen.update(base_url=base_url, headers=headers, timeout=timeout, keepalive=max_keepalive_connections)

    monkeypatch.setattr(veldra, "AsyncSession", Recorder)
    client = veldra.Veldra([], url="http://kb:1/", api_key="abc", timeout=12)
    assert isinstance(client.client, Recorder)
    assert seen == {"base_url": "http://kb:1", "headers": {"Authorization": "Bearer abc"}, "timeout": 12,
                    "keepalive": 0}
    veldra.Veldra([], url="http://kb:1")
    assert seen["headers"] == {"Authorization": "Bearer None"}


def test_repr_never_shows_the_key(make_client):
    client = make_client([], api_key="very-secret-key")
    assert "very-secret-key" not in repr(client)
    assert repr(client).startswith("<Veldra base_url='http://127.0.0.1:")


def test_repr_and_str_leave_out_the_password_of_the_url(make_client, server):
    url = server.base_url.replace("http://", "http://alice:PASSWORD@")
    client = make_client([], url=url + "/")
    assert client.base_url == url  # the client keeps what it was given ...
    for text in (repr(client), str(client)):  # ... and shows it without user:password
        assert "PASSWORD" not in text and "alice" not in text
        assert text.startswith(f"<Veldra base_url={server.base_url!r}")


def test_sessions_show_their_url_without_the_password():
    from ops_know.veldra import AsyncSession, Session
    for kind in (Session, AsyncSession):
        session = kind(base_url="http://alice:PASSWORD@kb.example:9380/api")
        assert repr(session) == str(session) == f"<{kind.__name__} base_url='http://kb.example:9380/api'>"


# --- name resolution ------------------------------------------------------------------------

def test_names_resolve_to_ids_in_order(make_client, server):
    a = server.add_dataset("alpha")
    b = server.add_dataset("beta")
    client = make_client(["beta", "unknown", "alpha", "beta"])
    assert client.kb_ids == [b.id, a.id, b.id]   # unknown left out, duplicates kept
    listing = server.requests_to("/api/v1/datasets", "GET")
    assert [r.query for r in listing] == [[("page", "1"), ("page_size", "30"), ("name", n)]
                                          for n in ["beta", "unknown", "alpha", "beta"]]
    assert all(r.headers["authorization"] == f"Bearer {API_KEY}" for r in listing)


def test_no_names_sends_nothing(make_client, server):
    assert make_client([]).kb_ids == []
    assert server.requests == []


def test_unreachable_server_leaves_kb_ids_empty(veldra, capsys):
    client = veldra.Veldra(["a", "b"], url="http://127.0.0.1:9", timeout=1)
    assert client.kb_ids == []
    assert capsys.readouterr().out == ""
    with pytest.raises(ValueError, match="^请先指定 kb_names$"):
        run(client.async_search("q"))
    run(client.close())


@pytest.mark.parametrize("answer", [
    {"code": 0, "total_datasets": 2, "data": [{"id": "first"}, {"id": "second"}]},
])
def test_first_dataset_of_the_listing_is_taken(make_client, server, answer):
    server.answer_next("/api/v1/datasets", json_body=answer)
    assert make_client(["x"]).kb_ids == ["first"]


@pytest.mark.parametrize("answer", [
    {"code": 0, "data": [{"id": "no-total"}]},                      # total_datasets absent counts as 0
    {"code": 0, "total_datasets": 0, "data": [{"id": "zero"}]},
    {"code": 102, "total_datasets": 1, "data": [{"id": "refused"}]},
    {"total_datasets": 1, "data": [{"id": "no-code"}]},
    {"code": 0, "total_datasets": 1, "data": []},
    {"code": 0, "total_datasets": 1},
    {"code": 0, "total_datasets": 1, "data": ["not-an-object"]},
    {"code": 0, "total_datasets": 1, "data": [{"id": 42}]},
    {"code": 0, "total_datasets": 1, "data": [{"id": ""}]},
    {"code": 0, "total_datasets": 1, "data": [{"name": "no id"}]},
    {"code": 0, "total_datasets": 1, "data": None},
    [1, 2, 3],
    None,
])
def test_unusable_listings_give_no_id(make_client, server, answer):
    server.answer_next("/api/v1/datasets", json_body=answer) if answer is not None else \
        server.answer_next("/api/v1/datasets", body="null")
    server.add_dataset("later")
    client = make_client(["x", "later"])
    assert len(client.kb_ids) == 1                # the next name still resolves


@pytest.mark.parametrize("status, body, content_type, drop", [
    (500, "<html><body>Internal Server Error</body></html>", "text/html", False),
    (200, '{"code": 0, "total_datasets": 1, "data": [{"id": "cut"}]}', "application/json", True),
    (401, '{"code": 109}', "application/json", False),
    (200, "not json", "text/plain", False),
    (200, b"\xff\xfe\x00garbage", "application/json", False),
])
def test_failed_lookups_give_no_id_silently(make_client, server, capsys, status, body, content_type, drop):
    server.answer_next("/api/v1/datasets", status=status, body=body, content_type=content_type, drop=drop)
    assert make_client(["x"]).kb_ids == []
    assert capsys.readouterr().out == ""


def test_code_zero_as_float_counts_as_success(make_client, server):
    server.answer_next("/api/v1/datasets", json_body={"code": 0.0, "total_datasets": 1, "data": [{"id": "f"}]})
    assert make_client(["x"]).kb_ids == ["f"]


def test_find_kb_id_by_name_directly(make_client, server, veldra):
    ds = server.add_dataset("named")
    client = make_client([])
    with veldra.Session(base_url=server.base_url, headers={"Authorization": f"Bearer {API_KEY}"}, timeout=5) as s:
        assert client._find_kb_id_by_name(s, "named") == ds.id
        assert client._find_kb_id_by_name(s, "missing") is None
        assert client._find_kb_id_by_name(client=s, name="named") == ds.id
        with pytest.raises(TypeError, match="^name must be str, not int$"):
            client._find_kb_id_by_name(s, 3)


def test_resolution_stops_at_a_name_that_is_not_text(make_client, server):
    a = server.add_dataset("a")
    server.add_dataset("b")
    client = make_client([])
    client._resolve_kb_ids(["a", 7, "b"])      # swallowed, ids before it kept
    assert client.kb_ids == [a.id]
    with pytest.raises(TypeError, match="^kb_names must be list, not tuple$"):
        client._resolve_kb_ids(("a",))


# --- close ---------------------------------------------------------------------------------------

def test_close_then_search_reports_the_closed_session(make_client, server, capsys):
    server.add_dataset("d")
    client = make_client(["d"])
    assert run(client.close()) is None
    assert run(client.async_search("anything")) == []
    out = capsys.readouterr().out
    assert out.startswith("Veldra search error: ") and out.count("\n") == 1


def test_close_reads_the_session_at_await_time(make_client):
    client = make_client([])
    closed = []

    class Replacement:
        async def aclose(self):
            closed.append(True)

    pending = client.close()
    client.client = Replacement()
    run(pending)
    assert closed == [True]


# --- datasets ------------------------------------------------------------------------------------

def test_create_and_delete_keep_kb_ids_in_step(make_client, server):
    client = make_client([])
    answer = run(client.create_kb("fresh"))
    assert answer["code"] == 0
    new_id = answer["data"]["id"]
    assert client.kb_ids == [new_id]
    created = server.requests_to("/api/v1/datasets", "POST")[-1]
    assert list(created.json().items()) == [("name", "fresh"), ("description", "")]
    assert created.headers["content-type"].startswith("application/json")

    assert run(client.delete_kb(new_id)) == {"code": 0}
    assert client.kb_ids == []
    deleted = server.requests_to("/api/v1/datasets", "DELETE")[-1]
    assert deleted.json() == {"ids": [new_id]}
    assert new_id not in server.datasets


def test_create_kb_returns_refusals_unchanged(make_client, server):
    server.add_dataset("taken")
    client = make_client([])
    answer = run(client.create_kb("taken", "desc"))
    assert answer["code"] != 0 and "already exists" in answer["message"]
    assert client.kb_ids == []


@pytest.mark.parametrize("answer, grows", [
    ({"code": 0}, False),
    ({"code": 0, "data": {}}, False),
    ({"code": 0, "data": {"id": ""}}, False),
    ({"code": 7, "data": {"id": "despite-code"}}, True),
])
def test_create_kb_appends_only_a_present_id(make_client, server, answer, grows):
    server.answer_next("/api/v1/datasets", method="POST", json_body=answer)
    client = make_client([])
    assert run(client.create_kb("n")) == answer
    assert client.kb_ids == (["despite-code"] if grows else [])


@pytest.mark.parametrize("body, error, message", [
    ("[1]", AttributeError, "'list' object has no attribute 'get'"),
    ('{"code": 0, "data": []}', AttributeError, "'list' object has no attribute 'get'"),
    ("not json", json.JSONDecodeError, "Expecting value: line 1 column 1 (char 0)"),
])
def test_create_kb_raises_on_unreadable_answers(make_client, server, body, error, message):
    server.answer_next("/api/v1/datasets", method="POST", body=body)
    client = make_client([])
    with pytest.raises(error) as info:
        run(client.create_kb("n"))
    assert type(info.value) is error and str(info.value) == message
    assert client.kb_ids == []


def test_dataset_operations_raise_status_and_transport_errors(make_client, server, veldra, session_errors):
    client = make_client([])
    client.kb_ids.append("keep")
    server.answer_next("/api/v1/datasets", method="DELETE", status=500, body="oops", content_type="text/plain")
    with pytest.raises(session_errors.status) as info:
        run(client.delete_kb("keep"))
    assert type(info.value) is session_errors.status
    assert first_line(info.value) == f"Server error '500 Internal Server Error' for url '{server.base_url}/api/v1/datasets'"
    assert client.kb_ids == ["keep"]
    bad = veldra.Veldra([], url="http://127.0.0.1:9", timeout=1)
    with pytest.raises(session_errors.connect) as info:
        run(bad.create_kb("x"))
    assert type(info.value) is session_errors.connect
    run(bad.close())


def test_delete_kb_removes_one_occurrence_and_checks_the_answer(make_client, server):
    client = make_client([])
    client.kb_ids.extend(["twice", "other", "twice"])
    server.answer_next("/api/v1/datasets", method="DELETE", json_body={"code": 102, "message": "not yours"})
    assert run(client.delete_kb("twice")) == {"code": 102, "message": "not yours"}
    assert client.kb_ids == ["other", "twice"]

    server.answer_next("/api/v1/datasets", method="DELETE", body="null")
    assert run(client.delete_kb("absent")) is None
    assert client.kb_ids == ["other", "twice"]

    server.answer_next("/api/v1/datasets", method="DELETE", body="[1, 2]")
    with pytest.raises(TypeError) as info:
        run(client.delete_kb("other"))
    assert str(info.value) == "response body must be dict, not list"
    assert client.kb_ids == ["twice"]          # removed before the answer was checked


@pytest.mark.parametrize("call, message", [
    (lambda c: c.create_kb(1), "name must be str, not int"),
    (lambda c: c.create_kb("n", None), "description must be str, not NoneType"),
    (lambda c: c.delete_kb(["id"]), "kb_id must be str, not list"),
])
def test_dataset_argument_checks_happen_at_the_call(make_client, server, call, message):
    client = make_client([])
    with pytest.raises(TypeError, match=message):
        call(client)
    assert server.requests == []


def test_async_members_are_coroutines_that_do_nothing_until_awaited(make_client, server):
    client = make_client([])
    pending = client.create_kb("lazy")
    assert asyncio.iscoroutine(pending)
    assert repr(pending) == "<veldra coroutine Veldra.create_kb>"
    pending.close()
    assert server.requests == []
