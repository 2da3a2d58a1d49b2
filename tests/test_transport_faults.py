"""AsyncSession under faults and load: every failure surfaces as the right error,
and afterwards no descriptor and no transfer handle is left behind."""

from __future__ import annotations

import asyncio
import gc
import json
import random
import re
import socket
import textwrap
import threading
import weakref

import httpx
import pytest

from httpstub import RawServer, Reply
from support import SANITIZED, run, run_python
from transport_helpers import no_fd_leak, server  # noqa: F401  (fixtures)
from ops_know import veldra


# libcurl's text for a refused connection; libcurl 8 spells its ending "Could not".
CONNECTION_REFUSED = re.compile(r"Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: Could(n't| not) connect to server")


@pytest.fixture
def refused_port():
    """A port that refuses connections: bound, never listening, and held for the
    test, so no other process (a parallel worker) can take it meanwhile."""
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        yield bound.getsockname()[1]


# --- transport failures ------------------------------------------------------------------

def test_connection_refused_is_a_connect_error(refused_port, no_fd_leak):
    async def main():
        async with veldra.AsyncSession(f"http://127.0.0.1:{refused_port}") as session:
            with pytest.raises(veldra.ConnectError) as caught:
                await session.get("/x")
            assert session._active_transfers == 0
            return caught.value

    error = run(main())
    assert type(error) is veldra.ConnectError
    assert isinstance(error, veldra.TransportError) and isinstance(error, veldra.HTTPError)
    assert CONNECTION_REFUSED.fullmatch(str(error)), str(error)


def test_a_server_that_never_answers_hits_the_timeout(server, no_fd_leak):
    server.route("GET", "/silent", Reply(never_answer=True))

    async def main():
        async with veldra.AsyncSession(server.base_url, timeout=0.3) as session:
            loop = asyncio.get_running_loop()
            started = loop.time()
            with pytest.raises(veldra.TimeoutException) as caught:
                await asyncio.wait_for(session.get("/silent"), 60)  # only a guard against a hang
            return loop.time() - started, caught.value

    elapsed, error = run(main())
    assert elapsed >= 0.25  # never early (libcurl and the loop read different clocks)
    assert type(error) is veldra.ReadTimeout and isinstance(error, veldra.TransportError)
    assert re.fullmatch(r"Operation timed out after \d+ milliseconds with 0 bytes received", str(error)), str(error)


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_a_silent_server_on_a_reused_connection_is_a_read_timeout(server, kind):
    server.route("GET", "/ok", Reply(body=b"x"))
    server.route("GET", "/silent", Reply(never_answer=True))
    if kind == "sync":
        with veldra.Session(server.base_url, timeout=0.3) as session:
            session.get("/ok")
            with pytest.raises(veldra.TimeoutException) as caught:
                session.get("/silent")
    else:
        async def main():
            async with veldra.AsyncSession(server.base_url, timeout=0.3) as session:
                await session.get("/ok")
                return await session.get("/silent")
        with pytest.raises(veldra.TimeoutException) as caught:
            run(main())
    assert server.connections == 1 and type(caught.value) is veldra.ReadTimeout


def test_the_timeout_bounds_the_whole_request_not_each_read(server, no_fd_leak):
    # Every chunk comes well within the limit, the whole body (20 s) does not:
    # a limit on each read would let the request succeed.
    server.route("GET", "/trickle", Reply(body=b"x" * 400, chunked=True, chunk_size=1, chunk_delay=0.05))

    async def main():
        async with veldra.AsyncSession(server.base_url, timeout=0.5) as session:
            with pytest.raises(veldra.TimeoutException):
                await session.get("/trickle")

    run(main())
    assert server.requests[0].answered is False  # the client left part-way through the body


@pytest.mark.parametrize("answer, message", [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"a" * 1000,
     "peer closed connection without sending complete message body (received 1000 bytes, expected 100000)"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n3e8\r\n" + b"a" * 500,
     "peer closed connection without sending complete message body (incomplete chunked read)"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n",
     "peer closed connection without sending complete message body (incomplete chunked read)"),
])
def test_a_connection_closed_mid_body_is_a_protocol_error_in_httpx_words(answer, message):
    # Not a ReadError: a caller that retries those would retry a broken server for ever.
    with RawServer([answer]) as raw:
        with pytest.raises(httpx.TransportError) as expected:
            httpx.get(raw.url("/cut"))

        async def main():
            async with veldra.AsyncSession(raw.base_url) as session:
                await session.get("/cut")

        for send in (lambda: veldra.Session(raw.base_url).get("/cut"), lambda: run(main())):
            with pytest.raises(veldra.TransportError) as caught:
                send()
            assert (type(caught.value).__name__, str(caught.value)) == ("RemoteProtocolError", message)
            assert str(caught.value) == str(expected.value) and type(expected.value) is httpx.RemoteProtocolError


@pytest.mark.parametrize("chunked", [False, True])
def test_chunked_and_content_length_bodies_arrive_whole(server, chunked):
    body = random.Random(7).randbytes(300_000)
    server.route("GET", "/body", Reply(body=body, chunked=chunked, chunk_size=7777))

    async def main():
        async with veldra.AsyncSession(server.base_url) as session:
            return await session.get("/body")

    response = run(main())
    assert response.content == body
    assert ("transfer-encoding" in response.headers) == chunked


def test_a_50_megabyte_body(server, no_fd_leak):
    size = (5 if SANITIZED else 50) * 1024 * 1024
    body = b"0123456789abcdef" * (size // 16)
    server.route("GET", "/big", Reply(body=body))
    server.route("POST", "/big", lambda request: Reply(body=str(len(request.body)).encode()))

    async def main():
        async with veldra.AsyncSession(server.base_url, timeout=60.0) as session:
            down = await session.get("/big")
            up = await session.post("/big", files={"file": ("big.bin", body, "application/octet-stream")})
            return down, up

    down, up = run(main())
    assert len(down.content) == size and down.content == body
    assert int(up.text) > size  # the whole file plus the multipart framing


@pytest.mark.parametrize("body", [b"<html>oops</html>", b'{"code": 0, "data": [1, 2', b"", b"\xff\xfe{}"])
def test_bodies_that_are_not_json_raise_from_json_but_keep_their_content(server, body):
    server.route("GET", "/bad", Reply(body=body, headers=[("Content-Type", "application/json")]))

    async def main():
        async with veldra.AsyncSession(server.base_url) as session:
            return await session.get("/bad")

    response = run(main())
    assert response.status_code == 200 and response.content == body
    with pytest.raises(ValueError) as theirs:
        json.loads(body)
    with pytest.raises(ValueError) as ours:
        response.json()
    assert type(ours.value) is type(theirs.value) and str(ours.value) == str(theirs.value)


# --- connection slots ----------------------------------------------------------------------

@pytest.mark.parametrize("slots", [1, 3])
def test_requests_beyond_the_slots_wait_their_turn_first_come_first_served(server, no_fd_leak, slots):
    # The first `slots` requests are answered only once they are all at the
    # server together: the slots fill up whatever the machine's speed.
    first = threading.Barrier(slots, timeout=30)

    def handler(request):
        if int(request.raw_query.removeprefix("i=")) < slots or slots == 1:
            first.wait()
        return Reply(body=request.raw_query.encode())

    server.route("GET", "/n", handler)

    async def main():
        async with veldra.AsyncSession(server.base_url, max_connections=slots, max_keepalive_connections=0) as session:
            responses = await asyncio.gather(*(session.get("/n", params={"i": i}) for i in range(40)))
            assert session._active_transfers == 0
            return [r.text for r in responses]

    assert run(main()) == [f"i={i}" for i in range(40)]
    assert server.most_in_flight == slots
    if slots == 1:  # one at a time: they reach the server in the order they were sent
        assert [r.raw_query for r in server.requests] == [f"i={i}" for i in range(40)]


def test_cancelled_requests_leave_the_queue_without_taking_a_slot(server, no_fd_leak):
    release = threading.Event()
    server.route("GET", "/slow", Reply(body=b"first", gate=release))
    server.route("GET", "/n", lambda request: Reply(body=request.raw_query.encode()))

    async def main():
        async with veldra.AsyncSession(server.base_url, max_connections=1, timeout=60) as session:
            holder = asyncio.create_task(session.get("/slow"))
            waiting = [asyncio.create_task(session.get("/n", params={"i": i})) for i in range(10)]
            await server.arrived(1)  # the holder has the slot, the ten wait for it
            assert session._active_transfers == 11
            for task in waiting[::2]:
                task.cancel()
            await asyncio.sleep(0)
            assert session._active_transfers == 6
            release.set()
            results = await asyncio.gather(holder, *waiting, return_exceptions=True)
            assert session._active_transfers == 0
            return results

    holder, *rest = run(main())
    assert holder.content == b"first"
    assert all(isinstance(r, asyncio.CancelledError) for r in rest[::2])
    assert [r.text for r in rest[1::2]] == [f"i={i}" for i in range(1, 10, 2)]
    assert [r.raw_query for r in server.requests[1:]] == [f"i={i}" for i in range(1, 10, 2)]


@pytest.fixture
def unaccepting_url():
    """A URL whose connections never complete: the listener's backlog is full."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))
        fillers.append(filler)
    yield f"http://127.0.0.1:{port}/x"
    for sock in [*fillers, listener]:
        sock.close()


@pytest.mark.parametrize("target, expected", [("/silent", veldra.ReadTimeout), ("unaccepting", veldra.ConnectTimeout)])
def test_a_timeout_after_waiting_for_a_slot_is_named_by_how_far_the_request_got(server, unaccepting_url,
                                                                                 target, expected):
    # One slot, a 4 s timeout: the first request holds the slot for 2 s; the
    # second then gets it with 2 s left and times out as far as it got; the
    # third never gets it. (The margins are seconds wide, for a loaded machine.)
    server.route("GET", "/holder", Reply(body=b"held", delay=2.0))
    server.route("GET", "/silent", Reply(never_answer=True))
    url = unaccepting_url if target == "unaccepting" else target

    async def main():
        async with veldra.AsyncSession(server.base_url, max_connections=1, timeout=4.0) as session:
            loop = asyncio.get_running_loop()
            started = loop.time()

            async def timed(path):
                try:
                    return await session.get(path), loop.time() - started
                except veldra.TransportError as error:
                    return error, loop.time() - started

            return await asyncio.gather(timed("/holder"), timed(url), timed("/holder"))

    (holder, holder_elapsed), (second, second_elapsed), (third, third_elapsed) = run(main())
    assert holder.content == b"held"
    assert type(second) is expected
    assert type(third) is veldra.PoolTimeout and "connection slot" in str(third)
    # The wait counts against the timeout: neither ends before its 4 s, and the
    # second ends about 2 s after taking over the slot (4 s after, at 6 s, if
    # its timeout started with its slot).
    assert second_elapsed >= 3.9 and third_elapsed >= 3.9  # (the clocks differ by a few ms)
    assert second_elapsed - holder_elapsed < 3.0


# --- load and cancellation -----------------------------------------------------------------

def test_ten_thousand_concurrent_requests_on_one_loop(server, no_fd_leak):
    count = 1000 if SANITIZED else 10_000
    server.route("GET", "/n", lambda request: Reply(body=request.raw_query.encode()))

    async def main():
        async with veldra.AsyncSession(server.base_url, timeout=120.0) as session:
            responses = await asyncio.gather(*(session.get("/n", params={"i": i}) for i in range(count)))
            assert session._active_transfers == 0
            return responses

    responses = run(main())
    assert [r.text for r in responses] == [f"i={i}" for i in range(count)]


def test_a_thousand_tasks_cancelled_at_random_moments(server, no_fd_leak):
    rng = random.Random(1234)
    server.route("GET", "/slowish", lambda request: Reply(body=b"done", delay=rng.random() * 0.05))

    async def main():
        async with veldra.AsyncSession(server.base_url, timeout=30.0) as session:
            tasks = [asyncio.create_task(session.get("/slowish")) for _ in range(1000)]
            loop = asyncio.get_running_loop()
            for task in tasks:
                loop.call_later(rng.random() * 0.1, task.cancel)
            results = await asyncio.gather(*tasks, return_exceptions=True)
            cancelled = sum(isinstance(r, asyncio.CancelledError) for r in results)
            done = [r for r in results if not isinstance(r, BaseException)]
            assert cancelled + len(done) == len(results), [r for r in results if isinstance(r, Exception)][:3]
            assert all(r.content == b"done" for r in done)
            # Aborted at once: nothing is left running for the cancelled ones.
            assert session._active_transfers == 0
            # and the session still works
            assert (await session.get("/slowish")).content == b"done"
            return cancelled

    assert run(main()) > 100


def test_cancelling_a_transfer_aborts_it_at_once(server, no_fd_leak):
    server.route("GET", "/slow", Reply(body=b"late", delay=5.0))

    async def main():
        async with veldra.AsyncSession(server.base_url, timeout=30.0) as session:
            task = asyncio.create_task(session.get("/slow"))
            await server.arrived(1)
            assert session._active_transfers == 1
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert session._active_transfers == 0
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(session.get("/slow"), 0.1)
            assert session._active_transfers == 0

    run(main())


def test_a_coroutine_closed_half_way_frees_its_transfer(server, no_fd_leak):
    server.route("GET", "/slow", Reply(body=b"late", delay=5.0))

    async def main():
        async with veldra.AsyncSession(server.base_url, timeout=30.0) as session:
            coro = session.get("/slow")
            coro.send(None)  # started: the transfer is running
            assert session._active_transfers == 1
            coro.close()
            assert session._active_transfers == 0

    run(main())


def test_a_loop_closed_with_a_request_pending_leaves_nothing_behind(server, no_fd_leak):
    server.route("GET", "/slow", Reply(body=b"late", delay=5.0))
    session = veldra.AsyncSession(server.base_url, timeout=30.0)

    async def abandon():
        asyncio.get_running_loop().create_task(session.get("/slow"))
        await server.arrived(1)

    run(abandon())  # asyncio.run cancels the leftover task before closing its loop
    assert session._active_transfers == 0

    async def again():
        return (await session.get("/other")).status_code

    assert run(again()) == 404
    run(session.aclose())


# --- process and interpreter life ------------------------------------------------------------

def test_a_forked_child_leaves_the_parents_transfers_alone(server):
    # The child closes its copy of the session (as an atexit hook or a finalizer
    # would): the parent's transfers in flight, whose sockets and epoll set the
    # child shares, must all still complete.
    server.route("GET", "/slow", Reply(body=b"done", gate=server.gate("answer")))
    code = textwrap.dedent(f"""
        import asyncio, os, urllib.request
        from ops_know import veldra

        async def main():
            session = veldra.AsyncSession({server.base_url!r}, timeout=10)
            tasks = [asyncio.create_task(session.get("/slow")) for _ in range(50)]
            # every request sent, none answered
            await asyncio.to_thread(urllib.request.urlopen, {server.url("/_stub/wait?requests=50")!r})
            pid = os.fork()
            if pid == 0:
                closing = session.aclose()
                try:
                    closing.send(None)
                except StopIteration:
                    pass
                os._exit(0)
            os.waitpid(pid, 0)
            await asyncio.to_thread(urllib.request.urlopen, {server.url("/_stub/open?gate=answer")!r})
            results = await asyncio.gather(*tasks, return_exceptions=True)
            print(sum(getattr(r, "content", None) == b"done" for r in results))
            await session.aclose()

        asyncio.run(main())
    """)
    assert run_python(code, timeout=60).stdout.split()[-1] == "50"


class Wrapper:
    """A Python client that keeps its session: awaiting through it puts the
    session itself into the cycle of the pending task."""

    def __init__(self, session):
        self.session = session

    async def get(self, path):
        return await self.session.get(path)


@pytest.mark.parametrize("wrapped", [False, True])
def test_a_request_pending_when_its_loop_closes_is_collected(server, no_fd_leak, wrapped):
    server.route("GET", "/slow", Reply(body=b"late", delay=5.0))
    loop = asyncio.new_event_loop()
    session = veldra.AsyncSession(server.base_url, timeout=30)
    client = Wrapper(session) if wrapped else session
    task = loop.create_task(client.get("/slow"))
    loop.run_until_complete(server.arrived(1))
    assert session._active_transfers == 1
    loop.close()  # the task stays pending for ever
    task_ref = weakref.ref(task)
    del task, session, client, loop
    gc.collect()
    assert task_ref() is None


def test_a_loop_that_cannot_make_a_future_fails_only_that_request(server, no_fd_leak):
    server.route("GET", "/x", Reply(body=b"fine"))

    class Loop(asyncio.SelectorEventLoop):
        fail = False

        def create_future(self):
            if self.fail:
                raise MemoryError("no future today")
            return super().create_future()

    loop = Loop()
    try:
        async def main():
            async with veldra.AsyncSession(server.base_url) as session:
                assert (await session.get("/x")).content == b"fine"  # the driver is made
                loop.fail = True
                with pytest.raises(MemoryError):
                    await session.get("/x")
                loop.fail = False
                assert session._active_transfers == 0
                assert (await session.get("/x")).content == b"fine"

        loop.run_until_complete(main())
    finally:
        loop.close()
