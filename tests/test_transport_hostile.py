"""Both sessions against answers no well-behaved server sends: each one is the
right error (or a sound Response), never a crash, a hang or a false success.
Cases that used to kill the interpreter run in a child process."""

from __future__ import annotations

import asyncio
import gzip
import io
import json
import shutil
import subprocess
import sys
import textwrap
import time

import httpx
import pytest

from httpstub import RawServer, Reply
from support import HOST_TREE, REPO_ROOT, SANITIZED, python_env, run_python
from transport_helpers import get_once, no_fd_leak, server  # noqa: F401  (fixtures)
from ops_know import veldra

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def outcomes_in_child(kind: str, url: str, requests: int) -> list[str]:
    """Sends `requests` GETs with a `kind` ("sync" or "async") session in a fresh
    interpreter: the outcome of each, "200 OK" for a response or the error's class."""
    code = textwrap.dedent(f"""
        import asyncio, json
        from ops_know import veldra

        def describe(response):
            return f"{{response.status_code}} {{response.reason_phrase}}"

        def blocking():
            out = []
            with veldra.Session({url!r}, timeout=10) as session:
                for _ in range({requests}):
                    try:
                        out.append(describe(session.get("/x")))
                    except veldra.HTTPError as error:
                        out.append(type(error).__name__)
            return out

        async def concurrent():
            out = []
            async with veldra.AsyncSession({url!r}, timeout=10) as session:
                for _ in range({requests}):
                    try:
                        out.append(describe(await session.get("/x")))
                    except veldra.HTTPError as error:
                        out.append(type(error).__name__)
            return out

        print(json.dumps(blocking() if {kind!r} == "sync" else asyncio.run(concurrent())))
    """)
    proc = run_python(code, timeout=60, check=False)
    assert proc.returncode == 0, f"child died ({proc.returncode}):\n{proc.stderr[-3000:]}"
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("folded, expected", [
    # before any header: refused, as httpx refuses it
    (b"HTTP/1.1 200 OK\r\n X-Folded: first\r\nContent-Length: 2\r\n\r\nok", "RemoteProtocolError"),
    # after one: joined to it, as httpx and libcurl 8.22 join it
    (b"HTTP/1.1 200 OK\r\nX-A: 1\r\n\tcontinued\r\nContent-Length: 2\r\n\r\nok", "200 OK"),
])
def test_folded_header_lines_after_a_used_connection(kind, folded, expected):
    # A normal answer first, so the folded one is not the session's first response.
    with RawServer([OK, folded, folded, OK], keep_open=lambda n: n % 2 == 0) as raw:
        outcomes = outcomes_in_child(kind, raw.base_url, 4)
    assert outcomes == ["200 OK", expected, expected, "200 OK"]


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nX-A: 1\r\n\tcontinued\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nX-A: 1\r\n   \r\nX-B: b\r\n  c\r\nContent-Length: 2\r\n\r\nok",
])
def test_folded_values_are_joined_as_httpx_joins_them(kind, answer):
    with RawServer([answer]) as raw:
        ours = get_once(kind, raw.base_url).headers.items()
        theirs = list(httpx.get(raw.url("/x")).headers.items())
    assert ours == theirs


def with_reason(response) -> str:
    return f"{response.status_code} {response.reason_phrase}"


def with_body(response) -> str:
    return f"{response.status_code} {response.content!r}"


def outcome(kind: str, answer: bytes, describe=with_reason) -> str:
    """What one GET gets from a server that answers `answer` and closes: the
    error's class, or the response as `describe` tells it."""
    with RawServer([answer]) as raw:
        try:
            response = get_once(kind, raw.base_url)
        except veldra.HTTPError as error:
            return type(error).__name__
    return describe(response)


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("answer, expected", [
    # cut inside the header block: no blank line ends it
    (b"HTTP/1.1 200 OK\r\nContent-Type: appl", "RemoteProtocolError"),
    (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", "RemoteProtocolError"),
    # garbled status lines are the server's fault, not a URL scheme's
    (b"HTTQ/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "RemoteProtocolError"),
    (b"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n", "RemoteProtocolError"),
    (b"HTTP/1.1 000 Zero\r\nContent-Length: 0\r\n\r\n", "RemoteProtocolError"),
    (b"HTTP/2 2OO\r\nContent-Length: 0\r\n\r\n", "RemoteProtocolError"),  # libcurl reads status 2
    (b"http/1.1 200 OK\r\n folded\r\nContent-Length: 0\r\n\r\n", "RemoteProtocolError"),
    # a trailer libcurl cannot store
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nno colon\r\n\r\n",
     "RemoteProtocolError"),
    # which Content-Length frames the body?
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nokk", "RemoteProtocolError"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length:  2\r\n\r\nok", "200 OK"),
    # oversized header blocks: one long line, or many lines
    (b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 2_000_000 + b"\r\n\r\n", "RemoteProtocolError"),
    (b"HTTP/1.1 200 " + b"a" * 200_000 + b"\r\n\r\n", "RemoteProtocolError"),
    (b"HTTP/1.1 200 OK\r\n" + b"X-Many: aaaaaaaaaaaaaaaa\r\n" * 80_000 + b"\r\n", "RemoteProtocolError"),
    # more header lines than an exchange may have, well within the block's
    # size: libcurl 8 stops at 5,000, libcurl 7 not at all, we at 4,000
    (b"HTTP/1.1 200 OK\r\n" + b"X: a\r\n" * 4_000 + b"Content-Length: 0\r\n\r\n", "RemoteProtocolError"),
    (b"HTTP/1.1 200 OK\r\n" + b"X: a\r\n" * 3_999 + b"Content-Length: 0\r\n\r\n", "200 OK"),
    # the lines of 1xx answers and trailers count too, as libcurl 8 counts them
    (b"HTTP/1.1 100 Continue\r\n" + b"X: a\r\n" * 2_500 + b"\r\n"
     b"HTTP/1.1 200 OK\r\n" + b"X: a\r\n" * 2_600 + b"Content-Length: 0\r\n\r\n", "RemoteProtocolError"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + b"X: a\r\n" * 2_500 + b"\r\n"
     b"2\r\nok\r\n0\r\n" + b"T: b\r\n" * 2_600 + b"\r\n", "RemoteProtocolError"),
    # a trailer past what httpx holds of an unfinished line
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nT: " + b"b" * 200_000 + b"\r\n\r\n",
     "RemoteProtocolError"),
    # HTTP allows any byte in a reason phrase; Latin-1 is what it meant
    (b"HTTP/1.1 500 Erreur \xe9\r\nContent-Length: 0\r\n\r\n", "500 Erreur é"),
])
def test_malformed_answers_are_remote_protocol_errors(kind, answer, expected):
    assert outcome(kind, answer) == expected


def httpx_outcome(answer: bytes) -> str:
    """What httpx, the client whose error kinds the sessions follow, makes of `answer`."""
    with RawServer([answer]) as raw:
        try:
            response = httpx.Client(base_url=raw.base_url, timeout=10).get("/x")
        except httpx.HTTPError as error:
            return type(error).__name__
    return with_body(response)


def answer_with(head: bytes, body: bytes = b"ok") -> bytes:
    return b"HTTP/1.1 200 OK\r\n" + head + b"\r\n\r\n" + body


FRAMING = [
    # a charset where a coding belongs, codings not known, an empty list: the body as sent
    (b"Content-Encoding: utf-8\r\nContent-Length: 2", b"ok"),
    (b"Content-Encoding: br, x-unknown\r\nContent-Length: 2", b"ok"),
    (b"Content-Encoding: \r\nContent-Length: 2", b"ok"),
    (b"Content-Encoding: utf-8, gzip\r\nContent-Length: 22", gzip.compress(b"ok", mtime=0)),
    # Content-Length: one decimal number, or a list of copies of it
    (b"Content-Length: 2x", b"ok"),
    (b"Content-Length: 0x2", b"ok"),
    (b"Content-Length: +2", b"ok"),
    (b"Content-Length: 2 2", b"ok"),
    (b"Content-Length: 2, 3", b"okk"),
    (b"Content-Length: 2, 2", b"ok"),
    (b"Content-Length: 02", b"ok"),
    (b"Content-Length: 99999999999999999999999", b"ok"),  # not over max_response_size: no length at all
    # a field name must be a token right before its colon
    (b"Content-Length : 2", b"ok"),
    (b"Content-Length\t: 2", b"ok"),
    (b"X Foo: 1\r\nContent-Length: 2", b"ok"),
    (b": empty\r\nContent-Length: 2", b"ok"),
    # chunked is the one transfer coding (libcurl no longer decodes a gzip one)
    (b"Transfer-Encoding: gzip", gzip.compress(b"ok")),
    (b"Transfer-Encoding: identity", b"ok"),
    # header values: no CR, LF, NUL, VT or FF inside (other controls pass, as in h11)
    (b"X-Note: a\rSet-Cookie: evil=1\r\nContent-Length: 2", b"ok"),
    (b"X-Note: a\x0bb\r\nContent-Length: 2", b"ok"),
    (b"X-Note: a\x0cb\r\nContent-Length: 2", b"ok"),
    (b"X-Note: a\x00b\r\nContent-Length: 2", b"ok"),
    (b"X-Note: a\x01\x7fb\tc\r\nContent-Length: 2", b"ok"),
    # chunked framing: sizes, line ends, extensions, trailers, the end
    *[(b"Transfer-Encoding: chunked", body) for body in [
        b"2\r\nok\r\n0\r\n\r\n",
        b"2;name=value\r\nok\r\n0\r\nX-Trailer: t\r\n\r\n",
        b"2 \t\r\nok\r\n0\r\n\n",
        b"2x\r\nok\r\n0\r\n\r\n",
        b"-2\r\nok\r\n0\r\n\r\n",
        b"0x2\r\nok\r\n0\r\n\r\n",
        b"\r\nok\r\n0\r\n\r\n",
        b"2\nok\n0\n\n",
        b"2\nok\r\n0\r\n\r\n",
        b"2\r\nok\n0\r\n\r\n",
        b"2\r\nokXX0\r\n\r\n",
        b"2\r\nok\r\n0\r\nno colon\r\n\r\n",
        b"5\r\nok",
        b"2\r\nok\r\n",
        b"2\r\nok\r\n0\r\n",
    ]],
    (b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", b"2\r\nok\r\n0\r\n\r\n"),
    (b"Transfer-Encoding: chunked, chunked", b"2\r\nok\r\n0\r\n\r\n"),
    (b"Transfer-Encoding: chunked\r\nContent-Length: 9", b"2\r\nok\r\n0\r\n\r\n"),
    # a cut body, and compression that does not decode
    (b"Content-Length: 5", b"ok"),
    (b"Content-Encoding: gzip\r\nContent-Length: 4", b"xxxx"),
    (b"Content-Encoding: deflate\r\nTransfer-Encoding: chunked", b"4\r\nxxxx\r\n0\r\n\r\n"),
]


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("head, body", FRAMING, ids=[h.decode("latin-1") for h, _ in FRAMING])
def test_framing_is_read_as_httpx_reads_it(kind, head, body):
    answer = answer_with(head, body)
    assert outcome(kind, answer, with_body) == httpx_outcome(answer)


def httpx_error(answer: bytes) -> httpx.HTTPError:
    with RawServer([answer]) as raw:
        with pytest.raises(httpx.HTTPError) as caught:
            httpx.get(raw.url("/x"))
    return caught.value


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("head, body", [
    (b"Transfer-Encoding: chunked", b"2x\r\nok\r\n0\r\n\r\n"),
    (b"Transfer-Encoding: chunked", b"-2\r\nok\r\n0\r\n\r\n"),
    (b"Transfer-Encoding: chunked", b"2\r\nokXX0\r\n\r\n"),
    (b"Transfer-Encoding: chunked", b"2\r\nok\n0\r\n\r\n"),
    (b"Transfer-Encoding: chunked", b"5\r\nok"),
    (b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", b"2\r\nok\r\n0\r\n\r\n"),
    (b"Transfer-Encoding: chunked, chunked", b"0\r\n\r\n"),
    (b"Content-Length: 5", b"ok"),
    (b"Content-Encoding: gzip\r\nContent-Length: 4", b"xxxx"),
])
def test_framing_errors_have_httpx_words(kind, head, body):
    # libcurl checks none of these first, so the words are the same on every version.
    answer = answer_with(head, body)
    expected = httpx_error(answer)
    with RawServer([answer]) as raw:
        with pytest.raises(veldra.HTTPError) as caught:
            get_once(kind, raw.base_url)
    assert (type(caught.value).__name__, str(caught.value)) == (type(expected).__name__, str(expected))
    assert not isinstance(caught.value, veldra.ReadError)  # no retrying a broken server for ever


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_urls_without_an_authority_are_refused_before_sending(kind):
    with RawServer([OK]) as raw:
        port = raw.base_url.rsplit(":", 1)[1]
        urls = [f"http:/127.0.0.1:{port}/a", f"http:///127.0.0.1:{port}/a", "https:/x", f"http://:{port}/a",
                f"http://user@/a", f"HTTP:127.0.0.1:{port}/a"]
        for url in urls:
            with pytest.raises(httpx.UnsupportedProtocol) as expected:
                httpx.get(url)
            with pytest.raises(veldra.UnsupportedProtocol) as caught:
                get_once(kind, "", url)
            assert str(caught.value) == str(expected.value) == \
                "Request URL is missing an 'http://' or 'https://' protocol.", url
        assert raw.connections == 0


def test_latin1_reason_phrases_and_header_names_are_text():
    answer = b"HTTP/1.1 503 Indisponibilit\xe9\r\nX-\xe9t\xe9: \xff\r\nContent-Length: 0\r\n\r\n"
    with RawServer([answer]) as raw:
        response = veldra.Session(raw.base_url).get("/x")
    assert repr(response) == "<Response [503 Indisponibilité]>"
    assert response.headers.items()[0] == ("x-été", "ÿ")
    assert response.headers["X-ÉTÉ".lower()] == "ÿ" and "x-\ud800" not in response.headers
    with pytest.raises(veldra.HTTPStatusError) as info:
        response.raise_for_status()
    assert str(info.value) == f"Server error '503 Indisponibilité' for url '{response.url}'"


def test_a_method_renamed_to_any_str_still_makes_its_coroutine():
    # A host may set any str as a __qualname__, a lone surrogate too: the
    # coroutine the method returns carries it (in a child: the class is shared).
    proc = run_python(textwrap.dedent("""
        import asyncio
        from ops_know import veldra
        veldra.AsyncSession.get.__qualname__ = "get\\udc80"
        async def main():
            session = veldra.AsyncSession("http://127.0.0.1:9")
            request = session.get("/")
            print(ascii(request.__qualname__), ascii(repr(request)))
            request.close()
            await session.aclose()
        asyncio.run(main())
    """))
    assert proc.stdout.split() == ["'get\\udc80'", "'<veldra", "coroutine", "get\\udc80>'"]


def test_waiting_too_long_for_a_connection_slot_is_a_pool_timeout(server):
    server.route("GET", "/slow", Reply(body=b"late", delay=3.0))

    async def main():
        async with veldra.AsyncSession(server.base_url, timeout=0.5, max_connections=1) as session:
            return await asyncio.gather(session.get("/slow"), session.get("/slow"), return_exceptions=True)

    holder, waiter = asyncio.run(main())
    assert type(holder) is veldra.ReadTimeout
    assert type(waiter) is veldra.PoolTimeout and isinstance(waiter, veldra.TimeoutException)
    assert str(waiter) == "Timed out waiting for a free connection slot (max_connections)"


class ChangingFile(io.RawIOBase):
    """A file that says it holds `declared` bytes and then reads `actual` bytes."""

    def __init__(self, declared: int, actual: int) -> None:
        self._declared, self._data, self._at = declared, b"x" * actual, 0

    def readable(self) -> bool:
        return True

    def tell(self) -> int:
        return 0 if self._at == 0 else self._at

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._declared if whence == 2 else offset

    def read(self, size: int = -1) -> bytes:
        piece = self._data[self._at : self._at + (size if size >= 0 else len(self._data))]
        self._at += len(piece)
        return piece


@pytest.mark.parametrize("declared, actual", [(1_000_000, 300_000), (300_000, 1_000_000)])
def test_an_upload_whose_file_changes_size_fails_at_once(server, no_fd_leak, declared, actual):
    server.route("POST", "/up", lambda request: Reply(body=str(len(request.body)).encode()))

    async def main():
        async with veldra.AsyncSession(server.base_url, timeout=30) as session:
            started = time.monotonic()
            with pytest.raises(veldra.TransportError) as caught:
                await session.post("/up", files={"file": ("f.bin", ChangingFile(declared, actual))})
            return caught.value, time.monotonic() - started

    error, elapsed = asyncio.run(main())
    assert type(error) is veldra.LocalProtocolError
    how = "shrank" if actual < declared else "grew"
    assert str(error) == f"the file for form field 'file' {how} while it was sent ({declared} bytes declared)"
    assert elapsed < 20  # at once, not after the 30 s timeout


def test_urls_are_encoded_the_same_under_a_latin1_locale(tmp_path, server):
    # <cctype> under a Latin-1 LC_CTYPE takes the bytes of UTF-8 "é" for letters.
    if not shutil.which("localedef"):
        pytest.skip("no localedef to build a Latin-1 locale")
    built = subprocess.run(["localedef", "-i", "fr_FR", "-f", "ISO-8859-1", str(tmp_path / "fr_FR.ISO-8859-1")],
                           capture_output=True)
    if not (tmp_path / "fr_FR.ISO-8859-1").exists():
        pytest.skip(f"cannot build a Latin-1 locale: {built.stderr[-200:]!r}")
    server.route("GET", "/q", lambda request: Reply(body=request.target.encode()))
    code = textwrap.dedent(f"""
        import locale
        from ops_know import veldra
        assert locale.setlocale(locale.LC_CTYPE).endswith("ISO-8859-1"), locale.setlocale(locale.LC_CTYPE)
        with veldra.Session({server.base_url!r}) as session:
            # escapes: the child decodes its command line as Latin-1
            print(session.get("/q", params={{"\\u00e9": "\\u00e9t\\u00e9"}}).text)
    """)
    env = python_env({"LOCPATH": str(tmp_path), "LC_ALL": "fr_FR.ISO-8859-1"})
    assert run_python(code, env=env).stdout.strip() == "/q?%C3%A9=%C3%A9t%C3%A9"


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_response_bodies_are_bounded_by_max_response_size(kind, server, no_fd_leak):
    limit = 1 << 20
    # endless, as far as the client can tell
    server.route("GET", "/endless", Reply(body=b"x" * (8 << 20), chunked=True, chunk_size=1 << 16))
    server.route("GET", "/bomb", Reply(body=gzip.compress(b"\0" * (64 << 20)),
                                       headers=[("Content-Encoding", "gzip")]))
    server.route("GET", "/fits", Reply(body=b"y" * limit))
    results = {}
    for path in ("/endless", "/bomb", "/fits"):
        try:
            results[path] = len(get_once(kind, server.base_url, path, max_response_size=limit).content)
        except veldra.TransportError as error:
            results[path] = error
    too_large = f"the response body is larger than the session's max_response_size ({limit} bytes)"
    assert type(results["/endless"]) is veldra.ReadError and str(results["/endless"]) == too_large
    assert type(results["/bomb"]) is veldra.ReadError and str(results["/bomb"]) == too_large  # decoded size counts
    assert results["/fits"] == limit


def test_a_claimed_length_past_the_default_limit_fails_before_the_body():
    answer = b"HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n" + b"x" * 1000
    assert outcome("sync", answer) == "ReadError"
    with pytest.raises(ValueError, match="^max_response_size must be a positive number of bytes or None$"):
        veldra.Session(max_response_size=0)
    assert veldra.Session(max_response_size=None) and veldra.AsyncSession(max_response_size=10**30)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory needs more address space than the limit")
def test_lying_content_lengths_reserve_no_memory(server):
    # 200 HEAD answers that claim 60 MB each (and rightly send nothing), under a
    # 2 GB address-space limit: nothing may be set aside for the claimed bodies.
    server.route("HEAD", "/claim", Reply(content_length=60_000_000))
    code = textwrap.dedent(f"""
        import asyncio, resource
        from ops_know import veldra
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (2 << 30), resource.RLIM_INFINITY))

        async def main():
            async with veldra.AsyncSession({server.base_url!r}, timeout=60, max_connections=200) as session:
                return await asyncio.gather(*(session.request("HEAD", "/claim") for _ in range(200)),
                                            return_exceptions=True)

        results = asyncio.run(main())
        print(sum(getattr(r, "status_code", None) == 200 for r in results))
    """)
    assert run_python(code).stdout.split()[-1] == "200"


def test_headers_with_many_distinct_names_are_all_kept():
    # As many lines as an exchange may have (with Content-Length); how the cost
    # grows with the count is measured in bench/bench_headers.py.
    count = 3_999
    head = b"".join(b"x%d: v%d\r\n" % (i, i) for i in range(count // 2))
    head += b"".join(b"x%d:\r\n" % i for i in range(count // 2, count))
    with RawServer([b"HTTP/1.1 200 OK\r\n" + head + b"Content-Length: 0\r\n\r\n"]) as raw:
        response = veldra.Session(raw.base_url).get("/x")
    headers = response.headers
    assert len(headers) == len(headers.items()) == count + 1
    assert headers["X0"] == "v0" and headers.get(f"x{count // 2 - 1}") == f"v{count // 2 - 1}"
    assert headers[f"X{count - 1}"] == "" and headers.get_list("x7") == ["v7"]
    assert [name for name, _ in headers.items()][:3] == ["x0", "x1", "x2"]


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_only_the_final_header_block_makes_the_headers(kind):
    # A 1xx answer first, a header line that looks like a status line, and
    # trailers after the chunked body: none of them replace the headers or the body.
    answer = (b"HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"
              b"HTTP/1.1 200 OK\r\nHTTP/2: odd\r\nTransfer-Encoding: chunked\r\nX-Real: yes\r\n\r\n"
              b"4\r\nbody\r\n0\r\nHTTP/1.1: 500 Trailer\r\nX-Trailer: t\r\n\r\n")
    with RawServer([answer]) as raw:
        response = get_once(kind, raw.base_url)
    assert (response.status_code, response.content) == (200, b"body")
    assert list(response.headers) == ["http/2", "transfer-encoding", "x-real"]


def test_a_short_hostile_server_run_finds_nothing(tmp_path):
    # The fuzzer's own run (fuzz/hostile_server.py) in small: every answer ends
    # as a Response or an HTTPError, and no descriptor is left.
    proc = subprocess.run([sys.executable, str(REPO_ROOT / "fuzz" / "hostile_server.py"), "--responses", "600",
                           "--seed", "7", "--tree", str(HOST_TREE), "--findings", str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "findings: 0; descriptors left open: 0" in proc.stdout
