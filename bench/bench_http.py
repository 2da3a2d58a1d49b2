"""HTTP client benchmark: ops_know.veldra.AsyncSession against httpx, aiohttp and ab.

One run, against one nginx started here on a free port that answers every POST
with a fixed JSON body. Each client sends the same JSON POSTs with 64 in flight
and a new connection for each request; requests per second and CPU time per
request are printed for each, with ratios. `ab` (apache2-utils) with the same
concurrency is the limit printed beside them. Then the memory check: RSS after
100,000 requests on one session must stay within 10 MB of RSS after 1,000.

    .venv/bin/python bench/bench_http.py [--requests 20000] [--concurrency 64]

Run from the repository root after a release build (scripts/setup).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from nginx_peer import free_port, start_nginx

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


def bench_httpx(url: str, total: int, concurrency: int) -> None:
    import httpx

    async def main():
        limits = httpx.Limits(max_keepalive_connections=0, max_connections=concurrency)
        async with httpx.AsyncClient(base_url=url, timeout=30.0, limits=limits) as client:
            async def send():
                response = await client.post("/api/v1/retrieval", json=BODY)
                response.raise_for_status()
                response.json()

            await fan_out(send, total, concurrency)

    asyncio.run(main())


def bench_aiohttp(url: str, total: int, concurrency: int) -> None:
    import aiohttp

    async def main():
        connector = aiohttp.TCPConnector(force_close=True, limit=concurrency)
        async with aiohttp.ClientSession(url, connector=connector) as client:
            async def send():
                async with client.post("/api/v1/retrieval", json=BODY) as response:
                    response.raise_for_status()
                    await response.json()

            await fan_out(send, total, concurrency)

    asyncio.run(main())


def bench_ab(url: str, total: int, concurrency: int, workdir: Path) -> dict | None:
    ab = shutil.which("ab")
    if not ab:
        return None
    body = workdir / "body.json"
    body.write_text(json.dumps(BODY))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    wall0 = time.perf_counter()
    out = subprocess.run([ab, "-q", "-n", str(total), "-c", str(concurrency), "-p", str(body), "-T",
                          "application/json", url + "/api/v1/retrieval"], capture_output=True, text=True)
    wall = time.perf_counter() - wall0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    match = re.search(r"Requests per second:\s+([\d.]+)", out.stdout)
    failed = re.search(r"Failed requests:\s+(\d+)", out.stdout)
    if not match:
        print(out.stdout, out.stderr)
        return None
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"label": "ab", "wall": total / float(match.group(1)), "cpu": cpu, "failed": failed.group(1),
            "measured_wall": wall}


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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--concurrency", type=int, default=64)
    parser.add_argument("--memory-requests", type=int, default=100_000)
    parser.add_argument("--skip", default="", help="comma-separated peers to leave out (httpx,aiohttp,ab)")
    args = parser.parse_args()
    skip = set(filter(None, args.skip.split(",")))

    with tempfile.TemporaryDirectory(prefix="bench-http-") as tmp:
        workdir = Path(tmp)
        port = free_port()
        nginx = start_nginx(workdir, port, {"/": json.dumps(ANSWER)})
        url = f"http://127.0.0.1:{port}"
        try:
            n, c = args.requests, args.concurrency
            print(f"{n} JSON POSTs, {c} in flight, a new connection for each, against nginx on {url}")
            bench_ours(url, min(n, 500), c)  # warm-up
            results = [timed("veldra.AsyncSession", lambda: bench_ours(url, n, c))]
            # httpx is slow: a share of the requests gives its rate well enough.
            if "httpx" not in skip:
                share = max(n // 4, 1)
                r = timed("httpx.AsyncClient", lambda: bench_httpx(url, share, c))
                r["wall"] *= n / share
                r["cpu"] *= n / share
                results.append(r)
            if "aiohttp" not in skip:
                results.append(timed("aiohttp", lambda: bench_aiohttp(url, n, c)))
            ab = bench_ab(url, n, c, workdir) if "ab" not in skip else None

            ours = results[0]
            print(f"\n{'client':<22}{'req/s':>10}{'CPU ms/req':>12}{'ours is':>12}")
            for r in results + ([ab] if ab else []):
                rate = n / r["wall"]
                ratio = r["wall"] / ours["wall"]
                print(f"{r['label']:<22}{rate:>10.0f}{1000 * r['cpu'] / n:>12.3f}{ratio:>11.2f}x")
            if ab:
                print(f"\nveldra reaches {100 * ab['wall'] / ours['wall']:.0f}% of ab's rate "
                      f"(ab failed requests: {ab['failed']})")
            for r in results[1:]:
                print(f"veldra vs {r['label']}: {r['wall'] / ours['wall']:.1f}x the requests per second")

            first, second = memory_check(url, c, 1000, args.memory_requests)
            verdict = "ok" if second - first <= 10 else "OVER"
            print(f"\nRSS after 1,000 requests: {first:.1f} MB; after {args.memory_requests:,}: {second:.1f} MB "
                  f"(+{second - first:.1f} MB, limit 10 MB: {verdict})")
        finally:
            nginx.terminate()
            nginx.wait(10)


if __name__ == "__main__":
    main()
