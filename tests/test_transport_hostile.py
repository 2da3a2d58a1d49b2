"""Both sessions against answers no well-behaved server sends: each one is the
right error (or a sound Response), never a crash, a hang or a false success.
Cases that used to kill the interpreter run in a child process."""

from __future__ import annotations

import json
import textwrap

import pytest

from httpstub import RawServer
from support import run_python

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
@pytest.mark.parametrize("folded", [
    b"HTTP/1.1 200 OK\r\n X-Folded: first\r\nContent-Length: 2\r\n\r\nok",    # before any header
    b"HTTP/1.1 200 OK\r\nX-A: 1\r\n\tcontinued\r\nContent-Length: 2\r\n\r\nok",  # after one
])
def test_folded_header_lines_after_a_used_connection_are_protocol_errors(kind, folded):
    # A normal answer first, so the folded one is not the session's first response.
    with RawServer([OK, folded, folded, OK], keep_open=lambda n: n % 2 == 0) as raw:
        outcomes = outcomes_in_child(kind, raw.base_url, 4)
    assert outcomes == ["200 OK", "RemoteProtocolError", "RemoteProtocolError", "200 OK"]
