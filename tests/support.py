"""Shared test plumbing: where the modules under test live, fresh interpreters,
and the helpers several test files use (running an awaitable, descriptor and
memory checks, outcomes to compare with a reference, multipart bodies).

The suite runs against the tree named by $HOST_TREE (the sanitizer stage points
it at its own build) or, by default, the repository itself, where the release
build puts the module files. The host's own modules are replaced by the small
stand-ins under tests/host.
"""

from __future__ import annotations

import asyncio
import contextlib
import ctypes
import email.parser
import email.policy
import gc
import os
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent
HOST_TREE = Path(os.environ.get("HOST_TREE") or REPO_ROOT)
HOST_STANDINS = Path(__file__).resolve().parent / "host"
# Set by the sanitizer stage: tests may scale down sizes that only cost time there.
SANITIZED = bool(os.environ.get("SANITIZED"))


def python_env(extra: dict[str, str] | None = None, *, standins: bool = True) -> dict[str, str]:
    """Environment for a child interpreter that imports the modules under test."""
    env = dict(os.environ)
    paths = [str(HOST_TREE)] + ([str(HOST_STANDINS)] if standins else [])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.pop("TALVEN_ROOT", None)
    if extra:
        env.update(extra)
    return env


def run_python(code: str, *, cwd: str | Path | None = None, env: dict[str, str] | None = None,
               timeout: float = 120, check: bool = True) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter and returns the completed process.

    -P keeps the working directory off sys.path, so the child imports the
    modules under test from PYTHONPATH (HOST_TREE) even when run from the
    repository root.
    """
    proc = subprocess.run([sys.executable, "-P", "-c", code], cwd=cwd, env=env if env is not None else python_env(),
                          capture_output=True, text=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


# Linux capabilities: the version-3 header and the two that let root read any
# file and search any directory whatever their modes.
_CAPS_V3, _CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH = 0x20080522, 1, 2


class _CapHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class _CapData(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]


@contextlib.contextmanager
def file_modes_apply():
    """Inside the block file modes bind this thread, even as root: a root
    thread sets aside the capabilities that override them, and takes them up
    again after. The rest of the process (a stand-in server's threads) is
    untouched, as capabilities belong to each thread."""
    if os.geteuid() != 0:
        yield
        return
    libc = ctypes.CDLL(None, use_errno=True)
    header, data = _CapHeader(_CAPS_V3, 0), (_CapData * 2)()
    if libc.capget(ctypes.byref(header), data) != 0:
        raise OSError(ctypes.get_errno(), "capget")
    kept = data[0].effective
    data[0].effective &= ~((1 << _CAP_DAC_OVERRIDE) | (1 << _CAP_DAC_READ_SEARCH))
    if libc.capset(ctypes.byref(header), data) != 0:
        raise OSError(ctypes.get_errno(), "capset")
    try:
        yield
    finally:
        data[0].effective = kept
        if libc.capset(ctypes.byref(header), data) != 0:
            raise OSError(ctypes.get_errno(), "capset")


def module_file(dotted: str) -> Path:
    """The built module file for `dotted` in the tree under test."""
    parts = dotted.split(".")
    folder = HOST_TREE.joinpath(*parts[:-1])
    matches = sorted(folder.glob(parts[-1] + ".*.so"))
    if not matches:
        raise FileNotFoundError(f"no built module {dotted} under {folder}")
    return matches[0]


def same_json_value(a, b) -> bool:
    """Deep equality that also demands the same types, key order and float bits.

    Iterative, so that documents nested as deep as json allows can be compared."""
    pending = [(a, b)]
    while pending:
        x, y = pending.pop()
        if type(x) is not type(y):
            return False
        if isinstance(x, float):
            if repr(x) != repr(y):
                return False
        elif isinstance(x, list):
            if len(x) != len(y):
                return False
            pending.extend(zip(x, y))
        elif isinstance(x, dict):
            if list(x) != list(y):
                return False
            pending.extend((x[k], y[k]) for k in x)
        elif x != y:
            return False
    return True


def run(awaitable):
    """asyncio.run for any awaitable: a coroutine is the main task itself,
    anything else is awaited by one."""
    if asyncio.iscoroutine(awaitable):
        return asyncio.run(awaitable)

    async def main():
        return await awaitable
    return asyncio.run(main())


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def wait_for_fds(limit: int, timeout: float = 5.0) -> int:
    """Waits until at most `limit` descriptors are open and returns the count
    (a stand-in server in this process closes its side of a connection on its
    own thread, a moment after the client is done)."""
    deadline = time.monotonic() + timeout
    count = open_fds()
    while count > limit and time.monotonic() < deadline:
        time.sleep(0.01)
        count = open_fds()
    return count


def outcome(fn, arg):
    """What `fn(arg)` gives, to compare with another implementation's: ("ok",
    value), or the error's kind, text and position (json's and the codecs'
    position attributes)."""
    try:
        return ("ok", fn(arg))
    except Exception as error:  # noqa: BLE001 - any error kind must match
        position = tuple(getattr(error, name, None) for name in ("pos", "lineno", "colno", "start", "end"))
        return ("error", type(error), str(error), position)


def retained_bytes(work, *, rounds: int = 1, warmup: int = 0) -> list[int]:
    """Python memory that each of `rounds` calls of `work` leaves allocated,
    garbage collected, as tracemalloc sees it. Warm caches first: a cache may
    grow once, a leak grows every round. `warmup` calls run traced but
    unmeasured first: what the interpreter keeps for reuse (free lists,
    frame chunks) was allocated before tracing began and is replaced by
    traced memory over the first rounds, most slowly under the sanitizers."""
    gc.collect()
    tracemalloc.start()
    try:
        for _ in range(warmup):
            work()
        gc.collect()
        growths = []
        for _ in range(rounds):
            before = tracemalloc.get_traced_memory()[0]
            work()
            gc.collect()
            growths.append(tracemalloc.get_traced_memory()[0] - before)
    finally:
        tracemalloc.stop()
    return growths


def parse_multipart(content_type: str, body: bytes) -> dict[str, dict[str, object]]:
    """The parts of a multipart/form-data body by field name."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    parts: dict[str, dict[str, object]] = {}
    if not message.is_multipart():
        return parts
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if name is None:
            continue
        content = part.get_payload(decode=True) or b""
        parts[name] = {"filename": part.get_filename(), "content_type": part.get_content_type(),
                       "content": content, "value": content.decode("utf-8", "replace"),
                       "has_content_type": "content-type" in part}
    return parts
