"""Header benchmark: Response.headers of ops_know.veldra against httpx.Headers.

A server started here answers once with a header block of N distinct field
names; the time to build `response.headers` and list its items is measured for
two sizes, beside the time httpx takes to build its Headers from the same
fields. Building the headers must grow with the number of fields, not its
square: the ratio of the large to the small figure is printed for both.

    .venv/bin/python bench/bench_headers.py [--small 400] [--large 3999]

Run from the repository root after a release build (scripts/setup).
"""

from __future__ import annotations

import argparse
import socket
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import httpx  # noqa: E402

from ops_know import veldra  # noqa: E402
from timing import best_time  # noqa: E402


def header_block(count: int) -> bytes:
    # The transport takes at most 4,000 header lines an exchange (short names keep far below 300 KB).
    return b"".join(b"x%d:\r\n" % i for i in range(count))


def fetch_once(answer: bytes) -> veldra.Response:
    listener = socket.create_server(("127.0.0.1", 0))

    def serve() -> None:
        connection, _ = listener.accept()
        with connection:
            connection.recv(65536)
            connection.sendall(answer)

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        return veldra.Session(f"http://127.0.0.1:{listener.getsockname()[1]}").get("/x")
    finally:
        thread.join()
        listener.close()


def ours(count: int, repeats: int) -> float:
    answer = b"HTTP/1.1 200 OK\r\n" + header_block(count) + b"Content-Length: 0\r\n\r\n"
    responses = [fetch_once(answer) for _ in range(repeats)]

    def run() -> None:  # each response builds its headers once
        headers = responses.pop().headers
        assert len(headers.items()) == count + 1

    return best_time(run, repeats)


def theirs(count: int, repeats: int) -> float:
    fields = [(b"x%d" % i, b"") for i in range(count)] + [(b"content-length", b"0")]
    return best_time(lambda: httpx.Headers(fields).items(), repeats)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", type=int, default=400)
    parser.add_argument("--large", type=int, default=3_999)  # the most an exchange may have, with Content-Length
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print(f"{'fields':>8} {'veldra ms':>10} {'httpx ms':>10} {'httpx/veldra':>13}")
    figures = {}
    for count in (args.small, args.large):
        mine, peer = ours(count, args.repeats), theirs(count, args.repeats)
        figures[count] = (mine, peer)
        print(f"{count:>8} {mine * 1e3:>10.2f} {peer * 1e3:>10.2f} {peer / mine:>13.1f}")
    growth = args.large / args.small
    (small_ours, small_peer), (large_ours, large_peer) = figures[args.small], figures[args.large]
    print(f"growth for {growth:.0f}x the fields: veldra {large_ours / small_ours:.1f}x, httpx {large_peer / small_peer:.1f}x")


if __name__ == "__main__":
    main()
