"""Shared pieces of the transport tests: the stand-in server fixture and leak checks."""

from __future__ import annotations

import asyncio
import re

import pytest

from httpstub import StubServer
from support import open_fds, wait_for_fds
from ops_know import veldra


def connection_refused(port: int | None = None, *, proxy: bool = False) -> re.Pattern[str]:
    """libcurl's text for a connection to 127.0.0.1 that was refused, in the
    words of each supported libcurl: "127.0.0.1 port N" and "Couldn't" (7.88),
    "Could not" (8.x), "127.0.0.1:N" and, when the refusing peer is the proxy,
    " over proxy 127.0.0.1" (8.22)."""
    number = str(port) if port is not None else r"\d+"
    over_proxy = r"( over proxy 127\.0\.0\.1)?" if proxy else ""
    return re.compile(rf"Failed to connect to 127\.0\.0\.1( port {number}|:{number}{over_proxy}) after \d+ ms: "
                      r"Could(n't| not) connect to server")


@pytest.fixture
def server():
    with StubServer() as stub:
        yield stub


@pytest.fixture
def no_fd_leak(server):
    """Fails the test when it leaves descriptors open (the server is started first)."""
    before = open_fds()
    yield
    after = wait_for_fds(before)
    assert after <= before, f"{after - before} file descriptors left open"


def get_once(kind: str, url: str, path: str = "/x", **session_args):
    """One GET with a new session of `kind` ("sync" or "async"): its Response, or its error raised."""
    if kind == "sync":
        with veldra.Session(url, timeout=10, **session_args) as session:
            return session.get(path)

    async def main():
        async with veldra.AsyncSession(url, timeout=10, **session_args) as session:
            return await session.get(path)
    return asyncio.run(main())
