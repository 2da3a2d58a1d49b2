"""Knowledge-base client benchmark: ops_know.veldra.Veldra against the same
operations written in Python over httpx and aiohttp, over HTTP and HTTPS.

One run, against one nginx started here (bench/nginx_peer.py) that answers the
retrieval path with a fixed 10-chunk JSON answer and the dataset listing with
one dataset, over HTTP and over HTTPS (TLS 1.2 only, and TLS 1.2 and 1.3).
Printed, with ratios:

- async_search end to end (request, JSON, 10 Agno Documents) with 64 searches
  in flight and a new connection for each: searches per second, CPU time per
  search and resumed handshakes (nginx's $ssl_session_reused) per scheme,
  Veldra vs httpx.AsyncClient vs aiohttp building the same Documents, and `ab`
  sending the same request (the limit of one C process, no Documents);
  targets: HTTP at least 20x httpx, 5x aiohttp and 50% of ab; HTTPS at least
  15x httpx and 8x aiohttp, at most 3x our HTTP CPU per search;
- construction with 20 dataset names (20 blocking lookups) vs the same
  resolution with httpx.Client (target: at least 2x);
- bursts: 1,000 and 3,000 searches started at once on one client, over its
  100 connection slots (the session's default), beside aiohttp with the same
  limit; the time per search must not grow with the size of the burst;
- RSS after 1,000 HTTPS searches and after 100,000 on one client (within 10 MB);
- the cost of request logging: searches per second over HTTP with logging off,
  on at WARNING (a handler, no request lines) and on at INFO (one line per
  request to a file), beside httpx.AsyncClient under the same settings; with
  logging off or at WARNING a request pays one level check, so those two
  must be within noise of each other (target: at WARNING at least 97% of
  the slower of two runs with logging off, one first and one last).

    .venv/bin/python bench/bench_veldra.py [--searches 20000] [--memory-searches 100000] [--bursts 1000,3000]

Run from the repository root after a release build (scripts/setup).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import logging
import os
import sys
import tempfile
import time
import timeit
from pathlib import Path

from nginx_peer import (NginxPeer, add_tls_arguments, measure, peer_tls, print_ratios, print_table,
                        tls_settings_note)

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("HOST_TREE") or str(REPO))

CONCURRENCY = 64
ROUNDS = 5  # of the logging settings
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

async def fan_out(search, total: int, concurrency: int = CONCURRENCY) -> None:
    remaining = iter(range(total))

    async def worker():
        for _ in remaining:
            documents = await search()
            assert len(documents) == 10, documents

    await asyncio.gather(*(worker() for _ in range(concurrency)))


def timed(run) -> tuple[float, float]:
    cpu0, wall0 = time.process_time(), time.perf_counter()
    run()
    return time.perf_counter() - wall0, time.process_time() - cpu0


def search_veldra(url: str, total: int, concurrency: int = CONCURRENCY) -> None:
    from ops_know.veldra import Veldra
    client = Veldra(["dataset"], url=url, api_key="bench", timeout=60)

    async def main():
        await fan_out(lambda: client.async_search(QUESTION), total, concurrency)
        await client.close()

    asyncio.run(main())


def search_httpx(url: str, total: int, tls) -> None:
    import httpx

    async def main():
        limits = httpx.Limits(max_keepalive_connections=0)
        async with httpx.AsyncClient(base_url=url, headers={"Authorization": "Bearer bench"}, timeout=30,
                                     limits=limits, verify=tls or True) as client:
            await fan_out(lambda: httpx_search(client, ["kb-1"], QUESTION), total)

    asyncio.run(main())


def search_aiohttp(url: str, total: int, tls, concurrency: int = CONCURRENCY, slots: int = CONCURRENCY) -> None:
    import aiohttp

    async def main():
        connector = aiohttp.TCPConnector(force_close=True, limit=slots, ssl=tls or True)
        async with aiohttp.ClientSession(url, headers={"Authorization": "Bearer bench"}, connector=connector,
                                         timeout=aiohttp.ClientTimeout(total=60)) as session:
            await fan_out(lambda: aiohttp_search(session, ["kb-1"], QUESTION), total, concurrency)

    asyncio.run(main())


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


@contextlib.contextmanager
def logging_set(level: int | None, sink: Path):
    """The root logger as a host would set it: untouched (None), or with a
    file handler at `level`. Restored afterwards."""
    root = logging.getLogger()
    saved = root.level, list(root.handlers)
    handler = None
    if level is not None:
        handler = logging.FileHandler(sink)
        handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
        root.handlers[:] = [handler]
        root.setLevel(level)
    try:
        yield
    finally:
        root.setLevel(saved[0])
        root.handlers[:] = saved[1]
        if handler:
            handler.close()


def logging_cost(url: str, searches: int, peer_searches: int, workdir: Path) -> None:
    sink = workdir / "requests.log"
    print(f"\nrequest logging, HTTP, {CONCURRENCY} in flight ({searches} of ours, {peer_searches} of httpx per setting):")
    print(f"  {'logging':<12} {'Veldra/s':>10} {'httpx/s':>10} {'ratio':>7}")
    settings = [("off", None), ("WARNING", logging.WARNING), ("INFO", logging.INFO), ("off again", None)]
    ours, theirs = {label: 0.0 for label, _ in settings}, {label: 0.0 for label, _ in settings}
    for _ in range(ROUNDS):  # interleaved, best of each: the machine's noise is larger than a level check
        for label, level in settings:
            with logging_set(level, sink):
                ours[label] = max(ours[label], searches / timed(lambda: search_veldra(url, searches))[0])
                theirs[label] = max(theirs[label],
                                    peer_searches / timed(lambda: search_httpx(url, peer_searches, None))[0])
    for label, _ in settings:
        print(f"  {label:<12} {ours[label]:>10,.0f} {theirs[label]:>10,.0f} {ours[label] / theirs[label]:>6.1f}x")
    rates = ours
    check = logging.getLogger("ops_know.veldra")
    per_check = min(timeit.repeat(lambda: check.isEnabledFor(logging.INFO), number=100_000, repeat=5)) / 100_000
    print(f"  one level check (Logger.isEnabledFor, logging's own cache): {per_check * 1e9:.0f} ns, "
          f"{per_check * rates['off']:.2%} of a search with logging off")
    lines = sum(1 for line in sink.open() if "ops_know.veldra: HTTP Request: POST" in line) // ROUNDS
    off = min(rates["off"], rates["off again"])  # the same setting twice: its spread is the noise
    spread = abs(rates["off"] - rates["off again"]) / max(rates["off"], rates["off again"])
    warning = rates["WARNING"] / off
    print(f"  ours at WARNING / off: {warning:.1%} (target 97%: {'ok' if warning >= 0.97 else 'UNDER'}; "
          f"the two runs with logging off differ by {spread:.1%}); at INFO / off: {rates['INFO'] / off:.1%}; "
          f"our request lines written at INFO: {lines:,}")


def report(label: str, count: int, wall: float, cpu: float, unit: str) -> float:
    rate = count / wall
    print(f"  {label:<26} {rate:>10,.0f} {unit}/s   {cpu / count * 1e3:7.3f} ms CPU each")
    return rate


def search_scheme(peer: NginxPeer, url: str, args, workdir: Path) -> dict[str, dict]:
    tls = peer_tls(url, peer.cert_file)
    peers = args.peer_searches // (4 if tls else 1)
    runs = [("Veldra.async_search", args.searches, lambda count: search_veldra(url, count)),
            ("httpx.AsyncClient", peers, lambda count: search_httpx(url, count, tls)),
            ("aiohttp", args.searches // (4 if tls else 2), lambda count: search_aiohttp(url, count, tls))]
    question = {"question": QUESTION, "dataset_ids": ["kb-1"], "top_k": 5}
    return measure(peer, url, runs, ("/api/v1/retrieval", question, args.searches // (4 if tls else 1), CONCURRENCY),
                   workdir)


def burst_searches(peer: NginxPeer, sizes: list[int], workdir: Path) -> None:
    """Every search of a burst started at once, over HTTP; the client's session
    has 100 connection slots, aiohttp gets the same limit. (httpx is left out:
    its pool takes about 36 s to hand out connections to 1,000 waiting requests.)"""
    url, slots = peer.http_url, 100
    print(f"\nbursts: every search started at once, {slots} connection slots; seconds")
    print(f"  {'searches':>9} {'Veldra':>10} {'aiohttp':>10} {'ratio':>7} {'ours ms/search':>15}")
    per_search = {}
    for size in sizes:
        runs = [("Veldra", size, lambda count: search_veldra(url, count, count)),
                ("aiohttp", size, lambda count: search_aiohttp(url, count, None, count, slots))]
        results = measure(peer, url, runs, None, workdir)
        ours, theirs = results["Veldra"]["wall"], results["aiohttp"]["wall"]
        per_search[size] = ours / size
        print(f"  {size:>9} {ours:>10.2f} {theirs:>10.2f} {theirs / ours:>6.1f}x {per_search[size] * 1e3:>15.3f}")
    if len(sizes) > 1:
        growth = per_search[sizes[-1]] / per_search[sizes[0]]
        print(f"  our time per search at {sizes[-1]:,} against {sizes[0]:,}: {growth:.2f}x "
              f"(limit 1.5x: {'ok' if growth <= 1.5 else 'OVER'})")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--searches", type=int, default=20_000)
    parser.add_argument("--peer-searches", type=int, default=3_000, help="searches for httpx (slow)")
    parser.add_argument("--constructions", type=int, default=30)
    parser.add_argument("--memory-searches", type=int, default=100_000)
    parser.add_argument("--bursts", default="1000,3000", help="comma-separated burst sizes; empty: none")
    parser.add_argument("--log-searches", type=int, default=10_000, help="searches per logging setting")
    parser.add_argument("--skip", default="",
                        help="comma-separated parts to leave out (steady,construction,memory,logging)")
    add_tls_arguments(parser)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="bench-veldra-") as tmp, \
            NginxPeer(Path(tmp), {"= /api/v1/retrieval": json.dumps(RETRIEVAL),
                                  "= /api/v1/datasets": json.dumps(LISTING)}) as peer:
        os.environ["SSL_CERT_FILE"] = str(peer.cert_file)  # read by each of our sessions when it is made
        urls = {"HTTP": peer.http_url} | {f"HTTPS {label}": url for label, url in peer.https_urls.items()}
        for url in urls.values():
            search_veldra(url, 500)  # warm up: imports, first connections
        skip = set(filter(None, args.skip.split(",")))
        if "steady" not in skip:
            print(f"async_search, {CONCURRENCY} in flight, a new connection each, 10 Documents per answer "
                  f"({args.searches} of ours per scheme, fewer of the slower peers; {tls_settings_note()}):")
            table = {scheme: search_scheme(peer, url, args, Path(tmp)) for scheme, url in urls.items()}
            print_table(table)
            print_ratios(table, "Veldra.async_search")

        url = peer.http_url
        if "construction" not in skip:
            print(f"\nconstruction with {len(NAMES)} dataset names ({len(NAMES)} blocking lookups):")
            built = report("Veldra(...)", args.constructions, *construct_veldra(url, args.constructions), "clients")
            resolved = report("httpx.Client resolution", args.constructions,
                              *construct_httpx(url, args.constructions), "clients")
            print(f"  ratio: {built / resolved:.1f}x (target 2x)")

        bursts = [int(size) for size in args.bursts.split(",") if size]
        if bursts:
            burst_searches(peer, bursts, Path(tmp))

        if "logging" not in skip:
            logging_cost(url, args.log_searches, args.peer_searches, Path(tmp))

        if "memory" not in skip:
            first, second = memory_check(peer.https_urls["TLS 1.3"], 1_000, args.memory_searches)
            print(f"\nRSS after 1,000 HTTPS searches: {first:.1f} MB; after {args.memory_searches:,}: "
                  f"{second:.1f} MB (growth {second - first:+.1f} MB, limit 10 MB)")


if __name__ == "__main__":
    main()
