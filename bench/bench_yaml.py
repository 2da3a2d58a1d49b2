"""Loading one 1 MB YAML document: the native reader against PyYAML.

Prints the time of core.spawnlet's reader, yaml.safe_load (pure Python) and
yaml.load with CSafeLoader (libyaml with PyYAML's constructor) on the same
document in the same run, and the ratios. Targets: at least 50x safe_load and
20x CSafeLoader. Then inputs whose cost once grew faster than their size,
against yaml.safe_load. Run from the repository root:

    .venv/bin/python bench/bench_yaml.py [--size BYTES]
"""

from __future__ import annotations

import argparse
import random
import sys
from pathlib import Path

from timing import best_time

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "host")]

import yaml  # noqa: E402

from core import spawnlet  # noqa: E402

WORDS = ("alpha beta gamma delta inspect service restart disk memory cpu network latency report "
         "nginx postgres redis backup rotate archive alert").split()


def make_document(size: int, seed: int = 7) -> str:
    """A configuration-like document: records with strings, numbers, booleans,
    nulls, dates, flow lists, nested step lists and block text."""
    rnd = random.Random(seed)
    parts, total, i = [], 0, 0
    while total < size:
        steps = "".join(f"    - {{cmd: {rnd.choice(WORDS)}, timeout: {rnd.randint(1, 99)}, retry: {rnd.choice(['yes', 'no'])}}}\n"
                        for _ in range(3))
        block = (f"item_{i}:\n"
                 f"  name: {rnd.choice(WORDS)}-{i}\n"
                 f"  description: \"{' '.join(rnd.choice(WORDS) for _ in range(8))}\"\n"
                 f"  enabled: {rnd.choice(['true', 'false'])}\n"
                 f"  retries: {rnd.randint(0, 10**6)}\n"
                 f"  ratio: {rnd.random():.6f}\n"
                 f"  owner: ~\n"
                 f"  created: 2024-0{rnd.randint(1, 9)}-1{rnd.randint(0, 9)}\n"
                 f"  tags: [{', '.join(rnd.sample(WORDS, 3))}]\n"
                 f"  steps:\n{steps}"
                 f"  notes: |\n    {' '.join(rnd.choice(WORDS) for _ in range(10))}\n    second line\n")
        parts.append(block)
        total += len(block)
        i += 1
    return "".join(parts)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1_000_000, help="document size in bytes")
    args = parser.parse_args()

    text = make_document(args.size)
    data = text.encode()
    expected = yaml.safe_load(text)
    assert spawnlet._yaml_safe_load(data) == expected, "native result differs from yaml.safe_load"

    ours = best_time(lambda: spawnlet._yaml_safe_load(data), 10)
    csafe = best_time(lambda: yaml.load(text, Loader=yaml.CSafeLoader), 3)
    safe = best_time(lambda: yaml.safe_load(text), 2)

    print(f"document: {len(data):,} bytes, {len(expected):,} top-level keys")
    print(f"{'native reader':>22}: {ours * 1e3:9.1f} ms")
    print(f"{'yaml.CSafeLoader':>22}: {csafe * 1e3:9.1f} ms   native is {csafe / ours:5.1f}x faster (target 20x)")
    print(f"{'yaml.safe_load':>22}: {safe * 1e3:9.1f} ms   native is {safe / ours:5.1f}x faster (target 50x)")

    # Inputs whose cost could grow faster than their size: many flow
    # collections with ':' and '?' in awkward places, and merges reaching the
    # same keys by many paths.
    edge_cases = {
        "40,000 flow collections with odd : and ?": "- [?]\n- {a:,b}\n" * 20_000,
        "40 levels of double merges": "\n".join(
            ["- &m0 {a: 1, b: 2}"] + [f"- &m{i} {{<<: [*m{i - 1}, *m{i - 1}], k{i}: {i}}}" for i in range(1, 41)]),
    }
    for name, edge in edge_cases.items():
        assert spawnlet._yaml_safe_load(edge) == yaml.safe_load(edge), f"{name}: native differs from yaml.safe_load"
        ours = best_time(lambda: spawnlet._yaml_safe_load(edge), 5)
        safe = best_time(lambda: yaml.safe_load(edge), 2)
        print(f"{name:>40}: native {ours * 1e3:8.1f} ms, yaml.safe_load {safe * 1e3:8.1f} ms, "
              f"native is {safe / ours:5.1f}x faster")


if __name__ == "__main__":
    main()
