"""TLS session resumption under concurrency: the share of handshakes that
resumed a session, with 1, 8 and 64 requests in flight, each on a new
connection, against nginx over TLS 1.3 (tickets, single use by the clients
that follow RFC 8446) and TLS 1.2 (bench/nginx_peer.py).

Clients: ops_know.veldra.AsyncSession (64 in flight on one event loop), the
curl command-line tool (--parallel, one process per run, sharing its TLS
sessions between transfers), `ab`, and a Python ssl client that offers each
new connection the latest session it obtained. Printed per client and
concurrency: resumed/all handshakes as nginx logs them, and requests per
second; the version of libcurl and OpenSSL the module runs with heads the
table, since libcurl's own session cache changed with its versions. Target:
every handshake of ours after a cell's first wave (the connections opened
before any handshake had finished) resumes, on every libcurl version.

    .venv/bin/python bench/bench_tls_resume.py [--requests 2000] [--concurrency 1 8 64] [--stock-tls-groups]

Run from the repository root after a release build (scripts/setup).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

from nginx_peer import NginxPeer, add_tls_arguments, tls_settings_note

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("HOST_TREE") or str(REPO))

ANSWER = '{"code": 0, "data": []}'


def ours(url: str, total: int, concurrency: int) -> None:
    from ops_know import veldra

    async def main():
        session = veldra.AsyncSession(timeout=30.0, max_keepalive_connections=0)
        remaining = iter(range(total))

        async def worker():
            for _ in remaining:
                response = await session.get(url)
                assert response.status_code == 200, response.status_code

        await asyncio.gather(*(worker() for _ in range(concurrency)))
        await session.aclose()

    asyncio.run(main())


def curl_tool(url: str, total: int, concurrency: int, workdir: Path) -> None:
    config = workdir / "curl-urls.txt"
    config.write_text("".join(f'url = "{url}"\noutput = "/dev/null"\n' for _ in range(total)))
    subprocess.run(["curl", "-sS", "--no-progress-meter", "--fail", "--parallel", "--parallel-immediate", "--parallel-max",
                    str(concurrency), "--cacert", os.environ["SSL_CERT_FILE"], "-K", str(config)], check=True)


def ab_tool(url: str, total: int, concurrency: int, workdir: Path) -> None:
    subprocess.run(["ab", "-q", "-n", str(total), "-c", str(concurrency), url], check=True,
                   stdout=subprocess.DEVNULL)


def python_ssl(url: str, total: int, concurrency: int) -> None:
    """Threads with blocking sockets; each connection offers the newest session seen."""
    parts = urlsplit(url)
    context = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
    request = f"GET {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\nConnection: close\r\n\r\n".encode()
    latest: list[ssl.SSLSession | None] = [None]
    remaining = iter(range(total))
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if next(remaining, None) is None:
                    return
                session = latest[0]
            with socket.create_connection((parts.hostname, parts.port)) as raw:
                # Each handshake flight leaves in several writes: no Nagle delay between them.
                raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conn = context.wrap_socket(raw, server_hostname=parts.hostname, session=session)
                conn.sendall(request)
                while conn.recv(65536):
                    pass
                with lock:
                    latest[0] = conn.session
                conn.close()

    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def versions() -> str:
    from ops_know import veldra
    return f"libcurl {'.'.join(map(str, veldra._libcurl_version))}, {ssl.OPENSSL_VERSION}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=2_000, help="requests per client and concurrency")
    parser.add_argument("--concurrency", type=int, nargs="+", default=[1, 8, 64])
    add_tls_arguments(parser)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="bench-resume-") as tmp, \
            NginxPeer(Path(tmp), {"/": ANSWER}) as peer:
        os.environ["SSL_CERT_FILE"] = str(peer.cert_file)
        clients = {"veldra.AsyncSession": lambda url, n, c: ours(url, n, c),
                   "python ssl (threads)": python_ssl}
        if shutil.which("curl"):
            clients["curl --parallel"] = lambda url, n, c: curl_tool(url, n, c, Path(tmp))
        if shutil.which("ab"):
            clients["ab"] = lambda url, n, c: ab_tool(url, n, c, Path(tmp))
        print(f"resumed handshakes, {args.requests} requests per cell, a new connection each "
              f"({versions()}; {tls_settings_note()}):")
        header = f"{'client':<22}" + "".join(
            f"  {label + ' x' + str(c):>22}" for label in peer.https_urls for c in args.concurrency)
        print(header)
        after_first_wave = []
        for name, run in clients.items():
            row = f"{name:<22}"
            for label, url in peer.https_urls.items():
                for concurrency in args.concurrency:
                    peer.handshakes(url)
                    # The Python client is slow; a quarter of the requests tells its share.
                    count = args.requests // 4 if name.startswith("python") else args.requests
                    wall = time.perf_counter()
                    run(url + "/", count, concurrency)
                    wall = time.perf_counter() - wall
                    resumed, total = peer.handshakes(url)
                    if run is clients["veldra.AsyncSession"]:
                        # Only the connections opened before any handshake had finished cannot resume.
                        after_first_wave.append(resumed / max(total - concurrency, 1))
                    row += f"  {f'{resumed / max(total, 1):.0%} {count / wall:,.0f}/s':>22}"
            print(row, flush=True)
        print("veldra.AsyncSession, handshakes after each cell's first wave resumed: "
              + " ".join(f"{share:.1%}" for share in after_first_wave) + " (target: all)")


if __name__ == "__main__":
    main()
