"""JSON codec of ops_know.veldra against the standard library's json, in one run.

Reads a typical retrieval answer (10 and 1000 chunks) and writes request bodies,
and prints the time per call of each side and the speed-up (json time / ours).

    .venv/bin/python bench/bench_json.py [--quick]
"""

from __future__ import annotations

import json
import os
import random
import sys
import time
from pathlib import Path

# The tree whose module is measured: $HOST_TREE, or this repository.
sys.path.insert(0, os.environ.get("HOST_TREE") or str(Path(__file__).resolve().parent.parent))

from ops_know import veldra  # noqa: E402

WORDS = ("restart service disk usage nginx error log rotate cron backup database replica "
         "latency alert threshold memory kernel network 服务 重启 磁盘 日志 告警").split()


def retrieval_answer(chunks: int, rng: random.Random) -> bytes:
    def text(n):
        return " ".join(rng.choice(WORDS) for _ in range(n))

    items = []
    for i in range(chunks):
        items.append({
            "id": f"{rng.getrandbits(64):016x}",
            "content": text(80),
            "content_ltks": text(40),
            "document_id": f"{rng.getrandbits(64):016x}",
            "document_keyword": f"runbook-{i % 37}.md",
            "highlight": text(30),
            "image_id": "",
            "important_keywords": [rng.choice(WORDS) for _ in range(3)],
            "kb_id": f"{rng.getrandbits(64):016x}",
            "positions": [[rng.randint(1, 40), rng.randint(0, 600), rng.randint(0, 600), 10, 20]],
            "similarity": rng.random(),
            "term_similarity": rng.random(),
            "vector_similarity": rng.random(),
        })
    body = {"code": 0, "data": {"chunks": items, "doc_aggs": [{"count": 3, "doc_id": "x", "doc_name": "a.md"}],
                                "total": chunks}}
    return json.dumps(body, ensure_ascii=False).encode()


def request_bodies(rng: random.Random) -> dict[str, object]:
    return {
        "retrieval request": {"question": "磁盘满了怎么清理 nginx 日志?", "dataset_ids": [f"{rng.getrandbits(64):016x}"
                              for _ in range(3)], "top_k": 5},
        "document ids (1000)": {"ids": [f"{rng.getrandbits(64):016x}" for _ in range(1000)]},
        "answer re-encoded (1000 chunks)": json.loads(retrieval_answer(1000, rng)),
    }


def per_call(fn, arg, budget: float) -> float:
    """Seconds per call: the best of 5 rounds of about budget/5 each."""
    fn(arg)
    start, n = time.perf_counter(), 0
    while time.perf_counter() - start < budget / 25:
        fn(arg)
        n += 1
    n = max(1, n * 5)
    rounds = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(n):
            fn(arg)
        rounds.append((time.perf_counter() - start) / n)
    return min(rounds)


def row(label: str, ours: float, theirs: float) -> None:
    print(f"{label:<38} {ours * 1e6:>11.1f} us {theirs * 1e6:>11.1f} us {theirs / ours:>8.2f}x")


def main() -> None:
    budget = 0.5 if "--quick" in sys.argv else 2.0
    rng = random.Random(7)
    print(f"{'':<38} {'ours':>14} {'json':>14} {'speed-up':>9}")
    for chunks in (10, 1000):
        body = retrieval_answer(chunks, rng)
        assert veldra._json_loads(body) == json.loads(body)
        row(f"loads answer, {chunks} chunks ({len(body) // 1024} KiB)",
            per_call(veldra._json_loads, body, budget), per_call(json.loads, body, budget))
    for label, value in request_bodies(rng).items():
        assert veldra._json_dumps(value) == json.dumps(value).encode()
        row(f"dumps {label}", per_call(veldra._json_dumps, value, budget),
            per_call(lambda v: json.dumps(v).encode(), value, budget))


if __name__ == "__main__":
    main()
