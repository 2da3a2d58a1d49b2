"""Differential fuzzing of the native YAML reader against yaml.safe_load.

Mutates the YAML test suite's documents (and the seeds in fuzz/corpus) with
YAML-shaped edits and reports inputs where the two readers disagree: both load
but differ, or PyYAML loads and ours raises, or the other way round. Where
both raise, it counts the errors whose problem and marks are PyYAML's, and
with --errors shows the others. Run from the repository root:

    .venv/bin/python fuzz/differential.py [--seconds 120] [--seed 1] [--errors]

The YAML test suite is looked for where the tests look for it
($YAML_TEST_SUITE, else shared/data/yaml-test-suite beside the checkout).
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
from test_yaml_equivalence import SUITE, assert_same, error_parts  # noqa: E402

PIECES = ["\n", " ", "  ", "- ", ": ", "? ", "[", "]", "{", "}", ",", "&a ", "*a", "!!str ", "!!int ", "! ",
          "!foo ", "<<: ", "=", "'", '"', "|", ">", "-", "#", "\t", "---\n", "...\n", "%TAG ! !x\n", "~", "0x1",
          "1:30", ".5", "2001-12-14", "yes", "null", "\\", "\ufeff", "é", "&b {x: 1}", "<<: *b", "<<: [*a, *b]",
          "!!set ", "!!omap ", "!!pairs ", "!!binary ", "!!timestamp ", "!!float ", "!!bool ", "!!null ", "!!map ",
          "!!seq ", "{=: 1}", "&a [", "*b", "\\ud800", "[?]", "{a:,b}", "?x", "2001-12-14 21:59:43 +5", "0b1_0", "-0o7", ".NaN", "1e+3"]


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
    if rnd.random() < 0.2:
        # A line many times over: many separate places to read again.
        lines = text.splitlines(keepends=True)
        if lines:
            i = rnd.randrange(len(lines))
            lines[i] = (lines[i] if lines[i].endswith("\n") else lines[i] + "\n") * rnd.randint(2, 100)
            text = "".join(lines)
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
    parser.add_argument("--errors", action="store_true", help="show errors that differ from PyYAML's")
    args = parser.parse_args()
    rnd = random.Random(args.seed)
    sources = [p for p in list(SUITE.rglob("in.yaml")) + list((ROOT / "fuzz" / "corpus").iterdir()) if p.is_file()]
    seeds = []
    for path in sources:
        try:
            seeds.append(path.read_text(encoding="utf-8"))
        except UnicodeDecodeError:
            pass
    deadline = time.monotonic() + args.seconds
    tried = differ = both_raise = same_error = 0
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
        elif not ok_theirs and not ok_ours:
            both_raise += 1
            if error_parts(ours) == error_parts(theirs):
                same_error += 1
            elif args.errors:
                problem = f"errors differ: {error_parts(ours)} vs {error_parts(theirs)}"
        elif ok_theirs != ok_ours:
            problem = (f"PyYAML loads, ours raises {str(ours).splitlines()[0]}" if ok_theirs
                       else f"PyYAML raises {type(theirs).__name__}: {str(theirs).splitlines()[0]}, ours loads")
        if problem and problem.split(":")[0] + text[:20] not in seen:
            seen.add(problem.split(":")[0] + text[:20])
            differ += 1
            print(f"{text!r}\n    {problem}")
    print(f"{tried} inputs, {differ} disagreements shown; "
          f"{same_error} of {both_raise} errors give PyYAML's problem and marks")


if __name__ == "__main__":
    main()
