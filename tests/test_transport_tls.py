"""TLS of the sessions: connections share one trust store and resume each
other's TLS sessions, and that changes nothing in what is trusted.

The servers are the stand-in (tests/httpstub.py) behind Python's ssl module; a
server records, for every connection, whether its handshake resumed a session.
Each answer closes its connection, so every request opens a new one. What is
resumed is the same with every libcurl version: the sessions keep their TLS
sessions themselves (libcurl's own cache changed in 8.12).
"""

from __future__ import annotations

import asyncio
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest

from httpstub import Reply, StubServer
from ops_know import veldra


class TlsServer(StubServer):
    """HTTPS stand-in that notes whether each connection's handshake resumed."""

    def __init__(self, cert: Path, key: Path, tickets: int = 2) -> None:
        """`tickets`: TLS 1.3 tickets sent after each handshake (OpenSSL's default 2)."""
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.context.num_tickets = tickets
        super().__init__(ssl_context=self.context)
        self.resumed: list[bool] = []
        self.protocols: list[str | None] = []  # the ALPN protocol of each connection
        self.route("GET", "/hello", Reply(body=b"hello", headers=[("Connection", "close")]))

    def _handler_class(self):
        base, stub = super()._handler_class(), self

        class Handler(base):
            def setup(self) -> None:
                super().setup()
                stub.resumed.append(self.request.session_reused)
                stub.protocols.append(self.request.selected_alpn_protocol())

        return Handler


def make_certificate(folder: Path, name: str, san: str) -> tuple[Path, Path]:
    cert, key = folder / f"{name}.pem", folder / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", f"/CN={name}", "-addext", f"subjectAltName={san}",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tls")
    made = {
        "first": make_certificate(folder, "first", "IP:127.0.0.1"),
        "second": make_certificate(folder, "second", "IP:127.0.0.1"),
        "elsewhere": make_certificate(folder, "elsewhere", "DNS:elsewhere.invalid"),  # valid for another name
    }
    return folder, made


@pytest.fixture
def trust(monkeypatch):
    """Sets the trust environment that the next session reads."""
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)

    def use(**variables):
        for name, value in variables.items():
            monkeypatch.setenv(name, str(value))

    return use


def bundle(folder: Path, *certs: Path) -> Path:
    path = folder / ("+".join(c.stem for c in certs) + ".bundle.pem")
    path.write_text("".join(c.read_text() for c in certs))
    return path


class Client:
    """One session of either kind; `get` answers a server's /hello body or the error kind."""

    def __init__(self, kind: str) -> None:
        self.kind = kind
        self.loop = asyncio.new_event_loop() if kind == "async" else None
        self.session = (veldra.AsyncSession(timeout=10.0, max_keepalive_connections=0) if self.loop
                        else veldra.Session(timeout=10.0))

    def get(self, server: StubServer | str):
        url = server if isinstance(server, str) else server.url("/hello")
        try:
            if self.loop:
                response = self.loop.run_until_complete(self.session.get(url))
            else:
                response = self.session.get(url)
            return response.content
        except veldra.TransportError as error:
            return type(error)

    def close(self) -> None:
        if self.loop:
            self.loop.run_until_complete(self.session.aclose())
            self.loop.close()
        else:
            self.session.close()


@pytest.fixture(params=["async", "sync"])
def client_kind(request):
    return request.param


@pytest.fixture
def open_client(client_kind):
    made = []

    def open_one():
        made.append(Client(client_kind))
        return made[-1]

    yield open_one
    for client in made:
        client.close()


def test_connections_resume_and_an_untrusted_server_is_still_refused(certs, trust, open_client):
    folder, made = certs
    trust(SSL_CERT_FILE=made["first"][0])
    with TlsServer(*made["first"]) as trusted, TlsServer(*made["second"]) as stranger:
        client = open_client()
        assert [client.get(trusted) for _ in range(4)] == [b"hello"] * 4
        assert trusted.resumed == [False, True, True, True]
        # The cached sessions are for another server: this one does a full
        # handshake and its certificate is checked against the store.
        assert [client.get(stranger) for _ in range(2)] == [veldra.ConnectError] * 2
        assert client.get(trusted) == b"hello"
        assert trusted.resumed[-1] is True


def test_connections_opened_together_each_resume_a_ticket_of_their_own(certs, trust):
    # One handshake brings 8 tickets; 8 connections opened at once then all
    # resume (libcurl 8.12+ on its own keeps 2 tickets per server).
    folder, made = certs
    trust(SSL_CERT_FILE=made["first"][0])
    with TlsServer(*made["first"], tickets=8) as server:
        client = Client("async")
        try:
            assert client.get(server) == b"hello"

            async def together():
                return await asyncio.gather(*(client.session.get(server.url("/hello")) for _ in range(8)))

            assert [r.content for r in client.loop.run_until_complete(together())] == [b"hello"] * 8
        finally:
            client.close()
        assert server.resumed == [False] + [True] * 8


def test_a_ticket_is_used_once(certs, trust, open_client):
    # RFC 8446 C.4: two tickets resume two connections; the third, with the
    # server sending no new ones, does a full handshake.
    folder, made = certs
    trust(SSL_CERT_FILE=made["first"][0])
    with TlsServer(*made["first"], tickets=2) as server:
        client = open_client()
        assert client.get(server) == b"hello"
        server.context.num_tickets = 0
        assert [client.get(server) for _ in range(3)] == [b"hello"] * 3
        assert server.resumed == [False, True, True, False]


def test_connections_speak_http11_to_a_server_that_offers_http2(certs, trust, open_client):
    # HTTP/1.1 whatever the libcurl build supports, as the ecosystem's clients
    # speak by default; answers are read as HTTP/1.1.
    folder, made = certs
    trust(SSL_CERT_FILE=made["first"][0])
    with TlsServer(*made["first"]) as server:
        server.context.set_alpn_protocols(["h2", "http/1.1"])
        client = open_client()
        assert client.get(server) == b"hello"
        assert server.protocols == ["http/1.1"]


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def openssl_server_hits(port: int) -> int:
    """Session-cache hits that `openssl s_server -www` reports on its page."""
    context = ssl.create_default_context()
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
    with context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=5)) as conn:
        conn.sendall(b"GET / HTTP/1.0\r\n\r\n")
        page = b"".join(iter(lambda: conn.recv(65536), b"")).decode()
    return int(re.search(r"(\d+) session cache hits", page).group(1))


@pytest.mark.parametrize("name, hits", [("first", 2), ("elsewhere", 0)])
def test_a_tls12_session_is_kept_only_when_its_certificate_names_the_host(certs, trust, open_client, name, hits):
    # A TLS 1.2 session arrives at the end of the handshake, before libcurl
    # looks at the host name: a session whose certificate is trusted but for
    # another name must not be resumed by the next connections (libcurl 7.88
    # resumed it). A TLS 1.2 session, unlike a ticket, serves many connections.
    # The Python stand-in resumes no TLS 1.2 session of libcurl's; openssl's
    # server does, and counts them.
    folder, made = certs
    trust(SSL_CERT_FILE=bundle(folder, made["first"][0], made["elsewhere"][0]))
    port = free_port()
    cert, key = made[name]
    server = subprocess.Popen(["openssl", "s_server", "-quiet", "-tls1_2", "-no_ticket", "-www", "-accept",
                               f"127.0.0.1:{port}", "-cert", str(cert), "-key", str(key)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(3000):  # until openssl listens; a guard against a hang
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        # what answered is openssl, not another process that took the port first
        assert server.poll() is None, "openssl s_server could not listen"
        hits_before = openssl_server_hits(port)
        client = open_client()
        answers = [client.get(f"https://127.0.0.1:{port}/") for _ in range(3)]
        if hits:
            assert all(isinstance(a, bytes) and b"s_server" in a for a in answers), answers
        else:
            assert answers == [veldra.ConnectError] * 3
        assert openssl_server_hits(port) - hits_before == hits
    finally:
        server.kill()
        server.wait(5)


def test_each_session_keeps_the_trust_it_was_made_with(certs, trust, open_client):
    folder, made = certs
    with TlsServer(*made["first"]) as first, TlsServer(*made["second"]) as second:
        trust(SSL_CERT_FILE=made["first"][0])
        before = open_client()
        assert (before.get(first), before.get(second)) == (b"hello", veldra.ConnectError)
        trust(SSL_CERT_FILE=made["second"][0])
        after = open_client()
        assert (after.get(first), after.get(second)) == (veldra.ConnectError, b"hello")
        assert (before.get(first), before.get(second)) == (b"hello", veldra.ConnectError)


@pytest.fixture(scope="module")
def hashed_dir(certs):
    folder, made = certs
    directory = folder / "hashed"
    directory.mkdir()
    shutil.copy(made["second"][0], directory / "second.pem")
    subprocess.run(["openssl", "rehash", str(directory)], check=True, capture_output=True)
    return directory


@pytest.mark.parametrize("variables, trusted", [
    ({"SSL_CERT_FILE": "first"}, {"first"}),
    ({"SSL_CERT_DIR": "hashed"}, {"second"}),
    ({"SSL_CERT_FILE": "first", "SSL_CERT_DIR": "hashed"}, {"first", "second"}),
    ({"SSL_CERT_FILE": "missing"}, set()),
    ({"SSL_CERT_FILE": "garbage"}, set()),
    ({}, set()),  # the system store: neither test certificate
])
def test_trust_sources(certs, hashed_dir, trust, open_client, variables, trusted):
    folder, made = certs
    (folder / "garbage.pem").write_text("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
    places = {"first": made["first"][0], "hashed": hashed_dir, "missing": folder / "absent.pem",
              "garbage": folder / "garbage.pem"}
    trust(**{name: places[value] for name, value in variables.items()})
    with TlsServer(*made["first"]) as first, TlsServer(*made["second"]) as second:
        client = open_client()
        for _ in range(2):  # a refused store is not kept: the second try fails alike
            answers = {"first": client.get(first), "second": client.get(second)}
            assert answers == {name: b"hello" if name in trusted else veldra.ConnectError for name in answers}


class TlsTunnelProxy:
    """An https:// proxy: TLS to the proxy itself, then CONNECT tunnels the
    bytes to the target. Notes the CONNECT targets it was asked for."""

    def __init__(self, cert: Path, key: Path) -> None:
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "https://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.targets: list[str] = []
        self.threads: list[threading.Thread] = []

    def __enter__(self):
        self.threads.append(threading.Thread(target=self._accept, daemon=True))
        self.threads[0].start()
        return self

    def __exit__(self, *exc) -> None:
        self.listener.close()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(client,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, raw: socket.socket) -> None:
        try:
            client = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()  # a client that does not trust the proxy gives up here
            return
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                try:
                    chunk = client.recv(4096)
                except OSError:
                    return  # under TLS 1.3 a client that refuses the proxy hangs up after the handshake
                if not chunk:
                    return
                head += chunk
            method, target = head.split(b" ", 2)[:2]
            self.targets.append(target.decode())
            if method != b"CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            host, port = target.decode().rsplit(":", 1)
            with socket.create_connection((host, int(port)), timeout=10) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                pump = threading.Thread(target=self._pump, args=(upstream, client), daemon=True)
                pump.start()
                self._pump(client, upstream)
                pump.join(10)

    @staticmethod
    def _pump(source, sink) -> None:
        try:
            while chunk := source.recv(65536):
                sink.sendall(chunk)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


@pytest.mark.parametrize("proxy_trusted", [True, False])
def test_https_through_an_https_proxy_checks_both_against_the_store(certs, trust, open_client, monkeypatch,
                                                                    proxy_trusted):
    # The proxy's TLS connection gets the same trust store as the server's.
    folder, made = certs
    for name in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)
    trusted = [made["first"][0]] + ([made["second"][0]] if proxy_trusted else [])
    trust(SSL_CERT_FILE=bundle(folder, *trusted))
    with TlsServer(*made["first"]) as server, TlsTunnelProxy(*made["second"]) as proxy:
        monkeypatch.setenv("HTTPS_PROXY", proxy.url)
        client = open_client()
        answers = [client.get(server) for _ in range(2)]
        if proxy_trusted:
            assert answers == [b"hello"] * 2
            assert proxy.targets == ["127.0.0.1:%d" % server.port] * 2
            assert len(server.resumed) == 2
        else:
            assert answers == [veldra.ConnectError] * 2
            assert proxy.targets == [] and server.resumed == []
