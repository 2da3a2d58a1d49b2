"""Both sessions log each request on the logger "ops_know.veldra" as httpx logs
its own on "httpx": answered at INFO in httpx's words, failed at DEBUG, with
no credentials in either."""

from __future__ import annotations

import asyncio
import logging

import httpx
import pytest

from httpstub import RawServer, Reply
from support import run, run_python
from transport_helpers import get_once, server  # noqa: F401  (fixture)
from ops_know import veldra

LOGGER = "ops_know.veldra"


def records(caplog, name: str = LOGGER) -> list[logging.LogRecord]:
    return [r for r in caplog.records if r.name == name]


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.0 503 Service Unavailable\r\n\r\n",
    b"HTTP/1.1 299 Odd Reason\r\nContent-Length: 0\r\n\r\n",
])
def test_an_answered_request_is_one_info_line_in_httpx_words(caplog, kind, answer):
    caplog.set_level(logging.INFO)
    with RawServer([answer]) as raw:
        get_once(kind, raw.base_url, "/api/v1/retrieval?page=2&name=kb")
        httpx.get(raw.url("/api/v1/retrieval?page=2&name=kb"))
    ours, = records(caplog)
    theirs, = records(caplog, "httpx")
    assert (ours.levelno, ours.getMessage()) == (theirs.levelno, theirs.getMessage())
    assert (ours.msg, len(ours.args)) == (theirs.msg, len(theirs.args))  # formatted lazily, as httpx's


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_no_credentials_reach_the_log(caplog, kind):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with RawServer([b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"]) as raw:
        secret_url = raw.base_url.replace("http://", "http://alice:pa55word@")
        get_once(kind, secret_url, "/x?q=1#part", headers={"Authorization": "Bearer t0ken"})
        port = raw.base_url.rsplit(":", 1)[1]
    with pytest.raises(veldra.ConnectError):
        get_once(kind, "http://alice:pa55word@127.0.0.1:1", "/y", headers={"Authorization": "Bearer t0ken"})
    lines = [r.getMessage() for r in records(caplog)]
    assert lines[0] == f'HTTP Request: GET http://127.0.0.1:{port}/x?q=1 "HTTP/1.1 200 OK"'
    assert lines[1].startswith("HTTP Request: GET http://127.0.0.1:1/y failed: ConnectError(")
    assert len(lines) == 2 and not any(word in line for line in lines for word in ("alice", "pa55word", "t0ken"))


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_failures_are_debug_lines_and_level_changes_are_seen_at_once(kind):
    logger = logging.getLogger(LOGGER)
    seen: list[logging.LogRecord] = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(record)

    handler = Keep(logging.DEBUG)
    logger.addHandler(handler)
    try:
        with RawServer([b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2x\r\nok\r\n0\r\n\r\n"]) as raw:
            def outcome() -> str:
                try:
                    get_once(kind, raw.base_url, "/x")
                    return "answer"
                except veldra.RemoteProtocolError:
                    return "refused"

            levels = []
            for level, disabled in [(logging.WARNING, False), (logging.INFO, False), (logging.DEBUG, False),
                                    (logging.DEBUG, True), (logging.INFO, False)]:
                logger.setLevel(level)
                logging.disable(logging.CRITICAL if disabled else logging.NOTSET)
                before = len(seen)
                outcome()  # the first request is answered, every later one refused
                levels.append([r.levelname for r in seen[before:]])
    finally:
        logging.disable(logging.NOTSET)
        logger.setLevel(logging.NOTSET)
        logger.removeHandler(handler)
    assert levels == [[], [], ["DEBUG"], [], []]
    assert seen[-1].getMessage().startswith("HTTP Request: GET ") and "failed: RemoteProtocolError(" in seen[-1].getMessage()


def test_a_failing_log_filter_leaves_the_request_its_answer(caplog):
    class Broken(logging.Filter):
        def filter(self, record):
            raise RuntimeError("broken filter")

    logger = logging.getLogger(LOGGER)
    broken = Broken()
    logger.addFilter(broken)
    unraisable = []
    old_hook = __import__("sys").unraisablehook
    __import__("sys").unraisablehook = unraisable.append
    caplog.set_level(logging.INFO, logger=LOGGER)
    try:
        with RawServer([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"]) as raw:
            assert get_once("sync", raw.base_url, "/x").content == b"ok"
            assert get_once("async", raw.base_url, "/x").content == b"ok"
    finally:
        __import__("sys").unraisablehook = old_hook
        logger.removeFilter(broken)
    assert [str(u.exc_value) for u in unraisable] == ["broken filter", "broken filter"]


def test_a_cancelled_request_logs_nothing(caplog, server):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    server.route("GET", "/slow", Reply(delay=5))

    async def main():
        async with veldra.AsyncSession(server.base_url, timeout=10) as session:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(session.get("/slow"), 0.2)
    run(main())
    assert records(caplog) == []



def test_first_requests_from_many_threads_at_once_all_finish(server):
    # The first request of a process fetches the logger, which runs Python
    # code; here that code sleeps, so every other thread arrives meanwhile and
    # must not wait for it while holding the GIL.
    server.route("GET", "/first", Reply(body=b"ok"))
    code = f"""
import logging, threading, time
from ops_know import veldra
class SlowLogger(logging.Logger):
    def __init__(self, *args, **kwargs):
        time.sleep(0.5)  # lets go of the GIL inside getLogger
        super().__init__(*args, **kwargs)
logging.setLoggerClass(SlowLogger)
start = threading.Barrier(8)
answers = []
def first_request():
    session = veldra.Session({server.base_url!r}, timeout=10)
    start.wait()
    answers.append(session.get("/first").status_code)
threads = [threading.Thread(target=first_request) for _ in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(sorted(answers))
"""
    assert run_python(code, timeout=60).stdout == "[200, 200, 200, 200, 200, 200, 200, 200]\n"
