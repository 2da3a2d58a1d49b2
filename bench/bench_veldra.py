"""Knowledge-base client benchmark: ops_know.veldra.Veldra against the same
operations written in Python over httpx and aiohttp.

One run, against one nginx started here on a free port that answers the
retrieval path with a fixed 10-chunk JSON answer and the dataset listing with
one dataset. Printed, with ratios:

- async_search end to end (request, JSON, 10 Agno Documents) with 64 searches
  in flight and a new connection for each: searches per second and CPU time
  per search, Veldra vs httpx.AsyncClient vs aiohttp building the same
  Documents (targets: at least 10x httpx, 3x aiohttp);
- construction with 20 dataset names (20 blocking lookups) vs the same
  resolution with httpx.Client (target: at least 2x);
- RSS after 1,000 searches and after 100,000 on one client (within 10 MB).

    .venv/bin/python bench/bench_veldra.py [--searches 20000] [--memory-searches 100000]

Run from the repository root after a release build (scripts/setup).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import tempfile
import time
from pathlib import Path

from nginx_peer import free_port, start_nginx

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("HOST_TREE") or str(REPO))

CONCURRENCY = 64
NAMES = [f"dataset-{i:02d}" for i in range(20)]
CHUNKS = [{"id": f"chunk-{i}", "content": f"Step {i}: check the service logs and restart the unit if needed.",
           "document_keyword": f"runbook-{i % 3}.md", "document_id": f"doc-{i % 3}", "dataset_id": "kb-1",
           "similarity": 0.9 - i / 100, "vector_similarity": 0.8, "term_similarity": 0.7,
           "highlight": "check the service logs", "important_keywords": ["logs", "restart"]}
          for i in range(10)]
RETRIEVAL = {"code": 0, "data": {"chunks": CHUNKS, "doc_aggs": [], "total": 10}}
LISTING = {"code": 0, "data": [{"id": "kb-1", "name": "dataset", "document_count": 3}], "total_datasets": 1}
QUESTION = "how do I restart the unit?"


# --- the Python peers: the same operations, written as Python code would -----------------------

def documents_of(body, Document):
    if body.get("code") != 0:
        print(f"Veldra API error: {body.get('message', 'Unknown error')}")
        return []
    documents = []
    for chunk in body.get("data", {}).get("chunks", []):
        meta = {k: v for k, v in chunk.items() if k not in ("content", "similarity")}
        documents.append(Document(id=chunk.get("id"), name=chunk.get("document_keyword", ""),
                                  content=chunk.get("content", ""), meta_data=meta))
    return documents


async def httpx_search(client, kb_ids, query, limit=5):
    from agno.knowledge.document import Document
    try:
        response = await client.post("/api/v1/retrieval",
                                     json={"question": query, "dataset_ids": list(kb_ids), "top_k": limit})
        response.raise_for_status()
        return documents_of(response.json(), Document)
    except Exception as error:
        print(f"Veldra search error: {error}")
        return []


async def aiohttp_search(session, kb_ids, query, limit=5):
    from agno.knowledge.document import Document
    try:
        async with session.post("/api/v1/retrieval",
                                json={"question": query, "dataset_ids": list(kb_ids), "top_k": limit}) as response:
            response.raise_for_status()
            return documents_of(await response.json(), Document)
    except Exception as error:
        print(f"Veldra search error: {error}")
        return []


def httpx_resolve(url, names, api_key):
    import httpx
    ids = []
    with httpx.Client(base_url=url, headers={"Authorization": f"Bearer {api_key}"}, timeout=30) as client:
        for name in names:
            try:
                response = client.get("/api/v1/datasets", params={"page": 1, "page_size": 30, "name": name})
                response.raise_for_status()
                body = response.json()
                if body.get("code") != 0 or body.get("total_datasets", 0) == 0:
                    continue
                kb_id = body["data"][0].get("id")
                if kb_id:
                    ids.append(kb_id)
            except Exception:
                pass
    return ids


# --- measuring ---------------------------------------------------------------------------------

async def fan_out(search, total: int) -> None:
    remaining = iter(range(total))

    async def worker():
        for _ in remaining:
            documents = await search()
            assert len(documents) == 10, documents

    await asyncio.gather(*(worker() for _ in range(CONCURRENCY)))


def timed(run) -> tuple[float, float]:
    cpu0, wall0 = time.process_time(), time.perf_counter()
    run()
    return time.perf_counter() - wall0, time.process_time() - cpu0


def search_veldra(url: str, total: int) -> tuple[float, float]:
    from ops_know.veldra import Veldra
    client = Veldra(["dataset"], url=url, api_key="bench", timeout=30)

    async def main():
        await fan_out(lambda: client.async_search(QUESTION), total)
        await client.close()

    return timed(lambda: asyncio.run(main()))


def search_httpx(url: str, total: int) -> tuple[float, float]:
    import httpx

    async def main():
        limits = httpx.Limits(max_keepalive_connections=0)
        async with httpx.AsyncClient(base_url=url, headers={"Authorization": "Bearer bench"}, timeout=30,
                                     limits=limits) as client:
            await fan_out(lambda: httpx_search(client, ["kb-1"], QUESTION), total)

    return timed(lambda: asyncio.run(main()))


def search_aiohttp(url: str, total: int) -> tuple[float, float]:
    import aiohttp

    async def main():
        connector = aiohttp.TCPConnector(force_close=True, limit=CONCURRENCY)
        async with aiohttp.ClientSession(url, headers={"Authorization": "Bearer bench"}, connector=connector,
                                         timeout=aiohttp.ClientTimeout(total=30)) as session:
            await fan_out(lambda: aiohttp_search(session, ["kb-1"], QUESTION), total)

    return timed(lambda: asyncio.run(main()))


def construct_veldra(url: str, rounds: int) -> tuple[float, float]:
    from ops_know.veldra import Veldra

    def run():
        for _ in range(rounds):
            client = Veldra(NAMES, url=url, api_key="bench", timeout=30)
            assert len(client.kb_ids) == 20
            asyncio.run(client.close())

    return timed(run)


def construct_httpx(url: str, rounds: int) -> tuple[float, float]:
    def run():
        for _ in range(rounds):
            assert len(httpx_resolve(url, NAMES, "bench")) == 20

    return timed(run)


def rss_mb() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def memory_check(url: str, small: int, large: int) -> tuple[float, float]:
    from ops_know.veldra import Veldra
    client = Veldra(["dataset"], url=url, api_key="bench", timeout=30)

    async def main():
        await fan_out(lambda: client.async_search(QUESTION), small)
        first = rss_mb()
        await fan_out(lambda: client.async_search(QUESTION), large - small)
        return first, rss_mb()

    try:
        return asyncio.run(main())
    finally:
        asyncio.run(client.close())


def report(label: str, count: int, wall: float, cpu: float, unit: str) -> float:
    rate = count / wall
    print(f"  {label:<26} {rate:>10,.0f} {unit}/s   {cpu / count * 1e3:7.3f} ms CPU each")
    return rate


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--searches", type=int, default=20_000)
    parser.add_argument("--peer-searches", type=int, default=3_000, help="searches for httpx (slow)")
    parser.add_argument("--constructions", type=int, default=30)
    parser.add_argument("--memory-searches", type=int, default=100_000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="bench-veldra-") as tmp:
        port = free_port()
        routes = {"= /api/v1/retrieval": json.dumps(RETRIEVAL), "= /api/v1/datasets": json.dumps(LISTING)}
        nginx = start_nginx(Path(tmp), port, routes)
        url = f"http://127.0.0.1:{port}"
        try:
            search_veldra(url, 500)            # warm up: imports, first connections
            print(f"async_search, {CONCURRENCY} in flight, a new connection each, 10 Documents per answer:")
            ours = report("Veldra.async_search", args.searches, *search_veldra(url, args.searches), "searches")
            httpx_rate = report("httpx.AsyncClient", args.peer_searches, *search_httpx(url, args.peer_searches),
                                "searches")
            aiohttp_rate = report("aiohttp", args.searches // 2, *search_aiohttp(url, args.searches // 2),
                                  "searches")
            print(f"  ratio vs httpx: {ours / httpx_rate:.1f}x (target 10x); "
                  f"vs aiohttp: {ours / aiohttp_rate:.1f}x (target 3x)")

            print(f"\nconstruction with {len(NAMES)} dataset names ({len(NAMES)} blocking lookups):")
            built = report("Veldra(...)", args.constructions, *construct_veldra(url, args.constructions), "clients")
            resolved = report("httpx.Client resolution", args.constructions,
                              *construct_httpx(url, args.constructions), "clients")
            print(f"  ratio: {built / resolved:.1f}x (target 2x)")

            first, second = memory_check(url, 1_000, args.memory_searches)
            print(f"\nRSS after 1,000 searches: {first:.1f} MB; after {args.memory_searches:,}: {second:.1f} MB "
                  f"(growth {second - first:+.1f} MB, limit 10 MB)")
        finally:
            nginx.terminate()
            nginx.wait(timeout=10)


if __name__ == "__main__":
    main()
