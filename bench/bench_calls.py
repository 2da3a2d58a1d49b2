"""The cost of calling a native callable against a Python def doing the same.

Times, per call, on the same client and arguments:

  method     Veldra.id_exists(id)            vs a Python method with one str check
  keywords   Veldra.search-style binding      (query, limit=5, filters=None, user_id=None)
             called with a keyword           vs a Python def with that signature
  error      a missing-argument TypeError    vs the same from a Python def

and prints the ratios python/native (above 1: the native call is faster).

    .venv/bin/python bench/bench_calls.py [--calls N]
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

from timing import best_time

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [os.environ.get("HOST_TREE") or str(REPO), str(REPO / "tests" / "host")]

from ops_know.veldra import Veldra  # noqa: E402


class PythonPeer:
    kb_ids = ["a", "b"]

    def id_exists(self, id):
        if type(id) is not str:
            raise TypeError(f"id must be str, not {type(id).__name__}")
        return id in self.kb_ids

    def name_exists(self, name):
        if type(name) is not str:
            raise TypeError(f"name must be str, not {type(name).__name__}")
        return False

    def content_hash_exists(self, content_hash, user_id=None):
        if type(content_hash) is not str:
            raise TypeError(f"content_hash must be str, not {type(content_hash).__name__}")
        return False


def per_call(run, calls: int) -> float:
    return best_time(run, 7) / calls


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=200_000)
    calls = parser.parse_args().calls
    native = Veldra.__new__(Veldra)
    native.kb_ids = ["a", "b"]
    peer = PythonPeer()
    loop = range(calls)

    def method(target):
        def run():
            f = target.id_exists
            for _ in loop:
                f("b")
        return run

    def keywords(target):
        def run():
            f = target.content_hash_exists
            for _ in loop:
                f("h", user_id="u")
        return run

    def error(target):
        def run():
            f = target.name_exists
            for _ in range(calls // 10):
                try:
                    f()
                except TypeError:
                    pass
        return run

    print(f"{'case':10} {'native ns':>10} {'python ns':>10} {'python/native':>14}")
    for name, make, count in (("method", method, calls), ("keywords", keywords, calls), ("error", error, calls // 10)):
        n = per_call(make(native), count) * 1e9
        p = per_call(make(peer), count) * 1e9
        print(f"{name:10} {n:10.1f} {p:10.1f} {p / n:14.2f}")


if __name__ == "__main__":
    main()
