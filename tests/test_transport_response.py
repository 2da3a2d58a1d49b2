"""Response, the status check and error texts, and what the sessions take from the
environment (proxies, trust store)."""

from __future__ import annotations

import asyncio
import collections.abc
import re
import ssl
import subprocess

import httpx
import pytest

from httpstub import RawServer, Reply, StubServer
from transport_helpers import server  # noqa: F401  (fixture)
from ops_know import veldra

SECRET = "Bearer sk-topsecret-123"


def get(url: str, path: str, **session_kwargs):
    """One GET through each session kind; both must agree."""
    sync = veldra.Session(url, **session_kwargs).get(path)

    async def main():
        async with veldra.AsyncSession(url, **session_kwargs) as session:
            return await session.get(path)

    return sync, asyncio.run(main())


# --- Response -----------------------------------------------------------------------

def test_response_fields(server):
    server.route("GET", "/r", Reply(status=201, reason="Made It", body="héllo".encode(),
                                    headers=[("Content-Type", "text/plain"), ("X-Multi", "a"), ("x-multi", "b")]))
    for response in get(server.base_url, "/r"):
        assert response.status_code == 201 and response.reason_phrase == "Made It"
        assert response.url == server.url("/r")
        assert response.content == "héllo".encode() and response.text == "héllo"
        headers = response.headers
        assert headers["content-type"] == headers["Content-Type"] == "text/plain"
        assert headers["X-MULTI"] == "a, b" and headers.get_list("x-multi") == ["a", "b"]
        assert "Content-Length" in headers and headers.get("X-Absent") is None
        with pytest.raises(KeyError):
            headers["X-Absent"]
        assert isinstance(headers, collections.abc.Mapping)
        assert dict(headers)["x-multi"] == "a, b" and headers == dict(headers)
        assert response.raise_for_status() is response
        assert repr(response) == "<Response [201 Made It]>"
        assert response.is_success


@pytest.mark.parametrize("content_type, body, text", [
    ("text/plain; charset=iso-8859-1", "café".encode("latin-1"), "café"),
    ('text/plain; charset="UTF-8"', "café".encode(), "café"),
    ("text/plain; charset=no-such-codec", "café".encode(), "café"),
    ("application/octet-stream", b"ok \xff", "ok \ufffd"),
])
def test_text_decodes_with_the_declared_charset(server, content_type, body, text):
    server.route("GET", "/t", Reply(body=body, headers=[("Content-Type", content_type)]))
    for response in get(server.base_url, "/t"):
        assert response.text == text


def test_json_of_a_body(server):
    server.route("GET", "/j", Reply.json({"code": 0, "data": {"big": 2**70, "text": "运维"}}))
    for response in get(server.base_url, "/j"):
        assert response.json() == {"code": 0, "data": {"big": 2**70, "text": "运维"}}


# --- the status check ---------------------------------------------------------------------

@pytest.mark.parametrize("status, reason, expected", [
    (404, None, "Client error '404 Not Found' for url '{url}'"),
    (500, "Kaput", "Server error '500 Kaput' for url '{url}'"),
    (302, None, "Redirect response '302 Found' for url '{url}'"),
    (499, "", "Client error '499' for url '{url}'"),
])
def test_raise_for_status_names_code_reason_and_url(server, status, reason, expected):
    server.route("GET", "/s", Reply(status=status, reason=reason, body=b"{}"))
    url = server.url("/s")
    for response in get(server.base_url, "/s", headers={"Authorization": SECRET}):
        with pytest.raises(veldra.HTTPStatusError) as caught:
            response.raise_for_status()
        error = caught.value
        assert str(error) == expected.format(url=url)
        assert error.response is response and error.status_code == status and error.url == url
        assert isinstance(error, veldra.HTTPError) and not isinstance(error, veldra.TransportError)


def test_no_message_carries_the_key_or_url_credentials(server):
    server.route("GET", "/silent", Reply(never_answer=True))
    server.route("GET", "/denied", Reply(status=401))
    host = server.base_url.replace("http://", "")
    errors = []
    for base in (server.base_url, f"http://user:pa55word@{host}"):
        for path, timeout in (("/silent", 0.2), ("/denied", 5.0)):
            for response_or_error in _outcomes(base, path, timeout):
                if isinstance(response_or_error, Exception):
                    errors.append(response_or_error)
                else:
                    assert "pa55word" not in response_or_error.url
                    errors.append(pytest.raises(veldra.HTTPStatusError, response_or_error.raise_for_status).value)
    errors.extend(e for e in _outcomes("http://user:pa55word@127.0.0.1:1", "/", 1.0))
    assert len(errors) == 10
    for error in errors:
        text = str(error) + repr(error) + repr(error.args)
        assert "topsecret" not in text and "pa55word" not in text, text


def _outcomes(base, path, timeout):
    out = []
    try:
        out.append(veldra.Session(base, headers={"Authorization": SECRET}, timeout=timeout).get(path))
    except veldra.HTTPError as error:
        out.append(error)

    async def main():
        async with veldra.AsyncSession(base, headers={"Authorization": SECRET}, timeout=timeout) as session:
            try:
                return await session.get(path)
            except veldra.HTTPError as error:
                return error

    out.append(asyncio.run(main()))
    return out


def test_error_classes_form_one_tree():
    tree = {
        "RequestError": "HTTPError", "TransportError": "RequestError", "DecodingError": "RequestError",
        "HTTPStatusError": "HTTPError", "TimeoutException": "TransportError",
        "ConnectTimeout": "TimeoutException", "ReadTimeout": "TimeoutException",
        "WriteTimeout": "TimeoutException", "NetworkError": "TransportError", "ConnectError": "NetworkError",
        "ReadError": "NetworkError", "WriteError": "NetworkError", "ProtocolError": "TransportError",
        "RemoteProtocolError": "ProtocolError", "LocalProtocolError": "ProtocolError",
        "ProxyError": "TransportError", "UnsupportedProtocol": "TransportError",
    }
    for name, base in tree.items():
        cls = getattr(veldra, name)
        assert cls.__bases__ == (getattr(veldra, base),) and cls.__module__ == "ops_know.veldra"
    assert veldra.HTTPError.__bases__ == (Exception,)


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_only_http_and_https_urls_are_fetched(tmp_path, kind):
    """A URL without a scheme, or with another one, is refused before anything
    is sent, in httpx's words; libcurl would have guessed http or FTP."""
    secret = tmp_path / "secret.txt"
    secret.write_text("local file")
    with RawServer([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"]) as raw:
        address = raw.base_url.removeprefix("http://")
        cases = [
            (address, "/x"),                       # host and port, no scheme
            (address + "/prefix", "/x"),
            ("localhost" + address.removeprefix("127.0.0.1"), "/x"),  # reads as the scheme "localhost"
            ("ftp.localhost:1", "/x"),              # libcurl guesses FTP from the host name
            ("", "/x"),
            (raw.base_url, "FTP://127.0.0.1:1/x"),  # an absolute URL replaces the base
        ]
        for base, path in cases:
            with pytest.raises(httpx.UnsupportedProtocol) as theirs:
                httpx.Client(base_url=base).get(path)
            with pytest.raises(veldra.UnsupportedProtocol) as ours:
                send_one(kind, base, path)
            assert str(ours.value) == str(theirs.value), (base, path)
        # httpx takes a URL without a host for a path, and lets its transport try ws.
        with pytest.raises(veldra.UnsupportedProtocol, match="unsupported protocol 'file://'"):
            send_one(kind, "", secret.as_uri())
        with pytest.raises(veldra.UnsupportedProtocol, match="unsupported protocol 'ws://'"):
            send_one(kind, raw.base_url, "ws://127.0.0.1:1/x")
        assert raw.connections == 0
        assert send_one(kind, "HTTP://" + address, "/x").status_code == 200  # the scheme in any case


def send_one(kind, base_url, path):
    if kind == "sync":
        with veldra.Session(base_url, timeout=5) as session:
            return session.get(path)

    async def main():
        async with veldra.AsyncSession(base_url, timeout=5) as session:
            return await session.get(path)
    return asyncio.run(main())


# --- proxies from the environment -------------------------------------------------------------

@pytest.fixture
def clean_proxy_env(monkeypatch):
    for name in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "REQUEST_METHOD"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)
    return monkeypatch


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy", "ALL_PROXY"])
def test_requests_go_through_the_proxy_named_in_the_environment(server, clean_proxy_env, variable):
    clean_proxy_env.setenv(variable, server.base_url)
    server.route("GET", "/through", Reply(body=b"proxied"))
    for response in get("http://kb.example.invalid", "/through?x=1"):
        assert response.content == b"proxied"
    assert {r.target for r in server.requests} == {"http://kb.example.invalid/through?x=1"}


def test_no_proxy_hosts_are_reached_directly(server, clean_proxy_env):
    dead = StubServer().start()
    dead.stop()  # a proxy address where nothing listens
    clean_proxy_env.setenv("HTTP_PROXY", dead.base_url)
    with pytest.raises(veldra.ConnectError) as refused:
        veldra.Session(server.base_url).get("/x")
    # The proxy is what refused: libcurl names its address (libcurl 8 spells the ending "Could not").
    assert type(refused.value) is veldra.ConnectError
    assert re.fullmatch(rf"Failed to connect to 127\.0\.0\.1 port {dead.port} after \d+ ms: "
                        r"Could(n't| not) connect to server", str(refused.value)), str(refused.value)
    clean_proxy_env.setenv("NO_PROXY", "localhost,127.0.0.1")
    assert [r.status_code for r in get(server.base_url, "/x")] == [404, 404]
    assert all(r.target == "/x" for r in server.requests)


# --- TLS -----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out",
                    str(cert)], check=True, capture_output=True)
    return cert, key


def test_tls_verifies_the_server_and_honours_ssl_cert_file(certificate, monkeypatch):
    cert, key = certificate
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    with StubServer(ssl_context=context) as tls_server:
        tls_server.route("GET", "/secure", Reply(body=b"over tls"))
        with pytest.raises(veldra.ConnectError):  # self-signed: not trusted by default
            veldra.Session(tls_server.base_url).get("/secure")
        monkeypatch.setenv("SSL_CERT_FILE", str(cert))
        assert [r.content for r in get(tls_server.base_url, "/secure")] == [b"over tls"] * 2
