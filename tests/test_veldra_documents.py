"""Veldra's document operations: upload, listing and deletion in one dataset."""

from __future__ import annotations

import json

import pytest

from support import file_modes_apply, open_fds, parse_multipart, run, wait_for_fds
from veldra_support import make_client, server, session_errors, session_kind, first_line, veldra  # noqa: F401  (fixtures)


@pytest.fixture
def dataset(server):
    return server.add_dataset("docs")


@pytest.fixture
def client(make_client):
    return make_client([])


def path_of(dataset_id):
    return f"/api/v1/datasets/{dataset_id}/documents"


@pytest.fixture
def guide(tmp_path):
    notes = tmp_path / "notes"
    notes.mkdir()
    file = notes / "guide.txt"
    file.write_bytes("# Guide\n\nRestart the agent with `systemctl restart agent`.\n".encode())
    return file


# --- upload --------------------------------------------------------------------------

def test_upload_sends_the_file_as_markdown_with_the_parser(client, server, dataset, guide):
    answer = run(client.upload_document(dataset.id, str(guide)))
    assert answer["code"] == 0 and answer["data"][0]["name"] == "guide.txt"     # the whole envelope
    [request] = server.requests_to(path_of(dataset.id), "POST")
    assert request.headers["content-type"].startswith("multipart/form-data; boundary=")
    parts = parse_multipart(request.headers["content-type"], request.body)
    assert parts["file"]["filename"] == "guide.txt"
    assert parts["file"]["content_type"] == "text/markdown"
    assert parts["file"]["content"] == guide.read_bytes()
    assert parts["parser_method"]["value"] == "naive" and parts["parser_method"]["filename"] is None
    [stored] = dataset.documents.values()
    assert stored.parser_method == "naive"

    run(client.upload_document(kb_id=dataset.id, file_path=str(guide), parser_method="qa"))
    assert [d.parser_method for d in dataset.documents.values()] == ["naive", "qa"]


@pytest.mark.parametrize("name", ["nope.md", "nul\0byte.md", "lone\ud800surrogate.md"])
def test_upload_of_a_missing_file_sends_nothing(client, server, dataset, tmp_path, name):
    missing = str(tmp_path / name)
    with pytest.raises(FileNotFoundError) as info:
        run(client.upload_document(dataset.id, missing))
    assert str(info.value) == f"文件不存在: {missing}"
    assert server.requests == []


def test_upload_of_a_directory_fails_on_opening(client, server, dataset, tmp_path):
    with pytest.raises(IsADirectoryError):
        run(client.upload_document(dataset.id, str(tmp_path)))
    assert server.requests == []


def test_upload_of_an_unreadable_file(client, server, dataset, guide):
    guide.chmod(0)
    with file_modes_apply(), pytest.raises(PermissionError):
        run(client.upload_document(dataset.id, str(guide)))
    assert server.requests == []


@pytest.mark.parametrize("answer, message", [
    ({"code": 102, "message": "You don't own the dataset"}, "You don't own the dataset"),
    ({"code": 1, "message": ""}, ""),
    ({"code": 1, "message": None}, None),
    ({}, "upload failed"),
    ({"data": []}, "upload failed"),
])
def test_upload_refusals_raise_exception_with_the_message(client, server, dataset, guide, answer, message):
    server.answer_next(path_of(dataset.id), method="POST", json_body=answer)
    with pytest.raises(Exception) as info:
        run(client.upload_document(dataset.id, str(guide)))
    assert type(info.value) is Exception and info.value.args == (message,)


def test_upload_code_zero_float_is_success(client, server, dataset, guide):
    server.answer_next(path_of(dataset.id), method="POST", json_body={"code": 0.0, "data": []})
    assert run(client.upload_document(dataset.id, str(guide))) == {"code": 0.0, "data": []}


@pytest.mark.parametrize("script, error, message", [
    # A session's own errors (named in session_errors) are its own words, but for the status line.
    ({"status": 500, "body": "<html>oops</html>", "content_type": "text/html"}, "status",
     "Server error '500 Internal Server Error' for url '{url}'"),
    ({"body": "not json"}, json.JSONDecodeError, "Expecting value: line 1 column 1 (char 0)"),
    ({"body": "null"}, AttributeError, "'NoneType' object has no attribute 'get'"),
    ({"body": "[1]"}, AttributeError, "'list' object has no attribute 'get'"),
    ({"body": '{"code": 0, "data"', "drop": True}, "cut_body", None),
])
def test_upload_failures_are_raised_and_the_file_is_closed(client, server, dataset, guide, session_errors, script,
                                                            error, message):
    if isinstance(error, str):
        error = getattr(session_errors, error)
    run(client.list_documents(dataset.id))   # the session's per-loop resources exist now
    server.answer_next(path_of(dataset.id), method="POST", **script)
    fds = open_fds()
    with pytest.raises(error) as info:
        run(client.upload_document(dataset.id, str(guide)))
    assert type(info.value) is error
    if message:
        assert first_line(info.value) == message.format(url=server.base_url + path_of(dataset.id))
    assert wait_for_fds(fds) <= fds          # the uploaded file among them


def test_upload_to_an_unreachable_server(veldra, guide, session_errors):
    client = veldra.Veldra([], url="http://127.0.0.1:9", timeout=1)
    fds = open_fds()
    with pytest.raises(session_errors.connect) as info:
        run(client.upload_document("id", str(guide)))
    assert type(info.value) is session_errors.connect
    run(client.close())
    assert wait_for_fds(fds) <= fds


# --- listing -------------------------------------------------------------------------

def test_list_documents_returns_the_first_page(client, server, dataset, guide):
    assert run(client.list_documents(dataset.id)) == []
    run(client.upload_document(dataset.id, str(guide)))
    [record] = run(client.list_documents(dataset.id))
    assert record["name"] == "guide.txt"
    request = server.requests_to(path_of(dataset.id), "GET")[-1]
    assert request.query == [("page", "1"), ("page_size", "1024")]


def test_list_documents_stops_at_1024(client, server):
    big = server.add_dataset("big", documents={f"d{i}.md": "x" for i in range(1030)})
    assert len(run(client.list_documents(big.id))) == 1024


@pytest.mark.parametrize("script, expected", [
    ({"json_body": {"code": 0}}, []),
    ({"json_body": {"code": 0, "data": {}}}, []),
    ({"json_body": {"code": 0, "data": {"docs": None}}}, None),
    ({"json_body": {"code": 0, "data": {"docs": {"a": 1}}}}, []),
    ({"json_body": {"code": 0, "data": {"docs": [{"id": "x"}, 3]}}}, [{"id": "x"}, 3]),
    ({"json_body": {"code": 102, "data": {"docs": [{"id": "x"}]}}}, []),
    ({"json_body": {"data": {"docs": [{"id": "x"}]}}}, []),
    ({"json_body": {"code": 0, "data": None}}, []),
    ({"body": "[1, 2]"}, []),
    ({"body": "not json"}, []),
    ({"status": 500, "body": "<html/>", "content_type": "text/html"}, []),
    ({"body": '{"code": 0, "data": {"docs": []}}', "drop": True}, []),
])
def test_list_documents_fails_silently(client, server, dataset, capsys, script, expected):
    server.answer_next(path_of(dataset.id), method="GET", **script)
    assert run(client.list_documents(dataset.id)) == expected
    assert capsys.readouterr().out == ""


def test_list_documents_lets_cancellation_through(client, server, dataset):
    import asyncio
    server.answer_next(path_of(dataset.id), delay=2, json_body={"code": 0})

    async def main():
        sent_before = len(server.requests)
        listing = asyncio.create_task(client.list_documents(dataset.id))
        await server.arrived(sent_before + 1)  # cancelled while the server holds it
        listing.cancel()
        with pytest.raises(asyncio.CancelledError):
            await listing

    run(main())


def test_list_documents_of_an_unreachable_server(veldra):
    client = veldra.Veldra([], url="http://127.0.0.1:9", timeout=1)
    assert run(client.list_documents("id")) == []
    run(client.close())


# --- deletion ------------------------------------------------------------------------

def test_delete_documents(client, server, dataset, guide):
    answer = run(client.upload_document(dataset.id, str(guide)))
    doc_id = answer["data"][0]["id"]
    assert run(client.delete_documents(dataset.id, [doc_id, doc_id])) == {"code": 0}
    request = server.requests_to(path_of(dataset.id), "DELETE")[-1]
    assert request.json() == {"ids": [doc_id, doc_id]}
    assert dataset.documents == {}


def test_delete_no_documents_sends_nothing(client, server, dataset):
    first = run(client.delete_documents(dataset.id, []))
    assert first == {"code": 0, "message": "no document to delete"}
    first["code"] = 5
    assert run(client.delete_documents(dataset.id, [])) == {"code": 0, "message": "no document to delete"}
    assert server.requests == []


@pytest.mark.parametrize("script, outcome", [
    ({"json_body": {"code": 102, "message": "missing"}}, {"code": 102, "message": "missing"}),
    ({"body": "null"}, None),
])
def test_delete_documents_answers(client, server, dataset, script, outcome):
    server.answer_next(path_of(dataset.id), method="DELETE", **script)
    assert run(client.delete_documents(dataset.id, ["a"])) == outcome


@pytest.mark.parametrize("script, error, message", [
    ({"body": "[1]"}, TypeError, "response body must be dict, not list"),
    ({"body": "true"}, TypeError, "response body must be dict, not bool"),
    ({"body": '"text"'}, TypeError, "response body must be dict, not str"),
    ({"body": "not json"}, json.JSONDecodeError, "Expecting value: line 1 column 1 (char 0)"),
    ({"status": 404, "body": "{}"}, "status", "Client error '404 Not Found' for url '{url}'"),
])
def test_delete_documents_refusals(client, server, dataset, session_errors, script, error, message):
    if isinstance(error, str):
        error = getattr(session_errors, error)
    server.answer_next(path_of(dataset.id), method="DELETE", **script)
    with pytest.raises(error) as info:
        run(client.delete_documents(dataset.id, ["a"]))
    assert type(info.value) is error
    assert first_line(info.value) == message.format(url=server.base_url + path_of(dataset.id))


# --- the dataset path and the arguments ------------------------------------------------------

@pytest.mark.parametrize("kb_id, sent", [
    ("0123abcd", "/api/v1/datasets/0123abcd/documents"),
    ("a/../../datasets", "/api/v1/datasets/a%2F..%2F..%2Fdatasets/documents"),
    ("..", "/api/v1/datasets/%2E%2E/documents"),
    ("x?page=9#f", "/api/v1/datasets/x%3Fpage%3D9%23f/documents"),
    ("名字 1", "/api/v1/datasets/%E5%90%8D%E5%AD%97%201/documents"),
])
def test_dataset_id_is_one_path_segment(client, server, kb_id, sent):
    run(client.list_documents(kb_id))
    assert server.requests[-1].target.split("?")[0] == sent


@pytest.mark.parametrize("call, message", [
    (lambda c: c.upload_document(1, "f"), "kb_id must be str, not int"),
    (lambda c: c.upload_document("k", None), "file_path must be str, not NoneType"),
    (lambda c: c.upload_document("k", "f", parser_method=None), "parser_method must be str, not NoneType"),
    (lambda c: c.list_documents(7), "kb_id must be str, not int"),
    (lambda c: c.delete_documents(7, []), "kb_id must be str, not int"),
    (lambda c: c.delete_documents("k", ("a",)), "doc_ids must be list, not tuple"),
    (lambda c: c.delete_documents("k", None), "doc_ids must be list, not NoneType"),
])
def test_argument_checks_at_the_call(client, server, call, message):
    with pytest.raises(TypeError, match=message):
        call(client)
    assert server.requests == []
