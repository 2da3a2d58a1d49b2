"""Differential fuzzing of the native YAML reader against yaml.safe_load.

Mutates the YAML test suite's documents (and the seeds in fuzz/corpus) with
YAML-shaped edits and reports inputs where the two readers disagree: both load
but differ, or PyYAML loads and ours raises, or the other way round. Run from
the repository root:

    .venv/bin/python fuzz/differential.py [--seconds 120] [--seed 1]
"""

from __future__ import annotations

import argparse
import random
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "host"), str(ROOT / "tests")]

import yaml  # noqa: E402

from core import spawnlet  # noqa: E402
from test_yaml_equivalence import assert_same  # noqa: E402

PIECES = ["\n", " ", "  ", "- ", ": ", "? ", "[", "]", "{", "}", ",", "&a ", "*a", "!!str ", "!!int ", "! ",
          "!foo ", "<<: ", "=", "'", '"', "|", ">", "-", "#", "\t", "---\n", "...\n", "%TAG ! !x\n", "~", "0x1",
          "1:30", ".5", "2001-12-14", "yes", "null", "\\", "\ufeff", "é", "&b {x: 1}", "<<: *b", "<<: [*a, *b]",
          "!!set ", "!!omap ", "!!pairs ", "!!binary ", "!!timestamp ", "!!float ", "!!bool ", "!!null ", "!!map ",
          "!!seq ", "{=: 1}", "&a [", "*b", "\\ud800", "2001-12-14 21:59:43 +5", "0b1_0", "-0o7", ".NaN", "1e+3"]


def mutate(rnd: random.Random, text: str) -> str:
    for _ in range(rnd.randint(1, 4)):
        pos = rnd.randint(0, len(text))
        action = rnd.random()
        if action < 0.5:
            text = text[:pos] + rnd.choice(PIECES) + text[pos:]
        elif action < 0.8:
            text = text[:pos] + text[pos + rnd.randint(1, 4):]
        else:
            text = text[:pos] + rnd.choice(PIECES) + text[pos + 1:]
    return text


def outcome(load, text):
    try:
        return True, load(text)
    except RecursionError:
        return None, None
    except Exception as error:  # noqa: BLE001
        return False, error


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rnd = random.Random(args.seed)
    suite = ROOT.parent / "shared" / "data" / "yaml-test-suite"
    sources = [p for p in list(suite.rglob("in.yaml")) + list((ROOT / "fuzz" / "corpus").iterdir()) if p.is_file()]
    seeds = []
    for path in sources:
        try:
            seeds.append(path.read_text(encoding="utf-8"))
        except UnicodeDecodeError:
            pass
    deadline = time.monotonic() + args.seconds
    tried = differ = 0
    seen = set()
    while time.monotonic() < deadline:
        text = mutate(rnd, rnd.choice(seeds))
        tried += 1
        ok_theirs, theirs = outcome(yaml.safe_load, text)
        if ok_theirs is None:
            continue
        ok_ours, ours = outcome(spawnlet._yaml_safe_load, text)
        problem = None
        if ok_theirs and ok_ours:
            try:
                assert_same(ours, theirs)
            except AssertionError as error:
                problem = f"both load, differ: {error}"
        elif ok_theirs != ok_ours:
            problem = (f"PyYAML loads, ours raises {str(ours).splitlines()[0]}" if ok_theirs
                       else f"PyYAML raises {type(theirs).__name__}: {str(theirs).splitlines()[0]}, ours loads")
        if problem and problem.split(":")[0] + text[:20] not in seen:
            seen.add(problem.split(":")[0] + text[:20])
            differ += 1
            print(f"{text!r}\n    {problem}")
    print(f"{tried} inputs, {differ} disagreements shown")


if __name__ == "__main__":
    main()
