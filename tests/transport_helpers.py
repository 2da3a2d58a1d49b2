"""Shared pieces of the transport tests: the stand-in server fixture and leak checks."""

from __future__ import annotations

import os
import time

import pytest

from httpstub import StubServer


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def wait_for_fds(limit: int, timeout: float = 5.0) -> int:
    """Waits until at most `limit` descriptors are open (the stand-in server's
    threads close their side of a connection a moment after the client)."""
    deadline = time.monotonic() + timeout
    count = open_fds()
    while count > limit and time.monotonic() < deadline:
        time.sleep(0.02)
        count = open_fds()
    return count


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
