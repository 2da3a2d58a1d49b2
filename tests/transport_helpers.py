"""Shared pieces of the transport tests: the stand-in server fixture and leak checks."""

from __future__ import annotations

import pytest

from httpstub import StubServer
from support import open_fds, wait_for_fds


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
