"""HTTP client benchmark: ops_know.veldra.AsyncSession against httpx, aiohttp and ab,
over HTTP and over HTTPS.

One run, against one nginx started here (bench/nginx_peer.py) that answers
every POST with a fixed JSON body, over HTTP and over HTTPS with a certificate
generated for the run. Each client sends the same JSON POSTs with 64 in flight
and a new connection for each request; requests per second and CPU time per
request (of this process, or of `ab`) are printed for each scheme side by side,
with the share of HTTPS handshakes that resumed a session as nginx logs it.
`ab` (apache2-utils) with the same concurrency is the limit printed beside
them. The clients trust the certificate the way each is told to: ours through
SSL_CERT_FILE, the Python peers through an ssl context that loads it. Then the
memory check: RSS after 100,000 HTTPS requests on one session must stay within
10 MB of RSS after 1,000.

    .venv/bin/python bench/bench_http.py [--requests 20000] [--concurrency 64]

Run from the repository root after a release build (scripts/setup).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import ssl
import sys
import tempfile
import time
from pathlib import Path

from nginx_peer import (NginxPeer, add_tls_arguments, measure, peer_tls, print_ratios, print_table,
                        tls_settings_note)

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("HOST_TREE") or str(REPO))

ANSWER = {"code": 0, "message": "", "data": {"chunks": [{"id": "c1", "content": "disk usage is fine"}]}}
BODY = {"question": "how full is the disk?", "dataset_ids": ["kb1", "kb2"], "top_k": 5}


async def fan_out(send, total: int, concurrency: int) -> None:
    remaining = iter(range(total))

    async def worker():
        for _ in remaining:
            await send()

    await asyncio.gather(*(worker() for _ in range(concurrency)))


def timed(label: str, run) -> dict:
    cpu0, wall0 = time.process_time(), time.perf_counter()
    run()
    wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
    return {"label": label, "wall": wall, "cpu": cpu}


def bench_ours(url: str, total: int, concurrency: int) -> None:
    from ops_know import veldra

    async def main():
        session = veldra.AsyncSession(url, timeout=30.0, max_keepalive_connections=0)

        async def send():
            response = await session.post("/api/v1/retrieval", json=BODY)
            response.raise_for_status()
            response.json()

        await fan_out(send, total, concurrency)
        await session.aclose()

    asyncio.run(main())


def bench_httpx(url: str, total: int, concurrency: int, tls: ssl.SSLContext | None) -> None:
    import httpx

    async def main():
        limits = httpx.Limits(max_keepalive_connections=0, max_connections=concurrency)
        async with httpx.AsyncClient(base_url=url, timeout=30.0, limits=limits, verify=tls or True) as client:
            async def send():
                response = await client.post("/api/v1/retrieval", json=BODY)
                response.raise_for_status()
                response.json()

            await fan_out(send, total, concurrency)

    asyncio.run(main())


def bench_aiohttp(url: str, total: int, concurrency: int, tls: ssl.SSLContext | None) -> None:
    import aiohttp

    async def main():
        connector = aiohttp.TCPConnector(force_close=True, limit=concurrency, ssl=tls or True)
        async with aiohttp.ClientSession(url, connector=connector) as client:
            async def send():
                async with client.post("/api/v1/retrieval", json=BODY) as response:
                    response.raise_for_status()
                    await response.json()

            await fan_out(send, total, concurrency)

    asyncio.run(main())


def rss_mb() -> float:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def memory_check(url: str, concurrency: int, small: int, large: int) -> tuple[float, float]:
    from ops_know import veldra

    async def main():
        session = veldra.AsyncSession(url, timeout=30.0, max_keepalive_connections=0)

        async def send():
            response = await session.post("/api/v1/retrieval", json=BODY)
            response.json()

        await fan_out(send, small, concurrency)
        first = rss_mb()
        await fan_out(send, large - small, concurrency)
        second = rss_mb()
        await session.aclose()
        return first, second

    return asyncio.run(main())


def run_scheme(peer: NginxPeer, url: str, n: int, c: int, skip: set[str], workdir: Path) -> dict[str, dict]:
    """Every client against one URL."""
    tls = peer_tls(url, peer.cert_file)
    # httpx is slow (over HTTPS slower still): a share of the requests gives its rate well enough.
    runs = [("veldra.AsyncSession", n, lambda count: bench_ours(url, count, c)),
            ("httpx.AsyncClient", max(n // (16 if tls else 4), 1), lambda count: bench_httpx(url, count, c, tls)),
            ("aiohttp", max(n // (4 if tls else 1), 1), lambda count: bench_aiohttp(url, count, c, tls))]
    ab = ("/api/v1/retrieval", BODY, max(n // (4 if tls else 1), 1), c)
    return measure(peer, url, [r for r in runs if r[0].split(".")[0] not in skip], None if "ab" in skip else ab,
                   workdir)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--concurrency", type=int, default=64)
    parser.add_argument("--memory-requests", type=int, default=100_000)
    parser.add_argument("--skip", default="", help="comma-separated peers to leave out (httpx,aiohttp,ab,memory)")
    add_tls_arguments(parser)
    args = parser.parse_args()
    skip = set(filter(None, args.skip.split(",")))

    with tempfile.TemporaryDirectory(prefix="bench-http-") as tmp, \
            NginxPeer(Path(tmp), {"/": json.dumps(ANSWER)}) as peer:
        workdir = Path(tmp)
        os.environ["SSL_CERT_FILE"] = str(peer.cert_file)  # read by each of our sessions when it is made
        n, c = args.requests, args.concurrency
        urls = {"HTTP": peer.http_url} | {f"HTTPS {label}": url for label, url in peer.https_urls.items()}
        print(f"JSON POSTs, {c} in flight, a new connection for each, against nginx "
              f"({', '.join(urls.values())}); {n} of ours per scheme, fewer of the slower peers; "
              f"{tls_settings_note()}")
        for url in urls.values():
            bench_ours(url, min(n, 500), c)  # warm-up
        table = {scheme: run_scheme(peer, url, n, c, skip, workdir) for scheme, url in urls.items()}
        print_table(table)

        print_ratios(table, "veldra.AsyncSession")

        if "memory" not in skip:
            memory_url = peer.https_urls["TLS 1.3"]
            first, second = memory_check(memory_url, c, 1000, args.memory_requests)
            verdict = "ok" if second - first <= 10 else "OVER"
            print(f"\nRSS after 1,000 HTTPS requests: {first:.1f} MB; after {args.memory_requests:,}: "
                  f"{second:.1f} MB (+{second - first:.1f} MB, limit 10 MB: {verdict})")


if __name__ == "__main__":
    main()
