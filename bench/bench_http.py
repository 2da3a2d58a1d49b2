"""HTTP client benchmark: ops_know.veldra.AsyncSession against httpx, aiohttp and ab,
over HTTP and over HTTPS.

One run, against one nginx started here (bench/nginx_peer.py) that answers
every POST with a fixed JSON body, over HTTP and over HTTPS with a certificate
generated for the run. Each client sends the same JSON POSTs with 64 in flight
and a new connection for each request; requests per second and CPU time per
request (of this process, or of `ab`) are printed for each scheme side by side,
with the share of HTTPS handshakes that resumed a session as nginx logs it.
Then bursts: 1,000 and 3,000 POSTs started at once over 100 connection slots,
so that most of them wait for a slot; the time per request must not grow with
the size of the burst (a queue whose cost grows with its square would).
`ab` (apache2-utils) with the same concurrency is the limit printed beside
them. The clients trust the certificate the way each is told to: ours through
SSL_CERT_FILE, the Python peers through an ssl context that loads it. Then the
memory check: RSS after 100,000 HTTPS requests on one session must stay within
10 MB of RSS after 1,000.

    .venv/bin/python bench/bench_http.py [--requests 20000] [--concurrency 64] [--bursts 1000,3000] [--slots 100]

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


# Each client sends `total` requests, `concurrency` at a time, over at most
# `slots` connections (by default as many as are in flight).

def bench_ours(url: str, total: int, concurrency: int, slots: int | None = None) -> None:
    from ops_know import veldra

    async def main():
        session = veldra.AsyncSession(url, timeout=60.0, max_keepalive_connections=0,
                                      max_connections=slots or concurrency)

        async def send():
            response = await session.post("/api/v1/retrieval", json=BODY)
            response.raise_for_status()
            response.json()

        await fan_out(send, total, concurrency)
        await session.aclose()

    asyncio.run(main())


def bench_httpx(url: str, total: int, concurrency: int, tls: ssl.SSLContext | None, slots: int | None = None) -> None:
    import httpx

    async def main():
        limits = httpx.Limits(max_keepalive_connections=0, max_connections=slots or concurrency)
        # No limit on the wait for a connection: in a burst httpx's own pool is slow to hand them out.
        timeout = httpx.Timeout(60.0, pool=None)
        async with httpx.AsyncClient(base_url=url, timeout=timeout, limits=limits, verify=tls or True) as client:
            async def send():
                response = await client.post("/api/v1/retrieval", json=BODY)
                response.raise_for_status()
                response.json()

            await fan_out(send, total, concurrency)

    asyncio.run(main())


def bench_aiohttp(url: str, total: int, concurrency: int, tls: ssl.SSLContext | None,
                  slots: int | None = None) -> None:
    import aiohttp

    async def main():
        connector = aiohttp.TCPConnector(force_close=True, limit=slots or concurrency, ssl=tls or True)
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


def run_bursts(peer: NginxPeer, sizes: list[int], slots: int, skip: set[str], workdir: Path) -> None:
    """Each burst size, all requests at once over `slots` connections, over HTTP.
    httpx takes part in bursts of up to 1,000 only: its own pool hands out
    connections at a cost that grows with the number waiting (36 s for 1,000)."""
    url = peer.http_url
    clients = [(label, largest, run) for label, largest, run in [
        ("veldra.AsyncSession", None, lambda count: bench_ours(url, count, count, slots)),
        ("httpx.AsyncClient", 1000, lambda count: bench_httpx(url, count, count, None, slots)),
        ("aiohttp", None, lambda count: bench_aiohttp(url, count, count, None, slots)),
    ] if label.split(".")[0] not in skip]
    print(f"\nBursts over HTTP: every request started at once, {slots} connection slots; seconds, "
          "and each peer's time against ours")
    print(f"{'requests':>9}" + "".join(f"{label:>24}" for label, _, _ in clients) + f"{'ours ms/request':>17}")
    per_request = {}
    for size in sizes:
        runs = [(label, size, run) for label, largest, run in clients if largest is None or size <= largest]
        results = measure(peer, url, runs, None, workdir)
        ours = results["veldra.AsyncSession"]["wall"]
        per_request[size] = ours / size
        cells = []
        for label, _, _ in clients:
            wall = results.get(label, {}).get("wall")
            cells.append("-" if wall is None else f"{wall:.2f}" if wall is ours else f"{wall:.2f} ({wall / ours:.1f}x)")
        print(f"{size:>9}" + "".join(f"{cell:>24}" for cell in cells) + f"{per_request[size] * 1e3:>17.3f}")
    if len(sizes) > 1:
        growth = per_request[sizes[-1]] / per_request[sizes[0]]
        verdict = "ok" if growth <= 1.5 else "OVER"
        print(f"our time per request at {sizes[-1]:,} against {sizes[0]:,}: {growth:.2f}x (limit 1.5x: {verdict})")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--concurrency", type=int, default=64)
    parser.add_argument("--memory-requests", type=int, default=100_000)
    parser.add_argument("--bursts", default="1000,3000", help="comma-separated burst sizes; empty: none")
    parser.add_argument("--slots", type=int, default=100, help="connection slots of the bursts")
    parser.add_argument("--skip", default="",
                        help="comma-separated parts to leave out (httpx,aiohttp,ab,memory,steady)")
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
        if "steady" not in skip:
            table = {scheme: run_scheme(peer, url, n, c, skip, workdir) for scheme, url in urls.items()}
            print_table(table)
            print_ratios(table, "veldra.AsyncSession")

        bursts = [int(size) for size in args.bursts.split(",") if size]
        if bursts:
            run_bursts(peer, bursts, args.slots, skip, workdir)

        if "memory" not in skip:
            memory_url = peer.https_urls["TLS 1.3"]
            first, second = memory_check(memory_url, c, 1000, args.memory_requests)
            verdict = "ok" if second - first <= 10 else "OVER"
            print(f"\nRSS after 1,000 HTTPS requests: {first:.1f} MB; after {args.memory_requests:,}: "
                  f"{second:.1f} MB (+{second - first:.1f} MB, limit 10 MB: {verdict})")


if __name__ == "__main__":
    main()
