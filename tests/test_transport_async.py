"""AsyncSession: requests on the running asyncio loop, what goes on the wire, lifecycle."""

from __future__ import annotations

import asyncio
import gc
import io
import json
import sys
import threading

import pytest

from httpstub import Reply
from support import open_fds, parse_multipart, run, wait_for_fds
from transport_helpers import no_fd_leak, server  # noqa: F401  (fixtures)
from ops_know import veldra


def echo(request):
    return Reply.json({"method": request.method, "path": request.path, "query": request.raw_query})


# --- requests and the wire ----------------------------------------------------------

def test_get_post_and_delete_put_what_the_server_expects_on_the_wire(server, no_fd_leak):
    server.route("*", "/api/v1/items", echo)

    async def main():
        async with veldra.AsyncSession(server.base_url, headers={"Authorization": "Bearer k1"}) as session:
            got = await session.get("/api/v1/items", params={"page": 1, "name": "a b&c/é", "flag": True})
            posted = await session.post("/api/v1/items", json={"question": "磁盘", "top_k": 5})
            deleted = await session.request("DELETE", "/api/v1/items", json={"ids": ["d1", "d2"]})
            return got, posted, deleted

    got, posted, deleted = run(main())
    assert got.status_code == 200 and got.json()["method"] == "GET"
    get_req, post_req, delete_req = server.requests
    # parameters in the given order, percent-encoded (UTF-8), booleans in lower case
    assert get_req.raw_query == "page=1&name=a%20b%26c%2F%C3%A9&flag=true"
    assert get_req.body == b""
    for req in server.requests:
        assert req.header("authorization") == "Bearer k1"
        assert req.header("expect") is None
    assert post_req.method == "POST" and post_req.header("content-type") == "application/json"
    assert json.loads(post_req.body.decode("utf-8")) == {"question": "磁盘", "top_k": 5}
    assert delete_req.method == "DELETE" and delete_req.json() == {"ids": ["d1", "d2"]}
    assert delete_req.header("content-type") == "application/json"
    assert deleted.json()["method"] == "DELETE"


@pytest.mark.parametrize("base, path, expected_target", [
    ("/prefix", "/api/v1/x", "/prefix/api/v1/x"),
    ("/prefix/", "/api/v1/x", "/prefix/api/v1/x"),
    ("", "api/v1/x", "/api/v1/x"),
    ("", "/api/v1/x?a=1", "/api/v1/x?a=1&b=2"),
    # dot segments, plain or encoded, reach the server as they are (libcurl
    # would remove them, and libcurl 8 takes %2E for a dot)
    ("", "/api/v1/datasets/%2E%2E/documents", "/api/v1/datasets/%2E%2E/documents"),
    ("/prefix", "/a/../../b/./c/.", "/prefix/a/../../b/./c/."),
    ("", "/a/.%2e/%2E/b", "/a/.%2e/%2E/b"),
])
def test_paths_go_below_the_base_url_and_params_append_to_an_existing_query(server, base, path, expected_target):
    async def main():
        session = veldra.AsyncSession(server.base_url + base)
        params = {"b": 2} if "?" in path else None
        response = await session.get(path, params=params)
        await session.aclose()
        return response

    response = run(main())
    assert server.requests[0].target == expected_target
    assert response.url == server.base_url + expected_target


def test_params_accept_a_list_of_pairs_and_repeat_list_values(server):
    async def main():
        async with veldra.AsyncSession(server.base_url) as session:
            await session.get("/q", params=[("b", "2"), ("a", "1"), ("b", "3")])
            await session.get("/q", params={"id": ["x", "y"], "none": None})

    run(main())
    assert [r.raw_query for r in server.requests] == ["b=2&a=1&b=3", "id=x&id=y&none="]


def test_multipart_upload_streams_the_open_file_with_name_and_type(server, tmp_path, no_fd_leak):
    document = tmp_path / "guide.md"
    payload = ("# Guide\n" + "line of text\n" * 20000).encode()
    document.write_bytes(payload)
    server.route("POST", "/upload", Reply.json({"code": 0}))

    async def main():
        async with veldra.AsyncSession(server.base_url) as session:
            with document.open("rb") as handle:
                response = await session.post(
                    "/upload", files={"file": ("guide.md", handle, "text/markdown")},
                    data={"parser_method": "naive"})
                assert not handle.closed  # the caller owns the file
            await session.post("/upload", files={"blob": ("b.bin", b"\x00\x01\xff", "application/octet-stream")})
            memory = io.BytesIO(b"skip:in memory")
            memory.read(5)
            await session.post("/upload", files={"mem": ("m.txt", memory)})
            return response

    assert run(main()).json() == {"code": 0}
    first, second, third = server.requests
    assert first.header("content-type").startswith("multipart/form-data; boundary=")
    parts = sent_parts(first)
    assert parts["parser_method"] == (None, None, b"naive")
    assert parts["file"] == ("guide.md", "text/markdown", payload)
    assert sent_parts(second)["blob"] == ("b.bin", "application/octet-stream", b"\x00\x01\xff")
    # sizes known up front: Content-Length, not a chunked upload; the type guessed from the name
    assert sent_parts(third)["mem"] == ("m.txt", "text/plain", b"in memory")
    assert all(r.header("content-length") and not r.header("transfer-encoding") for r in server.requests)


def test_a_file_that_fails_to_read_fails_its_request_with_that_error(server, no_fd_leak):
    class Broken(io.RawIOBase):
        def readable(self):
            return True

        def read(self, size=-1):
            raise OSError("disk on fire")

    async def main():
        async with veldra.AsyncSession(server.base_url) as session:
            with pytest.raises(OSError, match="disk on fire"):
                await session.post("/upload", files={"file": ("x.md", Broken(), "text/markdown")})
            assert session._active_transfers == 0

    run(main())


def test_form_data_without_files_is_url_encoded(server):
    async def main():
        async with veldra.AsyncSession(server.base_url) as session:
            await session.post("/form", data={"a": "1 2", "b": "x&y"})

    run(main())
    request = server.requests[0]
    assert request.header("content-type") == "application/x-www-form-urlencoded"
    assert request.body == b"a=1%202&b=x%26y"


def sent_parts(request):
    """{field: (filename, content type or None, bytes)} of a multipart/form-data request."""
    return {name: (part["filename"], part["content_type"] if part["has_content_type"] else None, part["content"])
            for name, part in parse_multipart(request.header("content-type"), request.body).items()}


# --- argument checks happen at the call -----------------------------------------------

@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.get(b"/x"), TypeError, "path must be str, not bytes"),
    (lambda s: s.get("/x", params=5), TypeError, "params must be dict, list or None, not int"),
    (lambda s: s.post("/x", json={"v": object()}), TypeError, "Object of type object is not JSON serializable"),
    (lambda s: s.post("/x", json={"v": float("nan")}), ValueError,
     "Out of range float values are not JSON compliant" + (": nan" if sys.version_info >= (3, 12) else "")),
    (lambda s: s.post("/x", files=[("f", b"")]), TypeError, "files must be dict or None, not list"),
    (lambda s: s.request("GET", "/x y"), ValueError, "Invalid URL: it must not contain spaces, CR, LF or NUL characters"),
])
def test_bad_arguments_raise_at_the_call_before_an_awaitable_exists(call, error, message):
    session = veldra.AsyncSession("http://127.0.0.1:9")
    with pytest.raises(error) as caught:
        call(session)
    assert type(caught.value) is error and str(caught.value) == message


BAD_VALUE = "Invalid value for HTTP header 'X-Key': header values must not contain CR, LF or NUL characters"


@pytest.mark.parametrize("headers, message", [
    ({"X-Key": "a\r\nInjected: 1"}, BAD_VALUE),     # the value is never echoed: it may be a credential
    ({"X-Key": "a\nb"}, BAD_VALUE),
    ({"Bad Name": "v"}, "Invalid HTTP header name 'Bad Name'"),
    ({"X:Y": "v"}, "Invalid HTTP header name 'X:Y'"),
])
def test_header_values_with_cr_or_lf_and_bad_names_are_rejected(headers, message):
    for cls in (veldra.AsyncSession, veldra.Session):
        with pytest.raises(ValueError) as caught:
            cls("http://127.0.0.1:9", headers=headers)
        assert type(caught.value) is ValueError and str(caught.value) == message


@pytest.mark.parametrize("kwargs, error, message", [
    ({"timeout": "5"}, TypeError, "timeout must be int, float or None, not str"),
    ({"timeout": 0}, ValueError, "timeout must be a positive number of seconds or None"),
    ({"max_keepalive_connections": -1}, ValueError, "max_keepalive_connections must not be negative"),
    ({"max_keepalive_connections": 1.0}, TypeError, "max_keepalive_connections must be int or None, not float"),
    ({"max_keepalive_connections": 10**30}, OverflowError, "Python int too large to convert to C long"),
    ({"max_connections": 10**30}, OverflowError, "Python int too large to convert to C long"),
    ({"timeout": 10**400}, OverflowError, "int too large to convert to float"),
    ({"headers": [("a", "b")]}, TypeError, "headers must be dict or None, not list"),
])
def test_constructor_checks(kwargs, error, message):
    with pytest.raises(error) as caught:
        veldra.AsyncSession("http://127.0.0.1:9", **kwargs)
    assert type(caught.value) is error and str(caught.value) == message


# --- the awaitable ------------------------------------------------------------------

def test_requests_are_lazy_coroutines(server):
    session = veldra.AsyncSession(server.base_url)
    pending = session.get("/never-awaited")
    assert asyncio.iscoroutine(pending)
    with pytest.warns(RuntimeWarning, match="^coroutine 'AsyncSession.get' was never awaited$"):
        del pending
        gc.collect()

    async def main():
        coro = session.get("/awaited")
        await asyncio.sleep(0.05)
        assert server.requests == []  # nothing is sent before the first await
        task = asyncio.create_task(coro)
        response = await asyncio.wait_for(task, 5)
        await session.aclose()
        return response

    assert run(main()).status_code == 404
    assert [r.path for r in server.requests] == ["/awaited"]


def test_one_session_serves_two_event_loops_one_after_the_other(server, no_fd_leak):
    session = veldra.AsyncSession(server.base_url)
    for _ in range(2):
        async def main():
            return [r.status_code for r in await asyncio.gather(*(session.get("/x") for _ in range(5)))]

        assert run(main()) == [404] * 5
    run(session.aclose())
    assert session.is_closed


def test_runs_on_uvloop(server):
    uvloop = pytest.importorskip("uvloop")
    server.route("GET", "/x", echo)
    uvloop.run(asyncio.sleep(0))  # uvloop keeps two descriptors of its own from the first run on
    before = open_fds()

    async def main():
        async with veldra.AsyncSession(server.base_url) as session:
            responses = await asyncio.gather(*(session.get("/x", params={"i": i}) for i in range(20)))
            return [r.json()["query"] for r in responses]

    assert uvloop.run(main()) == [f"i={i}" for i in range(20)]
    assert wait_for_fds(before) <= before


# --- connections ---------------------------------------------------------------------

@pytest.mark.parametrize("keepalive, expect_new_each", [(0, True), (None, False), (2, False)])
def test_keepalive_setting_decides_whether_connections_are_reused(server, keepalive, expect_new_each):
    async def main():
        async with veldra.AsyncSession(server.base_url, max_keepalive_connections=keepalive) as session:
            for _ in range(4):
                await session.get("/x")

    run(main())
    assert server.connections == (4 if expect_new_each else 1)


def test_requests_run_side_by_side_while_the_loop_stays_free(server):
    # Each answer is held until all four requests are at the server at once and
    # a task on the loop has run since the first arrived: neither can happen if
    # the transfers ran one by one or blocked the loop.
    together = threading.Barrier(4, timeout=30)
    loop_ran = threading.Event()
    waits = []

    def handler(request):
        together.wait()
        waits.append(loop_ran.wait(30))
        return Reply(body=b"ok")

    server.route("GET", "/held", handler)

    async def main():
        async with veldra.AsyncSession(server.base_url, max_keepalive_connections=0) as session:
            async def watcher():
                await server.arrived(1)
                loop_ran.set()

            watching = asyncio.create_task(watcher())
            responses = await asyncio.gather(*(session.get("/held") for _ in range(4)))
            await watching
            return responses

    assert [r.content for r in run(main())] == [b"ok"] * 4
    assert waits == [True] * 4 and server.most_in_flight == 4


def test_one_connection_serves_requests_one_after_the_other(server):
    server.route("GET", "/n", lambda request: Reply(body=request.raw_query.encode()))

    async def main():
        async with veldra.AsyncSession(server.base_url, max_connections=1) as session:
            return await asyncio.gather(*(session.get("/n", params={"i": i}) for i in range(8)))

    assert [r.text for r in run(main())] == [f"i={i}" for i in range(8)]
    # all eight over the one connection, in turn (without the cap they open eight)
    assert server.connections == 1 and server.most_in_flight == 1


# --- closing ---------------------------------------------------------------------------

def test_request_after_aclose_raises_the_closed_session_error(server):
    async def main():
        session = veldra.AsyncSession(server.base_url)
        await session.get("/x")
        await session.aclose()
        assert session.is_closed
        pending = session.get("/x")  # still an awaitable; it fails when awaited
        with pytest.raises(veldra.SessionClosedError, match="^Cannot send a request, as the session has been closed\\.$"):
            await pending
        await session.aclose()  # closing twice is fine

    run(main())
    assert len(server.requests) == 1
    assert issubclass(veldra.SessionClosedError, RuntimeError)


def test_aclose_fails_requests_in_flight_and_frees_everything(server, no_fd_leak):
    server.route("GET", "/slow", Reply(never_answer=True))

    async def main():
        session = veldra.AsyncSession(server.base_url, timeout=30.0)
        tasks = [asyncio.create_task(session.get("/slow")) for _ in range(20)]
        await server.arrived(20)
        assert session._active_transfers == 20
        await session.aclose()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        assert all(isinstance(r, veldra.SessionClosedError) for r in results), results
        assert session._active_transfers == 0

    run(main())
