"""A hostile HTTP server against both sessions: random malformed answers.

Every request gets a randomly broken answer: status lines with odd versions,
codes and reason bytes; header lines with control bytes, folding, bare LFs,
missing colons, duplicate or lying Content-Length, broken chunked framing,
bogus Content-Encoding and charsets; bodies cut short or followed by junk;
1xx answers before the real one; the connection kept open or closed anywhere.
The blocking Session and the AsyncSession (many requests at once) both run
against it. Every outcome must be a Response whose attributes all work, or an
HTTPError; anything else is a finding, and is saved with the answer that
caused it. At the end no descriptor may be left open.

Run from the repository root, on the release build:

    .venv/bin/python fuzz/hostile_server.py --responses 30000 [--seed 1]

or under ASan+UBSan, on the tree scripts/sanitize builds (build/asan/tree):

    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1 PYTHONMALLOC=malloc \\
    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \\
    .venv/bin/python fuzz/hostile_server.py --tree build/asan/tree --responses 30000

It only ever talks to its own server on 127.0.0.1.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import gzip
import os
import random
import sys
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

VERSIONS = [b"HTTP/1.1", b"HTTP/1.0", b"HTTP/2", b"HTTP/1.2", b"HTTP/9.9", b"HTTQ/1.1", b"http/1.1", b"HTTP/",
            b"HTTP/1.1\t", b"", b"ICY", b"HTTP/1.1 "]
CODES = [b"200", b"201", b"204", b"301", b"304", b"400", b"404", b"500", b"503", b"100", b"101", b"199", b"000",
         b"099", b"600", b"999", b"1000", b"abc", b"2OO", b"-20", b" 200", b"20", b""]
REASONS = [b"OK", b"", b"Not Found", b"Erreur \xe9", b"\xff\xfe\x00", b"\x1b[2J\x1b]0;title\x07", b"a" * 5000,
           "日本語".encode(), b"\r", b"OK\x00OK", b"\xc3\x28", b"\t\t"]
NAMES = [b"Content-Type", b"X-A", b"Set-Cookie", b"Location", b"Transfer-Encoding", b"Content-Encoding",
         b"Connection", b"X-\xff\xfe", b"X A", b"", b":", b"X-\x00", "Ünï".encode(), b"x" * 300, b"Content-Length"]
VALUES = [b"text/plain", b"application/json; charset=utf-8", b"text/html; charset=latin-1",
          b"text/plain; charset=hex", b"text/plain; charset=rot13", b"text/plain; charset=nonsense",
          b"text/plain; charset=utf-16", b"text/plain; charset=\"", b"", b" ", b"\x00", b"\x7f\x80\xff",
          b"close", b"keep-alive", b"chunked", b"gzip", b"deflate", b"br", b"identity", b"a" * 20000,
          "värde".encode(), b"\x1b]52;c;aGVsbG8=\x07"]
ODD_EOLS = [b"\n", b"\r", b"\r\r\n", b""]


def eol(rng: random.Random) -> bytes:
    return rng.choice(ODD_EOLS) if rng.random() < 0.03 else b"\r\n"


def status_line(rng: random.Random) -> bytes:
    if rng.random() < 0.8:
        return b"HTTP/1.1 " + rng.choice([b"200 OK", b"404 Not Found", b"500 Erreur \xe9", b"201 Created"])
    parts = [rng.choice(VERSIONS), rng.choice(CODES), rng.choice(REASONS)]
    return b" ".join(parts[: rng.choice([1, 2, 3, 3, 3])])


def body_of(rng: random.Random) -> bytes:
    kind = rng.random()
    if kind < 0.3:
        return b""
    if kind < 0.6:
        return rng.randbytes(rng.randint(1, 3000))
    if kind < 0.8:
        return b'{"code": 0, "data": [' + b"1," * rng.randint(0, 500) + b'2]}'
    return b"text " * rng.randint(1, 2000)


def chunked(rng: random.Random, body: bytes) -> bytes:
    out = b""
    at = 0
    while at < len(body):
        size = rng.randint(1, 700)
        piece = body[at : at + size]
        at += size
        head = b"%x" % len(piece)
        roll = rng.random()
        if roll < 0.05:
            head = b"zz"
        elif roll < 0.1:
            head = b"%x" % (len(piece) + rng.randint(1, 50))
        elif roll < 0.13:
            head = b"ffffffffffffffffff"
        elif roll < 0.16:
            head += b";ext=" + rng.randbytes(5)
        out += head + eol(rng) + piece + eol(rng)
    if rng.random() < 0.8:
        out += b"0\r\n" + (b"Trailer: x\r\n" if rng.random() < 0.2 else b"") + b"\r\n"
    return out


def answer(rng: random.Random) -> tuple[bytes, bool]:
    """One random answer, and whether the connection may stay open after it."""
    body = body_of(rng)
    headers: list[bytes] = []
    framing = rng.random()
    encoded = body
    if rng.random() < 0.15:
        coding = rng.choice([b"gzip", b"deflate", b"br", b"x-bogus"])
        headers.append(b"Content-Encoding: " + coding)
        if coding == b"gzip" and rng.random() < 0.7:
            encoded = gzip.compress(body)
        elif coding == b"deflate" and rng.random() < 0.7:
            encoded = zlib.compress(body)
        if rng.random() < 0.2:  # damaged on the way
            encoded = encoded[: len(encoded) // 2] + rng.randbytes(8)
    well_framed = True
    if framing < 0.45:
        length = len(encoded)
        if rng.random() < 0.15:
            length = rng.choice([length + rng.randint(1, 100), max(0, length - rng.randint(1, 100)), 10**12, -1])
            well_framed = False
        headers.append(b"Content-Length: %d" % length)
        if rng.random() < 0.05:
            headers.append(b"Content-Length: %d" % (length + rng.choice([0, 1])))
        payload = encoded
    elif framing < 0.75:
        headers.append(b"Transfer-Encoding: chunked")
        payload = chunked(rng, encoded)
        well_framed = False  # the chunker may break it
    else:
        payload = encoded  # ends with the connection
        well_framed = False
    for _ in range(rng.randint(0, 12)):
        name = rng.choice(NAMES) if rng.random() < 0.05 else b"X-Field-%d" % rng.randint(0, 20)
        value = rng.choice(VALUES) if rng.random() < 0.25 else rng.randbytes(rng.randint(0, 20)).hex().encode()
        sep = rng.choice([b":", b" : ", b"", b":\t"]) if rng.random() < 0.1 else b": "
        line = name + sep + value
        if rng.random() < 0.05:
            line = rng.choice([b" folded", b"\tfolded"]) + line
        headers.insert(rng.randint(0, len(headers)), line)
    if rng.random() < 0.02:
        headers.append(b"X-Huge: " + b"h" * rng.choice([110_000, 400_000]))
    if rng.random() < 0.02:
        headers.extend(b"X-Many-%d: v" % i for i in range(rng.choice([5_000, 40_000])))
    line_end = eol(rng)
    head = status_line(rng) + line_end + b"".join(h + eol(rng) for h in headers)
    if rng.random() < 0.9:
        head += eol(rng)
    else:
        well_framed = False
    out = head + payload
    if rng.random() < 0.05:
        out = b"HTTP/1.1 100 Continue\r\n\r\n" + out
    if rng.random() < 0.05:
        out = out[: rng.randint(0, len(out))]
        well_framed = False
    if rng.random() < 0.03:
        out += rng.randbytes(rng.randint(1, 200))  # junk after the answer
        well_framed = False
    return out, well_framed and rng.random() < 0.5


class Findings:
    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.count = 0
        self.outcomes: collections.Counter[str] = collections.Counter()
        self.example: dict[str, int] = {}  # outcome -> the first answer number that gave it

    def count_outcome(self, outcome: str, number: int) -> None:
        self.outcomes[outcome] += 1
        self.example.setdefault(outcome, number)

    def record(self, kind: str, number: int, answers, error: BaseException) -> None:
        self.count += 1
        self.folder.mkdir(parents=True, exist_ok=True)
        data, _ = answers(number)
        (self.folder / f"{kind}-{number}.bin").write_bytes(data)
        print(f"finding ({kind}, answer {number}): {type(error).__name__}: {error!s:.300}", flush=True)


def touch(response) -> None:
    """Everything a caller may look at on a Response."""
    response.status_code, response.reason_phrase, response.url, response.is_success
    repr(response)
    headers = response.headers
    headers.items(), headers.keys(), headers.values(), len(headers), repr(headers)
    for name in list(headers)[:5]:
        headers[name], headers.get_list(name), name in headers
    response.content, response.text
    try:
        response.json()
    except ValueError:
        pass


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--responses", type=int, default=30_000, help="answers to serve in all")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--tree", default=str(ROOT), help="where the built modules are")
    parser.add_argument("--concurrency", type=int, default=50)
    parser.add_argument("--findings", default="build/hostile-findings")
    parser.add_argument("--show", type=int, help="print answer number SHOW and exit")
    args = parser.parse_args()
    sys.path[:0] = [str(Path(args.tree).resolve()), str(ROOT / "tests")]
    from httpstub import RawServer
    from ops_know import veldra

    def answers(number: int) -> tuple[bytes, bool]:
        return answer(random.Random(args.seed * 1_000_003 + number))

    if args.show is not None:
        data, keep_open = answers(args.show)
        print(repr(data[:3000]), "keep open" if keep_open else "then closed")
        return 0
    findings = Findings(Path(args.findings))
    fds_before = len(os.listdir("/proc/self/fd"))
    half = args.responses // 2

    def judge(kind: str, number: int, run) -> None:
        try:
            response = run()
            touch(response)
            findings.count_outcome(f"{response.status_code // 100}xx", number)
        except veldra.HTTPError as error:
            findings.count_outcome(type(error).__name__, number)
        except Exception as error:  # noqa: BLE001  (what the fuzzer looks for)
            findings.record(kind, number, answers, error)

    started = time.monotonic()
    # The blocking session: one request at a time, connections kept when the answer allows.
    served = [0]

    def sync_answer(n: int) -> bytes:
        return answers(n)[0]

    with RawServer(answer_for=sync_answer, keep_open=lambda n: answers(n)[1]) as raw:
        with veldra.Session(raw.base_url, timeout=1.0) as session:
            for number in range(half):
                judge("sync", number, lambda: session.get("/x"))
                served[0] += 1
                if number and number % 5000 == 0:
                    print(f"sync: {number} answers, {time.monotonic() - started:.0f} s", flush=True)
    sync_seconds = time.monotonic() - started

    # The asynchronous session: many requests at once on one loop.
    offset = half

    def async_answer(n: int) -> bytes:
        return answers(offset + n)[0]

    async def run_async(base_url: str) -> None:
        async with veldra.AsyncSession(base_url, timeout=1.0, max_connections=args.concurrency) as session:
            queue = iter(range(args.responses - half))

            async def worker() -> None:
                for number in queue:
                    try:
                        response = await session.get("/x")
                        touch(response)
                        findings.count_outcome(f"{response.status_code // 100}xx", offset + number)
                    except veldra.HTTPError as error:
                        findings.count_outcome(type(error).__name__, offset + number)
                    except Exception as error:  # noqa: BLE001
                        findings.record("async", offset + number, answers, error)
                    served[0] += 1

            await asyncio.gather(*(worker() for _ in range(args.concurrency)))
            assert session._active_transfers == 0

    with RawServer(answer_for=async_answer, keep_open=lambda n: answers(offset + n)[1]) as raw:
        asyncio.run(run_async(raw.base_url))
    total_seconds = time.monotonic() - started

    deadline = time.monotonic() + 5
    while len(os.listdir("/proc/self/fd")) > fds_before and time.monotonic() < deadline:
        time.sleep(0.05)
    fds_left = len(os.listdir("/proc/self/fd")) - fds_before
    print(f"answers: {served[0]} ({half} blocking in {sync_seconds:.0f} s, {served[0] - half} async in "
          f"{total_seconds - sync_seconds:.0f} s)")
    print("outcomes:", ", ".join(f"{name} {count}" for name, count in findings.outcomes.most_common()))
    print("first answer of each outcome (--show N):", findings.example)
    print(f"findings: {findings.count}; descriptors left open: {max(fds_left, 0)}")
    return 1 if findings.count or fds_left > 0 else 0


if __name__ == "__main__":
    sys.exit(main())
