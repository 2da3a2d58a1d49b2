"""Timing helper shared by the benchmarks."""

from __future__ import annotations

import time


def best_time(run, repeats: int) -> float:
    """The fastest of `repeats` runs of `run()`, in seconds."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best
