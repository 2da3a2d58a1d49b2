"""A scriptable stand-in HTTP server for the transport tests (standard library only).

    with StubServer() as server:
        server.route("GET", "/items", lambda req: Reply.json({"ok": True}))
        server.script("/flaky", Reply(status=500), Reply(body=b"fine"))
        ... server.url("/items") ...
        server.requests  # every request received, in order

It listens on 127.0.0.1 on an ephemeral port, serves each connection on its own
thread, records every request (method, target, path, query, headers, body) and
answers what the test scripted: any status and reason, raw bodies, extra headers,
delays, an answer held until the test opens its gate, chunked or Content-Length
framing, a connection dropped part-way through the body, or a connection
accepted and never answered. Requests that match no route get 404 with a JSON
body.

Tests wait on what the server saw, never on the clock: `spans` holds each
connection's start and end, `most_in_flight` the most requests it held at
once before starting their answers, and each Recorded says whether its whole answer went out.
A child interpreter waits for the server with a GET of
"/_stub/wait?requests=N", which returns once N requests have arrived, and
opens a gate made with `gate(name)` with a GET of "/_stub/open?gate=name"
(neither is recorded).

Subclasses (the knowledge-base stand-in) add routes in `__init__` or override
`dispatch`.
"""

from __future__ import annotations

import json as jsonlib
import select
import socket
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable
from urllib.parse import parse_qsl, urlsplit


@dataclass
class Recorded:
    """One request as the server received it."""

    method: str
    target: str  # the request target as sent (absolute-form through a proxy)
    path: str
    raw_query: str
    query: list[tuple[str, str]]
    headers: dict[str, str]  # lower-cased names
    body: bytes
    answered: bool = False  # the whole answer was written (False: cut, dropped or abandoned)

    def header(self, name: str, default: str | None = None) -> str | None:
        return self.headers.get(name.lower(), default)

    def json(self):
        return jsonlib.loads(self.body)


@dataclass
class Reply:
    """A scripted answer."""

    status: int = 200
    body: bytes = b""
    headers: list[tuple[str, str]] = field(default_factory=list)
    reason: str | None = None
    delay: float = 0.0  # seconds before the status line is sent
    chunked: bool = False  # Transfer-Encoding: chunked instead of Content-Length
    chunk_size: int = 64 * 1024
    chunk_delay: float = 0.0  # seconds between chunks of a chunked body
    drop_after: int | None = None  # close the connection after this many body bytes
    never_answer: bool = False  # read the request, then stay silent until the server stops
    content_length: int | None = None  # announce this length instead of the real one
    gate: threading.Event | None = None  # answer once this is set (or the client leaves)

    @classmethod
    def json(cls, value, status: int = 200, **kwargs) -> "Reply":
        body = jsonlib.dumps(value).encode()
        return cls(status=status, body=body, headers=[("Content-Type", "application/json")], **kwargs)


Handler = Callable[[Recorded], Reply]


@dataclass
class Span:
    """One connection's life, in time.monotonic() seconds; `end` is None while open."""

    start: float
    end: float | None = None


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024  # the default of 5 stalls bursts of connections

    def handle_error(self, request, client_address) -> None:
        # Clients that go away mid-exchange are what the fault tests do on purpose.
        import sys

        if not isinstance(sys.exc_info()[1], (OSError, ValueError)):
            super().handle_error(request, client_address)


class StubServer:
    def __init__(self, *, ssl_context=None, port: int = 0) -> None:
        """`ssl_context` (a server-side ssl.SSLContext) makes it an HTTPS server;
        `port` 0 takes a free one."""
        self._ssl_context = ssl_context
        self._port = port
        self.requests: list[Recorded] = []
        self._lock = threading.Lock()
        self._routes: dict[tuple[str, str], Handler] = {}
        self._scripts: dict[str, deque[Reply]] = {}
        self._stopping = threading.Event()
        self._httpd: _Server | None = None
        self._thread: threading.Thread | None = None
        self.connections = 0
        self.spans: list[Span] = []
        self.in_flight = 0
        self.most_in_flight = 0
        self._arrived = threading.Condition(self._lock)
        self._gates: dict[str, threading.Event] = {}

    # -- scripting -----------------------------------------------------------
    def route(self, method: str, path: str, handler: Handler | Reply) -> None:
        """Answers `method` (or "*" for any) on `path` with `handler(request)`."""
        if isinstance(handler, Reply):
            reply = handler
            handler = lambda _request: reply  # noqa: E731
        self._routes[(method.upper(), path)] = handler

    def script(self, path: str, *replies: Reply) -> None:
        """Answers the next requests to `path` with `replies`, one each; the last one repeats."""
        self._scripts[path] = deque(replies)

    def dispatch(self, request: Recorded) -> Reply:
        with self._lock:
            queue = self._scripts.get(request.path)
            if queue:
                return queue.popleft() if len(queue) > 1 else queue[0]
        handler = self._routes.get((request.method, request.path)) or self._routes.get(("*", request.path))
        if handler is None:
            return Reply.json({"detail": "not found"}, status=404)
        return handler(request)

    def gate(self, name: str) -> threading.Event:
        """An event for Reply(gate=...) that a child can open by name."""
        return self._gates.setdefault(name, threading.Event())

    # -- lifecycle -----------------------------------------------------------
    @property
    def port(self) -> int:
        assert self._httpd is not None
        return self._httpd.server_address[1]

    @property
    def base_url(self) -> str:
        scheme = "https" if self._ssl_context else "http"
        return f"{scheme}://127.0.0.1:{self.port}"

    def url(self, path: str = "/") -> str:
        return self.base_url + path

    def start(self) -> "StubServer":
        self._httpd = _Server(("127.0.0.1", self._port), self._handler_class())
        if self._ssl_context is not None:
            self._httpd.socket = self._ssl_context.wrap_socket(self._httpd.socket, server_side=True)
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="httpstub", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
        if self._thread is not None:
            self._thread.join(5)

    def __enter__(self) -> "StubServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def wait_for_requests(self, count: int, timeout: float = 30.0) -> list[Recorded]:
        """Blocks until `count` requests have arrived; the timeout only guards
        against a hang and fails the test."""
        with self._arrived:
            if not self._arrived.wait_for(lambda: len(self.requests) >= count, timeout):
                raise AssertionError(f"{len(self.requests)} of {count} requests arrived in {timeout} s")
            return list(self.requests)

    async def arrived(self, count: int = 1, timeout: float = 30.0) -> list[Recorded]:
        """wait_for_requests for a coroutine on the loop that sends them."""
        import asyncio

        deadline = time.monotonic() + timeout
        while len(self.requests) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(self.requests)} of {count} requests arrived in {timeout} s")
            await asyncio.sleep(0.002)
        return list(self.requests)

    # -- the request handler -------------------------------------------------
    def _handler_class(self):
        stub = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args) -> None:  # keep test output clean
                pass

            def setup(self) -> None:
                super().setup()
                self._span = Span(time.monotonic())
                with stub._lock:
                    stub.connections += 1
                    stub.spans.append(self._span)

            def finish(self) -> None:
                try:
                    super().finish()
                finally:
                    self._span.end = time.monotonic()

            def _read_body(self) -> bytes:
                if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                    parts = []
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return b"".join(parts)
                        parts.append(self.rfile.read(size))
                        self.rfile.readline()
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            def _serve(self) -> None:
                body = self._read_body()
                split = urlsplit(self.path)
                if split.path in ("/_stub/wait", "/_stub/open"):
                    self._answer_stub(split.path, dict(parse_qsl(split.query)))
                    return
                request = Recorded(
                    method=self.command,
                    target=self.path,
                    path=split.path or "/",
                    raw_query=split.query,
                    query=parse_qsl(split.query, keep_blank_values=True),
                    headers={k.lower(): v for k, v in self.headers.items()},
                    body=body,
                )
                with stub._lock:
                    stub.requests.append(request)
                    stub.in_flight += 1
                    stub.most_in_flight = max(stub.most_in_flight, stub.in_flight)
                    stub._arrived.notify_all()
                self._counted = True
                try:
                    reply = stub.dispatch(request)
                except Exception as error:  # a broken handler answers 500, visibly
                    reply = Reply(status=500, body=f"stub handler failed: {error!r}".encode())
                try:
                    request.answered = self._answer(reply)
                finally:
                    self._answer_begins()

            def _answer_begins(self) -> None:
                # A request is in flight until its answer starts: past that the
                # client may already have the answer and send the next request.
                if getattr(self, "_counted", False):
                    self._counted = False
                    with stub._lock:
                        stub.in_flight -= 1

            def _answer_stub(self, path: str, query: dict[str, str]) -> None:
                with stub._lock:
                    stub.connections -= 1  # the test's own look, not the client's
                    stub.spans.remove(self._span)
                if path == "/_stub/open":
                    stub.gate(query["gate"]).set()
                    self._answer(Reply(status=200))
                    return
                count = int(query.get("requests", "1"))
                with stub._arrived:
                    arrived = stub._arrived.wait_for(lambda: len(stub.requests) >= count, 60)
                self._answer(Reply(status=200 if arrived else 504, body=str(len(stub.requests)).encode()))

            def _wait(self, seconds: float | None, gate: threading.Event | None = None) -> bool:
                """Sleeps `seconds` (None: until the server stops or `gate` opens);
                False when the server stops or the client hangs up first."""
                deadline = None if seconds is None else time.monotonic() + seconds
                while deadline is None or time.monotonic() < deadline:
                    if stub._stopping.is_set():
                        return False
                    if gate is not None and gate.is_set():
                        return True
                    readable, _, _ = select.select([self.connection], [], [], 0.02)
                    if readable and not self.connection.recv(1, socket.MSG_PEEK):
                        return False  # the client closed the connection
                return True

            def _answer(self, reply: Reply) -> bool:
                """Writes `reply`; True when all of it went out."""
                if reply.never_answer or reply.delay or reply.gate:
                    waited = (self._wait(None) if reply.never_answer
                              else self._wait(None, reply.gate) if reply.gate else self._wait(reply.delay))
                    if not waited:
                        self.close_connection = True
                        return False
                self._answer_begins()
                self.send_response(reply.status, reply.reason)
                for name, value in reply.headers:
                    self.send_header(name, value)
                body = reply.body
                if reply.chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    length = reply.content_length if reply.content_length is not None else len(body)
                    self.send_header("Content-Length", str(length))
                self.end_headers()
                if self.command == "HEAD":
                    return True
                if reply.drop_after is not None:
                    self.wfile.write(body[: reply.drop_after])
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
                    self.close_connection = True
                    return False
                if reply.chunked:
                    for start in range(0, len(body), reply.chunk_size):
                        piece = body[start : start + reply.chunk_size]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                        if reply.chunk_delay:
                            self.wfile.flush()
                            if not self._wait(reply.chunk_delay):
                                self.close_connection = True
                                return False
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.wfile.write(body)
                return True

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _serve

        return Handler


class RawServer:
    """Answers requests with exact bytes, for responses no well-behaved server sends.

        with RawServer([b"HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok"]) as raw:
            ... raw.url("/x") ...

    Request n (counted over all connections) gets answers[n], the last answer
    repeating. The connection stays open after an answer when `keep_open` says
    so for that request number, and is closed otherwise (so a body without
    framing ends). `answer_for(n, target)` may replace both: it returns the
    answer to request n for the request target (b"/x"), and whether to keep
    the connection open.
    """

    def __init__(self, answers: list[bytes] | None = None, *,
                 answer_for: Callable[[int, bytes], tuple[bytes, bool]] | None = None,
                 keep_open: Callable[[int], bool] = lambda n: False) -> None:
        if answer_for is None:
            assert answers
            answer_for = lambda n, target: (answers[min(n, len(answers) - 1)], keep_open(n))  # noqa: E731
        self._answer_for = answer_for
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._listener = socket.socket()
        self._thread: threading.Thread | None = None
        self.served = 0
        self.connections = 0

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self._listener.getsockname()[1]}"

    def url(self, path: str = "/") -> str:
        return self.base_url + path

    def __enter__(self) -> "RawServer":
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1024)
        self._listener.settimeout(0.05)
        self._thread = threading.Thread(target=self._accept, name="rawstub", daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stopping.set()
        if self._thread is not None:
            self._thread.join(5)
        self._listener.close()

    def _accept(self) -> None:
        while not self._stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except (TimeoutError, OSError):
                continue
            with self._lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _read_request(self, connection: socket.socket, pending: bytes) -> tuple[bytes, bytes] | None:
        """Reads one request (head and Content-Length body); returns its target and what follows it."""
        while b"\r\n\r\n" not in pending:
            piece = self._recv(connection)
            if not piece:
                return None
            pending += piece
        head, _, rest = pending.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip() or b"0")
        while len(rest) < length:
            piece = self._recv(connection)
            if not piece:
                return None
            rest += piece
        request_line = head.split(b"\r\n", 1)[0].split(b" ")
        return (request_line[1] if len(request_line) > 1 else b""), rest[length:]

    def _recv(self, connection: socket.socket) -> bytes:
        while not self._stopping.is_set():
            readable, _, _ = select.select([connection], [], [], 0.05)
            if readable:
                try:
                    return connection.recv(65536)
                except OSError:
                    return b""
        return b""

    def _serve(self, connection: socket.socket) -> None:
        pending = b""
        with connection:
            while True:
                request = self._read_request(connection, pending)
                if request is None:
                    return
                target, pending = request
                with self._lock:
                    number = self.served
                    self.served += 1
                answer, keep_open = self._answer_for(number, target)
                try:
                    connection.sendall(answer)
                except OSError:
                    return
                if not keep_open:
                    try:
                        connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return
