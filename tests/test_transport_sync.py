"""Session: the blocking twin of AsyncSession."""

from __future__ import annotations

import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from httpstub import Reply
from support import python_env
from transport_helpers import no_fd_leak, server  # noqa: F401  (fixtures)
from ops_know import veldra


def test_get_post_delete_and_multipart_over_one_session(server, tmp_path, no_fd_leak):
    server.route("*", "/api/v1/datasets", lambda r: Reply.json({"code": 0, "method": r.method}))
    upload = tmp_path / "notes.md"
    upload.write_bytes(b"# notes\n" * 1000)

    with veldra.Session(server.base_url + "/", headers={"Authorization": "Bearer s3cret"}, timeout=5) as session:
        listing = session.get("/api/v1/datasets", params={"name": "运维", "page": 1})
        created = session.post("/api/v1/datasets", json={"name": "kb"})
        deleted = session.request("DELETE", "/api/v1/datasets", json={"ids": ["a"]})
        with upload.open("rb") as handle:
            session.post("/api/v1/datasets", files={"file": ("notes.md", handle, "text/markdown")},
                         data={"parser_method": "naive"})
    assert session.is_closed
    assert [listing.json()["method"], created.json()["method"], deleted.json()["method"]] == ["GET", "POST", "DELETE"]
    get_req, post_req, delete_req, upload_req = server.requests
    assert get_req.raw_query == "name=%E8%BF%90%E7%BB%B4&page=1"
    assert post_req.json() == {"name": "kb"} and post_req.header("content-type") == "application/json"
    assert delete_req.json() == {"ids": ["a"]}
    assert all(r.header("authorization") == "Bearer s3cret" for r in server.requests)
    assert b'filename="notes.md"' in upload_req.body and b"Content-Type: text/markdown" in upload_req.body
    assert b"# notes\n" * 1000 in upload_req.body
    # one connection, kept between the requests of the session
    assert server.connections == 1


def test_errors_and_closing(server):
    server.route("GET", "/silent", Reply(never_answer=True))
    session = veldra.Session(server.base_url, timeout=0.3)
    with pytest.raises(veldra.ReadTimeout):
        session.get("/silent")
    assert session.get("/missing").status_code == 404  # a failed request leaves the session usable
    session.close()
    with pytest.raises(veldra.SessionClosedError):
        session.get("/missing")
    with pytest.raises(veldra.ConnectError):
        veldra.Session("http://127.0.0.1:1").get("/")


def test_the_gil_is_released_while_a_request_waits(server):
    # The answer waits for Python code on another thread, which runs only if
    # the blocking request has let go of the GIL.
    other_thread_ran = threading.Event()
    server.route("GET", "/slow", Reply(body=b"ok", gate=other_thread_ran))

    def other():
        server.wait_for_requests(1)
        other_thread_ran.set()

    thread = threading.Thread(target=other)
    thread.start()
    try:
        assert veldra.Session(server.base_url, timeout=60).get("/slow").content == b"ok"
    finally:
        thread.join()


def test_one_session_in_two_threads_refuses_overlap_and_survives_close(server):
    release = threading.Event()
    server.route("GET", "/slow", Reply(body=b"ok", gate=release))
    session = veldra.Session(server.base_url)
    results = []
    worker = threading.Thread(target=lambda: results.append(session.get("/slow").content))
    worker.start()
    server.wait_for_requests(1)
    with pytest.raises(RuntimeError, match="^Session is already sending a request in another thread$"):
        session.get("/slow")
    session.close()  # while the other thread's request is still running
    release.set()
    worker.join()
    assert results == [b"ok"]
    with pytest.raises(veldra.SessionClosedError):
        session.get("/slow")


def test_ctrl_c_during_a_blocking_request_raises_keyboard_interrupt(server):
    # Ctrl+C comes once the server holds the request; only the interrupt can end
    # it before the 600 s timeout, and the wait below gives up long before that.
    server.route("GET", "/silent", Reply(never_answer=True))
    code = textwrap.dedent(f"""
        import signal
        from ops_know import veldra
        # A shell without job control starts its background jobs with SIGINT
        # ignored, and Python then leaves it so: ask for Ctrl+C's usual handler.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        session = veldra.Session({server.base_url!r}, timeout=600.0)
        try:
            session.get("/silent")
        except KeyboardInterrupt:
            print("interrupted")
    """)
    child = subprocess.Popen([sys.executable, "-P", "-c", code], env=python_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        server.wait_for_requests(1)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert (child.returncode, out) == (0, "interrupted\n"), err
