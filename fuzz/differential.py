"""Differential fuzzing of the native YAML reader against yaml.safe_load.

Each case is a document made by one of the generators below: edits of the
YAML test suite's documents (and the seeds in fuzz/corpus), or documents
built from the grammar where readers tend to part ways (line-break kinds in
block scalars, private-use text beside escapes, directives, tags, errors
close to one another). Both readers load each case; the outcomes are

- same value: both load, equal values, types and sharing;
- value disagreement: both load and differ, or one loads and the other raises;
- same error: both raise, with the same message word for word, the same
  parts (context, problem, marks) and a matching kind;
- other error: both raise, in other words or at other marks.

Run from the repository root (the reader is whatever `--load` names):

    .venv/bin/python fuzz/differential.py [--cases 100000 | --seconds 120] [--seed 1]
        [--generators tags,directives] [--jobs 2] [--errors] [--load core.spawnlet:_yaml_safe_load]

It prints each disagreement found (one per kind of difference), then a table
of counts per generator, and exits with status 1 when a value disagreement was
found or fewer errors than --min-error-share were word for word. The modules
are imported from $HOST_TREE when set (the sanitizer build), else from the
checkout. The YAML test suite is looked for where the tests look for it
($YAML_TEST_SUITE, else shared/data/yaml-test-suite beside the checkout).
"""

from __future__ import annotations

import argparse
import importlib
import os
import random
import sys
import time
from collections import Counter
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [os.environ.get("HOST_TREE") or str(ROOT), str(ROOT / "tests" / "host"), str(ROOT / "tests")]

import yaml  # noqa: E402

from test_yaml_equivalence import SUITE, assert_same, error_parts  # noqa: E402

# --- generators: each takes a random.Random and returns one document -------

PIECES = ["\n", " ", "  ", "- ", ": ", "? ", "[", "]", "{", "}", ",", "&a ", "*a", "!!str ", "!!int ", "! ",
          "!foo ", "<<: ", "=", "'", '"', "|", ">", "-", "#", "\t", "---\n", "...\n", "%TAG ! !x\n", "~", "0x1",
          "1:30", ".5", "2001-12-14", "yes", "null", "\\", "\ufeff", "é", "&b {x: 1}", "<<: *b", "<<: [*a, *b]",
          "!!set ", "!!omap ", "!!pairs ", "!!binary ", "!!timestamp ", "!!float ", "!!bool ", "!!null ", "!!map ",
          "!!seq ", "{=: 1}", "&a [", "*b", "\\ud800", "[?]", "{a:,b}", "?x", "2001-12-14 21:59:43 +5", "0b1_0", "-0o7",
          ".NaN", "1e+3", "\x85", "\u2028", "\r\n", "\ue000", "\ufdd0", "%FOO x\n", "!a%41 "]


def load_seeds() -> list[str]:
    sources = list(SUITE.rglob("in.yaml")) + list((ROOT / "fuzz" / "corpus").iterdir())
    seeds = []
    for path in sorted(p for p in sources if p.is_file()):
        try:
            seeds.append(path.read_text(encoding="utf-8"))
        except UnicodeDecodeError:
            pass
    return seeds or ["a: [1, {b: c}]\n- x\n"]


SEEDS: list[str] = []


def mutation(rnd: random.Random) -> str:
    """A document of the suite with a few YAML-shaped edits."""
    if not SEEDS:
        SEEDS.extend(load_seeds())
    text = rnd.choice(SEEDS)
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
        # A line many times over: the same awkward place many times in one text.
        lines = text.splitlines(keepends=True)
        if lines:
            i = rnd.randrange(len(lines))
            lines[i] = (lines[i] if lines[i].endswith("\n") else lines[i] + "\n") * rnd.randint(2, 100)
            text = "".join(lines)
    return text


BREAKS = ["\n", "\r", "\r\n", "\x85", "\u2028", "\u2029"]


def line_breaks(rnd: random.Random) -> str:
    """Block scalars (and plain and quoted scalars over lines) whose lines end
    in any of the line-break kinds, with indentation, tabs and comments."""
    pick = rnd.choice
    one_kind = pick(BREAKS) if rnd.random() < 0.5 else None

    def br():
        return one_kind or pick(BREAKS)

    def line():
        return (" " * pick([0, 0, 1, 2, 3, 4, 6]) + pick(["", "", "\t", " \t", "\t "])
                + pick(["x", "y z", "", "#c", "- a", "'q'", "[a]", "k: v", "\tx", "x\ty", "...", "---"]))

    lead = pick(["", "b: ", "- ", "? ", "- b: ", "--- ", "&a ", "!!str ", "k: &a !!str ", "- - ", "a:\n  b: "])
    body = br().join(line() for _ in range(rnd.randint(1, 5)))
    kind = rnd.random()
    if kind < 0.7:
        header = pick(["|", ">", "|-", ">+", "|+", ">-", "|1", "|2", ">1-", "|-2", "|#c", "| #c", "|\t", "> \t"])
        text = lead + header + br() + body
    elif kind < 0.85:
        text = lead + pick(["x", "'x", '"x']) + br() + body + pick(["", "'", '"'])
    else:
        text = br().join([lead + "x", *(line() for _ in range(rnd.randint(1, 3)))])
    if rnd.random() < 0.3:
        text += br() + pick(["c: d", "- e", "k", "\t", "#c", "..."])
    return text


# Private-use code points at the edges of the blocks a reader might borrow as
# stand-ins, noncharacters, BOMs, and escapes of all of them and of surrogates.
ODD_TEXT = ["\ue000", "\ue7ff", "\ue800", "\uefff", "\uf000", "\uf7ff", "\uf8ff", "\U000f0000", "\U0010fffd",
            "\ufdd0", "\ufdef", "\ufeff", "\ufffd", "x", " ", "é", "\u2028", "\\"]
ESCAPES = ["\\ud800", "\\udbff", "\\udc00", "\\udfff", "\\uD83D\\uDE00", "\\U0000D800", "\\U0000dfff", "\\ue000",
           "\\ue800", "\\uf000", "\\ufdd0", "\\ufeff", "\\uFEFF", "\\x41", "\\u00e9", "\\n", "\\\\", "\\\"", "\\ud8"]


def odd_text(rnd: random.Random) -> str:
    """Private-use and noncharacter text beside surrogate escapes and BOMs,
    in every kind of scalar and at the start of lines."""
    pick = rnd.choice

    def text(escapes: bool):
        parts = ODD_TEXT + (ESCAPES if escapes else [])
        return "".join(pick(parts) for _ in range(rnd.randint(0, 5)))

    def scalar():
        style = rnd.random()
        if style < 0.45:
            return '"' + text(True) + '"'
        if style < 0.6:
            return "'" + text(True).replace("'", "''") + "'"
        if style < 0.8:
            return "x" + text(False).strip()
        return pick(["|", ">"]) + "\n  " + text(True)

    lines = []
    for _ in range(rnd.randint(1, 4)):
        bom = "\ufeff" if rnd.random() < 0.25 else ""
        shape = rnd.random()
        if shape < 0.4:
            lines.append(f"{bom}{pick(['a', 'b', 'k' + text(False).strip()])}: {scalar()}")
        elif shape < 0.6:
            lines.append(f"{bom}- {scalar()}")
        elif shape < 0.8:
            lines.append(f"{bom}[{scalar()}, {scalar()}]")
        else:
            lines.append(f"{bom}{scalar()}: {scalar()}")
    return pick(["", "\ufeff"]) + "\n".join(lines) + pick(["", "\n"])


def directives(rnd: random.Random) -> str:
    """%YAML, %TAG and unknown directives, well and badly formed, before a
    document and inside one."""
    pick = rnd.choice
    sep = lambda: pick([" ", " ", "  ", "\t", " \t"])  # noqa: E731
    end = lambda: pick(["", "", " ", " #c", "#c", "\t", " x", "\t#c", " \t"])  # noqa: E731
    version = lambda: pick(["1.1", "1.2", "1.0", "1.1234567890", "1.00000000000000000001", "1.99999999999",  # noqa: E731
                            "12345678901.1", "2.0", "1.", "1", "01.1", "1.1.1", "1x", "x", "", "1.a", "0.9"])
    handle = lambda: pick(["!", "!!", "!a!", "!a-b!", "!@!", "!a", "a", "!!x!", "!é!", "!!"])  # noqa: E731
    prefix = lambda: pick(["tag:yaml.org,2002:", "!", "!x-", "tag:x%41,", "x%zz", "x%4", "x{", "", "!!", "é"])  # noqa: E731

    def directive():
        kind = rnd.random()
        if kind < 0.35:
            return "%YAML" + sep() + version() + end()
        if kind < 0.7:
            return "%TAG" + sep() + handle() + sep() + prefix() + end()
        return "%" + pick(["FOO", "FOO-BAR", "F!O", "", "YAM", "TAGS", "é"]) + pick(["", sep() + "bar", sep() + "a b"]) + end()

    text = "\n".join(directive() for _ in range(rnd.randint(1, 3)))
    body = pick(["--- x", "---\n!a!b c", "--- !!str x", "---", "x", "--- [a]\n...", "a: 1", "--- |\n  t",
                 "--- !x!int 3", "--- !a!b\t1"])
    text += pick(["\n", "\n\n", "\n# c\n", "\r\n"]) + body
    if rnd.random() < 0.4:
        # a directive inside the document, or after its end
        text += pick(["\n", "\n...\n", "\n---\n"]) + directive() + pick(["", "\n", "\nb", "\n--- y", "\n- z"])
    return text


def tags(rnd: random.Random) -> str:
    """Tag handles, suffixes with escapes and flow indicators, verbatim tags,
    and what follows a tag, in block and flow context."""
    pick = rnd.choice
    handle = pick(["!", "!!", "!a!", "!@!", "!a-b!", "!é!", "!<", ""])
    suffix = "".join(pick(["str", "a", "%41", "%2C", "%FO", "%FOO", "%zz", "%", "%4", "%FF", "%C3%A9", "%C3", ",", "[",
                           "]", "{", "}", "!", "[str]", ":", "#", "é", "-", "<", ">", "x"]) for _ in range(rnd.randint(0, 3)))
    tag = handle + suffix + (">" if handle == "!<" and rnd.random() < 0.7 else "")
    after = pick([" x", " x", "\tx", ",", ", x", "]", "}", "", "\n", " [a]", " {a: b}", " |\n  t", " 'q'", " &a x",
                  "\t'a'", " ,", "x", " #c"])
    context = pick(["{}", "- {}", "[{}]", "{{{}: v}}", "a: {}", "? {}", "[a, {}]", "{{a: {}}}", "--- {}", "{}: v",
                    "- [{}, b]"])
    text = context.format(tag + after)
    if rnd.random() < 0.2:
        text = f"%TAG {pick(['!a!', '!', '!!'])} {pick(['tag:x,1:', '!y-', 'x%41'])}\n---\n" + text
    return text


# Tokens that make errors near one another, so that the one PyYAML's scanner
# meets first (with its lookahead) is the one reported.
TOKENS = ["a", "b c", "*a", "&x", "&x ", "!!str", "!t ", "[", "]", "{", "}", ",", ", ,", "?", ":", "- ", "? ", ": ",
          "|", ">", ">\t", "|#", "'q'", '"q"', "#c", "\t", "\t", " ", "\n", "\n  ", "\n? ", "---", "...", "@", "`",
          "%", "*", "&", "!", "'", '"', "\\", "- *a\t", "{a: b", "[a, , b", "x\ty", "!<x>", "=", "<<: "]


def lookahead(rnd: random.Random) -> str:
    """Short runs of tokens, separators and tabs: several errors in a few
    characters, and anchors or tags just before them."""
    out = []
    for _ in range(rnd.randint(2, 9)):
        out.append(rnd.choice(TOKENS))
        if rnd.random() < 0.5:
            out.append(rnd.choice([" ", " ", "\t", "\n", ", ", ": "]))
    return "".join(out)


def encodings(rnd: random.Random) -> bytes:
    """A document as bytes: UTF-16 with a BOM (either order), UTF-8 with or
    without one, and bytes that decode in neither."""
    text = rnd.choice([lookahead, odd_text, line_breaks])(rnd) if rnd.random() < 0.5 else mutation(rnd)
    kind = rnd.random()
    if kind < 0.3:
        data = "\ufeff".encode("utf-16-le") + text.encode("utf-16-le", "surrogatepass")
    elif kind < 0.6:
        data = "\ufeff".encode("utf-16-be") + text.encode("utf-16-be", "surrogatepass")
    elif kind < 0.8:
        data = "\ufeff".encode() + text.encode("utf-8", "surrogatepass")
    else:
        data = text.encode("utf-8", "surrogatepass")
    if rnd.random() < 0.15 and data:
        # a damaged byte or a truncated end
        at = rnd.randrange(len(data))
        data = data[:at] + bytes([rnd.choice([0x00, 0xD8, 0xDC, 0xFF, 0x80, 0xC3])]) + data[at + 1:]
    elif rnd.random() < 0.05:
        data = data[:-1]
    return data


GENERATORS = {g.__name__: g for g in (mutation, line_breaks, odd_text, directives, tags, lookahead, encodings)}

# --- comparison -------------------------------------------------------------


def outcome(load, text):
    try:
        return True, load(text)
    except RecursionError:
        return None, None
    except Exception as error:  # noqa: BLE001 - the kind is what is compared
        return False, error


def same_error(ours, theirs) -> bool:
    """Word for word: the same class, the same message, the same parts and
    marks (Python's own errors where PyYAML lets them through)."""
    if str(ours) != str(theirs) or type(ours) is not type(theirs):
        return False
    if isinstance(theirs, yaml.YAMLError):
        if isinstance(theirs, yaml.MarkedYAMLError):
            return (getattr(ours, "context", None), getattr(ours, "note", None)) == (theirs.context, theirs.note) and (
                error_parts(ours) == error_parts(theirs))
        return True
    return type(ours) is type(theirs)


def first_line(error) -> str:
    return f"{type(error).__name__}: {str(error).splitlines()[0] if str(error) else ''}"


def compare(load, text):
    """(outcome, signature, detail) for one case; outcome is one of
    'value', 'disagree', 'error', 'other error', 'skip'."""
    ok_theirs, theirs = outcome(yaml.safe_load, text)
    if ok_theirs is None:
        return "skip", None, None
    ok_ours, ours = outcome(load, text)
    if ok_ours is None:
        return "disagree", "ours: RecursionError", "RecursionError"
    if ok_theirs and ok_ours:
        try:
            assert_same(ours, theirs)
        except AssertionError as error:
            return "disagree", "both load, differ", str(error)
        return "value", None, None
    if ok_theirs:
        return "disagree", f"PyYAML loads, ours raises {getattr(ours, 'problem', None) or first_line(ours)}", (
            f"ours: {first_line(ours)}; PyYAML: {theirs!r}"[:300])
    if ok_ours:
        return "disagree", f"PyYAML raises {getattr(theirs, 'problem', None) or first_line(theirs)}, ours loads", (
            f"PyYAML: {first_line(theirs)}; ours: {ours!r}"[:300])
    if same_error(ours, theirs):
        return "error", None, None
    mine, reference = getattr(ours, "problem", None), getattr(theirs, "problem", None)
    signature = f"errors differ: {mine or first_line(ours)} / {reference or first_line(theirs)}"
    return "other error", signature, f"ours {error_parts(ours)}\n      PyYAML {error_parts(theirs)}"


def loader(spec: str):
    module, _, name = spec.partition(":")
    return getattr(importlib.import_module(module), name)


def run(generators: list[str], seed: int, cases: int | None, seconds: float | None, load_spec: str,
        limit_examples: int = 3):
    """Runs one worker's share; returns counts per generator and examples
    per signature (how many, then the first few inputs that showed it)."""
    load = loader(load_spec)
    rnd = random.Random(seed)
    counts: dict[str, Counter] = {name: Counter() for name in generators}
    examples: dict[str, list] = {}
    deadline = time.monotonic() + seconds if seconds else None
    done = 0
    while (cases is None or done < cases) and (deadline is None or time.monotonic() < deadline):
        name = generators[done % len(generators)]
        text = GENERATORS[name](rnd)
        done += 1
        kind, signature, detail = compare(load, text)
        counts[name][kind] += 1
        if signature:
            seen = examples.setdefault(f"{name}: {signature}", [0])
            seen[0] += 1
            if len(seen) <= limit_examples:
                seen.append((text, detail))
    return counts, examples


def report(counts: dict[str, Counter], examples: dict[str, list], show_errors: bool, min_error_share: float) -> bool:
    for signature, (count, *seen) in sorted(examples.items()):
        if signature.split(": ", 1)[1].startswith("errors differ") and not show_errors:
            continue
        print(f"{signature} ({count})")
        for text, detail in seen:
            print(f"    {text!r}\n      {detail}")
    total = Counter()
    print(f"\n{'generator':<12} {'cases':>9} {'values':>8} {'disagree':>8} {'errors':>8} {'same':>8} {'share':>7}")
    for name, c in counts.items():
        total += c
        both = c["error"] + c["other error"]
        share = c["error"] / both if both else 1.0
        print(f"{name:<12} {sum(c.values()):>9} {c['value']:>8} {c['disagree']:>8} {both:>8} {c['error']:>8} "
              f"{share:>7.2%}")
    both = total["error"] + total["other error"]
    share = total["error"] / both if both else 1.0
    print(f"{'all':<12} {sum(total.values()):>9} {total['value']:>8} {total['disagree']:>8} {both:>8} "
          f"{total['error']:>8} {share:>7.2%}")
    print(f"value disagreements: {total['disagree']}; errors word for word: {total['error']} of {both} ({share:.2%})")
    return total["disagree"] == 0 and share >= min_error_share


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    budget = parser.add_mutually_exclusive_group()
    budget.add_argument("--cases", type=int, help="cases in all (default: run for --seconds)")
    budget.add_argument("--seconds", type=float, default=None, help="time to run (default 120 without --cases)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--generators", default=",".join(GENERATORS), help="comma-separated, of: " + ", ".join(GENERATORS))
    parser.add_argument("--jobs", type=int, default=1, help="worker processes, each with seed + its number")
    parser.add_argument("--load", default="core.spawnlet:_yaml_safe_load", help="the reader under test, module:function")
    parser.add_argument("--errors", action="store_true", help="show errors that differ from PyYAML's too")
    parser.add_argument("--min-error-share", type=float, default=0.995)
    args = parser.parse_args()
    generators = args.generators.split(",")
    unknown = set(generators) - set(GENERATORS)
    if unknown:
        parser.error(f"unknown generators: {', '.join(sorted(unknown))}")
    seconds = args.seconds if args.seconds is not None else (None if args.cases else 120)
    shares = [None] * args.jobs
    if args.cases:
        shares = [args.cases // args.jobs + (i < args.cases % args.jobs) for i in range(args.jobs)]
    started = time.monotonic()
    if args.jobs == 1:
        results = [run(generators, args.seed, shares[0], seconds, args.load)]
    else:
        with ProcessPoolExecutor(args.jobs) as pool:
            results = list(pool.map(run, [generators] * args.jobs, [args.seed + i for i in range(args.jobs)], shares,
                                    [seconds] * args.jobs, [args.load] * args.jobs))
    counts: dict[str, Counter] = {name: Counter() for name in generators}
    examples: dict[str, list] = {}
    for worker_counts, worker_examples in results:
        for name, c in worker_counts.items():
            counts[name] += c
        for signature, (count, *seen) in worker_examples.items():
            merged = examples.setdefault(signature, [0])
            merged[0] += count
            merged.extend(seen[: 4 - len(merged)])
    ok = report(counts, examples, args.errors, args.min_error_share)
    print(f"{time.monotonic() - started:.0f} s, seed {args.seed}, {args.jobs} job(s), reader {args.load}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
