"""Fixtures shared by the ops_know.veldra client tests.

Every client test runs twice: over the module's own sessions ("native") and
over httpx sessions put in their place ("httpx"), the way a host may replace
AsyncSession and Session. Both must give the client the same behaviour.
"""

from __future__ import annotations

import asyncio
from types import SimpleNamespace

import httpx
import pytest

from kbserver import KnowledgeBaseServer

API_KEY = "sk-test-5f1e2d"


def httpx_async_session(base_url="", *, headers=None, timeout=5.0, max_keepalive_connections=None):
    limits = httpx.Limits(max_keepalive_connections=max_keepalive_connections)
    return httpx.AsyncClient(base_url=base_url, headers=headers, timeout=timeout, limits=limits)


def httpx_session(base_url="", *, headers=None, timeout=5.0):
    return httpx.Client(base_url=base_url, headers=headers, timeout=timeout)


@pytest.fixture(params=["native", "httpx"])
def session_kind(request):
    return request.param


@pytest.fixture
def veldra(session_kind, monkeypatch):
    """The module under test, with the session kind of this run in place."""
    import ops_know.veldra as module
    if session_kind == "httpx":
        monkeypatch.setattr(module, "AsyncSession", httpx_async_session)
        monkeypatch.setattr(module, "Session", httpx_session)
    elif not hasattr(module, "AsyncSession"):
        pytest.skip("the module's own sessions are not built")
    return module


@pytest.fixture
def session_errors(session_kind, veldra):
    """The errors the sessions of this run raise, which the client passes on
    as they are: a status outside 2xx, a refused connection, a body cut short."""
    if session_kind == "httpx":
        return SimpleNamespace(status=httpx.HTTPStatusError, connect=httpx.ConnectError,
                               cut_body=httpx.RemoteProtocolError)
    return SimpleNamespace(status=veldra.HTTPStatusError, connect=veldra.ConnectError,
                           cut_body=veldra.RemoteProtocolError)


def first_line(error: BaseException) -> str:
    """The first line of an error's text: httpx adds a second, a link to its
    documentation, to the text of a status error."""
    return str(error).partition("\n")[0]


@pytest.fixture
def server():
    with KnowledgeBaseServer(api_key=API_KEY) as kb:
        yield kb


@pytest.fixture
def make_client(veldra, server):
    """Builds clients against the stand-in server; closes them afterwards."""
    made = []

    def make(names=(), **kwargs):
        kwargs.setdefault("url", server.base_url)
        kwargs.setdefault("api_key", API_KEY)
        kwargs.setdefault("timeout", 5)
        client = veldra.Veldra(list(names), **kwargs)
        made.append(client)
        return client

    yield make
    for client in made:
        try:
            asyncio.run(client.close())
        except Exception:
            pass
