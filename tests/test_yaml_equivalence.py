"""The native YAML reader against PyYAML's own `yaml.safe_load`.

Every case is loaded by both; results must be equal with the same types
(NaN-aware, -0.0 kept apart from 0.0, time zones compared) and the same sharing
of mutable objects, and where PyYAML raises, the native reader raises too.
"""

from __future__ import annotations

import datetime
import math
import os
from pathlib import Path

import pytest

yaml = pytest.importorskip("yaml")

from core import spawnlet  # noqa: E402

native_load = spawnlet._yaml_safe_load

SUITE = Path(os.environ.get("YAML_TEST_SUITE", Path(__file__).resolve().parents[2] / "shared/data/yaml-test-suite"))


def assert_same(ours, theirs, path="doc"):
    """Equal values, exact types, and the same object graph for lists, dicts and sets."""
    ours_to_theirs: dict[int, int] = {}
    theirs_to_ours: dict[int, int] = {}
    keep_alive = []
    stack = [(ours, theirs, path)]
    while stack:
        a, b, where = stack.pop()
        assert type(a) is type(b), f"{where}: {type(a).__name__} {a!r} vs {type(b).__name__} {b!r}"
        if isinstance(a, (list, dict, set)):
            if id(a) in ours_to_theirs or id(b) in theirs_to_ours:
                assert ours_to_theirs.get(id(a)) == id(b) and theirs_to_ours.get(id(b)) == id(a), (
                    f"{where}: shared objects differ")
                continue
            ours_to_theirs[id(a)] = id(b)
            theirs_to_ours[id(b)] = id(a)
            keep_alive.append((a, b))
        if isinstance(a, float):
            if math.isnan(b):
                assert math.isnan(a), f"{where}: {a!r} vs nan"
            else:
                assert a == b and math.copysign(1, a) == math.copysign(1, b), f"{where}: {a!r} vs {b!r}"
        elif isinstance(a, (list, tuple)):
            assert len(a) == len(b), f"{where}: {len(a)} items vs {len(b)}"
            stack.extend((x, y, f"{where}[{i}]") for i, (x, y) in enumerate(zip(a, b)))
        elif isinstance(a, dict):
            assert len(a) == len(b), f"{where}: keys {list(a)!r} vs {list(b)!r}"
            for i, (x, y) in enumerate(zip(a, b)):  # same keys, same order, same key objects' types
                stack.append((x, y, f"{where}.<key {i}>"))
                stack.append((a[x], b[y], f"{where}[{x!r}]"))
        elif isinstance(a, set):
            assert {(type(x), x) for x in a} == {(type(y), y) for y in b}, f"{where}: {a!r} vs {b!r}"
        elif isinstance(a, datetime.datetime):
            assert a == b and a.utcoffset() == b.utcoffset() and (a.tzinfo is None) == (b.tzinfo is None), (
                f"{where}: {a!r} vs {b!r}")
        else:
            assert a == b, f"{where}: {a!r} vs {b!r}"


def outcome(load, text):
    try:
        return True, load(text)
    except Exception as error:  # noqa: BLE001 - the kind is what is compared
        return False, error


def assert_equivalent(text):
    ok_theirs, theirs = outcome(yaml.safe_load, text)
    ok_ours, ours = outcome(native_load, text)
    if ok_theirs:
        assert ok_ours, f"PyYAML loads {text!r} as {theirs!r}, ours raises {ours!r}"
        assert_same(ours, theirs)
    else:
        assert not ok_ours, f"PyYAML raises {theirs!r} for {text!r}, ours loads {ours!r}"
    return ok_theirs, ours


def case_params(groups):
    """pytest params of {group: [case]}, named by group and case."""
    for group, cases in groups.items():
        for case in cases:
            yield pytest.param(case, id=f"{group}:{case!r}")



# One group per rule; each string is a whole document.
CASES = {
    "null": ["~", "null", "Null", "NULL", "nUll", "", "a:", "- ~\n- null\n-", "!!null x", "!!null ''", "# only a comment\n"],
    "bool": ["yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
             "on", "On", "ON", "off", "Off", "OFF", "y", "n", "tRUE", "oN", "!!bool yes", "!!bool OFF",
             "'yes'", "yes:\n  no"],
    "int": ["0", "-0", "+0", "12", "-12", "+1_0", "1__2", "_1", "017", "-017", "09", "00", "0_", "0o17",
            "0x1F", "-0x1F", "0xff_ff", "0x", "0b101", "-0b1_01", "0b", "190:20:30", "-1:30", "1:5:9",
            "12:60", "0:30", "1:30:", "123456789012345678901234567890", "-9223372036854775808",
            "9223372036854775807", "9223372036854775808", "0x7fffffffffffffff1", "0777777777777777777777777",
            "!!int 0o17", "!!int ' 12'", "!!int 1_000", "!!int '0x_1f'", "!!int 1:00:00", "!!int +17",
            "!!int '٣'"],
    "float": ["1e10", "1.0e10", "1.0e+10", "1.0E-10", "6.8523015e+5", "-.5", "+.5", ".5", ".5e+3", "1.",
              "0.", "-0.0", "+0.0", "1_000.5", "1._5", "1.5e10", "1.0e+400", "1.0e-400", ".nan", ".NaN",
              ".NAN", "-.nan", ".inf", "-.INF", "+.Inf", ".iNf", "1:30.5", "-1:30.25", "190:20:30.15",
              "0.1", "3.141592653589793238462643383279", "12345678901234567890.5", "!!float 1",
              "!!float 1e10", "!!float inf", "!!float '1:30'", "!!float -.inf", "!!float 1_0"],
    "timestamp": ["2001-12-14", "2001-1-1", "2001-12-14 21:59:43", "2002-12-14 1:2:03",
                  "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "2001-12-14T21:59:43.1234567Z",
                  "2001-12-14 21:59:43 +00:00", "2001-12-14 21:59:43.", "2001-12-14\t21:59:43",
                  "2001-12-14 21:59:43 Z", "2001-12-14 21:59:43+5:30", "2001-12-14 21:59:43 ", "20011214",
                  "!!timestamp 2001-1-1", "!!timestamp '2001-12-14 1:02:03'", "!!timestamp \"2001-12-14\\n\"",
                  "date: 2001-12-14\nwhen: 2001-12-14\n  21:59:43"],
    "string": ["hello", "'12'", '"12"', '"\\x41\\u00e9\\t\\n"', "héllo wörld", "- a\n- 'b'\n- \"c\"",
               "a: |\n  line1\n  line2\n", "a: >-\n  folded\n  text\n", "multi\n  line\n\n  plain",
               "'it''s'", "0o17: x", "~x", "-", "--x", "a: b: c'", "!!str 12", "!!str", "! 12", '! "12"',
               '! "12\\n"', '! "yes\\n"', '! "~\\n"', "! [1]", "! {a: 1}", "<<x", "==", "1e+5: x"],
    "alias": ["a: &x [1]\nb: *x", "a: &s text\nb: *s", "&r [*r]", "&m {self: *m}", "- &a {x: 1}\n- [*a, *a]",
              "a: &n 5\nb: *n\nc: *n", "&top\n- &a [*top]\n- *a"],
    "merge": ["- &p {a: 1}\n- {<<: *p, b: 2}", "- &p {a: 1, c: 3}\n- &q {a: 2, d: 4}\n- {<<: [*p, *q]}",
              "- &p {a: 1}\n- {a: 9, <<: *p}", "- &p {a: 1}\n- {<<: *p, a: 9}", "x: {<<: {a: 1, b: 2}, b: 3}",
              "- &a {k: [1]}\n- &b {<<: *a}\n- {<<: *b}", "- &p {x: &v [1]}\n- {<<: *p, y: *v}",
              "{=: 5}", "- &p {=: 1}\n- {<<: *p}", "!!int {=: 5}", "!!str {=: x, y: z}", "a: {<<: {}}",
              "&n {<<: *n}", "- &p {a: 1}\n- !!set {<<: *p, b: 2}",
              # one merge per key text, the last; then the merge list from its end, each key node once
              "{<<: {a: nope}, <<: {b: yep}}", "{<<: 5, <<: {a: 1}}", "{<<: {a: 1}, !!merge x: {b: 2}, <<: {c: 3}}",
              "a: &a {k: 1}\nb: &b {k: 2}\nc: {<<: [*a, *b, *a]}", "- &a {k: 1}\n- {<<: [*a, {k: 2}, *a]}",
              "t: {<<: [5, {a: 1}, [1]]}", "t: {<<: [{<<: 5}, {<<: [1]}]}", "? !!merge [a]\n: {x: 1}",
              "- &a {k: 1, =: v}\n- &b {<<: *a, j: 2}\n- {<<: [*b, *a], =: w}"],
    "collections": ["x: !!binary aGVsbG8=", "x: !!binary |\n  aGVs\n  bG8=\n", "!!binary ''", "!!set {a, b, ? c}",
                    "!!set {}", "!!omap [{a: 1}, {b: 2}, {a: 3}]", "!!pairs [{a: 1}, {a: 2}]", "!!omap []",
                    "!!omap [{[1]: 2}]", "!!seq [1, 2]", "!!map {a: 1}", "!<tag:yaml.org,2002:int> 5",
                    "%TAG !e! tag:yaml.org,2002:\n---\n!e!int 5", "%TAG ! tag:yaml.org,2002:\n---\n!str 5"],
    "keys": ["a: 1\na: 2", "yes: 1\nno: 2\n1: a\n1.0: b", "1: a\ntrue: b", "? ~\n: x", "2001-12-14: d",
             ".nan: x", "{.nan: 1, .NaN: 2, -.nan: 3, !!float .nan: 4}", "{a: 1, b: 2, a: 3}", "!!binary aGk=: x", "? !!set {a}\n: x"],
    "stream": ["\ufeffa: 1", "--- 5\n...", "---\n", "--- |\n  text\n", "a: 1\r\nb: 2\r\n", "a: 1\rb: 2",
               "%YAML 1.1\n---\na: 1", "%YAML 1.3\n--- 1", "%FOO bar baz\n--- 1", "a: 1\n...\n# trailing\n"],
    "tabs": ["c: |\n  \tz\n", "- >\n \t\n x\n", "a: |-\n \tb\nc: d", "k: >#c\n  s", "k: |\t\n  s", "k: |-2\n   \tx",
             "k: &a !!str |\n  \tx\nj: *a", "- - |\n     \tdeep", "a: b\tc", "a:\t1", "# x\ty\na: 1", "a: 'x\ty'", 'a: "x\ty"', "a: |\n  x\ty", "a: 1 # c\tx",
             "[a,\tb]", "---\tx", "k:\n  v\n  \tw", "- !!str \t'a'", "k: |\n  x\n\t# c", "'a'#\tc", "[#\tc\n x]",
             "k: > \t\n  x", "k: |+ #\tc\n  x", "k: | #2\n \tx", "k: |- #9\n \t\n \tb\n"],
    "flow": ["[a?b]", "{a: b?c}", "- a?b", "[? a]", "{? a : b}", "[a, b]: c", "{a: [1, {b: 2}]}", "[?x, ?y: 1]",
             "{?x: 1}", "{a:,b}", "[a:,b]", "{a:[1]}", "{url: http://x.org/a:b}", "{a: !!str, b: 1}", "[!!str]",
             "[&a, *a]", "{a: !!str}", "[?]", "[? ]", "[?: x]", "[?,x]", "[? : v, ?]", "[?]]", "[{?}]", "[?:x]", "[? :x]"],
    "surrogate escapes": ['a: "\\ud83d\\ude00"', '"x\\U0000DFFF"', '"\\ud800": 1', '!!bool "\\ud800"', '!!int "\\udc00"',
                          '!!float "\\udc00"', '"\\ue000\\ud800"', '"\\U0000E7FF\\ud800"', '"\\ue800\\udbff"', "'\\ud800'",
                          '"\\ud83d" : "\ue000"'],
    "bom inside": ["a: 1\n\ufeffb: 2", "- x\n\ufeff- y", "key: \ufeffvalue", "\ufeff\ufeffa", "---\n\ufeff\n",
                   "a: 'x\ufeffy'"],
    "directives": ["%FOO\n", "%FOO\n...\n", "a\n...\n%FOO\n", "%FOO x\n--- 1", "%YAML 1.1#c\n--- 1",
                   "%YAML 1.1 #c\n--- 1", "%YAML 1.1\n%YAML 1.1\n--- 1", "%TAG !x! tag:yaml.org,2002:\n--- !x!int 3",
                   "%YAML 1.1234567890\n--- x",
                   "%YAML 1.00000000000000000001\n--- x",
                   "%YAML 1.99999999999 #c\n--- x"],
    # NEL, LS and PS end lines as "\n" does, also where the indentation of a
    # block scalar is found before a tab
    "line-break kinds": ["b: |\x85   x\x85   y", "b: |\u2028  x\u2028  y\u2028", "b: >\u2029  x\u2029\u2029  y",
                         "- |\r  x\r   y", "b: |\x85 \x85  \ty", "- >\u2028 \t\u2028 x", "k: |-\x85 \tb\x85c: d",
                         "k: |\r\n  \tz\r\n", "a: 'x\u2029\u2029  y'", 'a: "x\x85 \ty"'],
    # private-use text and noncharacters beside surrogate escapes and BOMs
    "private use and noncharacters": [
        'a: "\\ud800"\nb: "\ue000\ue800\uf000"', '"\\udfff \ue000 \uefff \uf7ff"',
        "- '\ue000'\n- \"\\ud800\\ue800\"\n- \uf000", '- "\\ue000\\ud800"\n- \ue000',
        # text of every block of 2048 code points but one
        '- "\\udbff"\n- ' + "".join(chr(block + 7) for block in range(0x800, 0xF800, 0x800) if block not in (0x4000, 0xD800)),
        "a: 1\n\ufeffb: 2\nc: \ufdd0\n", '~"1\n  \\\ufdd0t"\n\ufeff',  # U+FDD0 after a backslash
        "\ufdd0: \ufeffx", "- \ufeff\ufdd0\n- '\ufeff'", '"\\uFDD0\ufeff"',
        "".join(chr(c) for c in range(0xFDD0, 0xFDF0)) + "\n\ufeff: x"],
}


@pytest.mark.parametrize("text", list(case_params(CASES)))
def test_same_result_as_safe_load(text):
    assert_equivalent(text)


# Documents with many flow collections holding ':' and '?' in the places YAML
# 1.1 reads in its own way, next to text that only looks like them (block scalars, quoted and plain scalars
# over several lines, comments).
MANY_PLACES = {
    "2000 lines of [?]": "- [?]\n" * 2000,
    "mixed kinds": ("- [?]\n- {a:,b}\n- k: [?x, ?y: 1]\n- [?: x]\n- {?x: 1}\n- !!seq [?:x]\n"
                    "- {a:[1]}\n- --- not a start\n") * 300,
    "in mappings": "".join(f"k{i}: {{a: [?], b:[1]}}\nt{i}: &t{i} !!seq [?:x]\n? k{i}\n: [a:,b]\n" for i in range(300)),
    "lookalikes": ("- [?]\n- |\n  [a:,b]\n  - [?]\n- 'q\n  [?]'\n- \"q\n  - {a:,b}\"\n- # [?x]\n  {a:,b}\n"
                   "- plain\n  [?x]\n") * 200,
    "with surrogate escapes": ("- [?]\n- \"\\ud800\"\n- [\"\\udc00\", ?x]\n") * 30,
    "directives": "%FOO bar\n# c\n\n%BAR\n" * 100 + "%YAML 1.1\n%BAZ\n--- [?]\n",
    "a flow collection over lines": "- [?]\n" * 100 + "- [a,\n  ?x, {b:,c}]\n" + "- [?]\n" * 100,
}


@pytest.mark.parametrize("text", [pytest.param(t, id=name) for name, t in MANY_PLACES.items()])
def test_many_places_to_read_again(text):
    ok, _ = assert_equivalent(text)
    assert ok


def test_identical_objects_for_aliases_and_merges():
    doc = native_load("base: &b {tags: [x], n: &n 5}\nderived: {<<: *b, extra: *n}\nsame: *b\nrec: &r [*r]")
    assert doc["same"] is doc["base"]
    assert doc["derived"]["tags"] is doc["base"]["tags"]
    assert doc["rec"][0] is doc["rec"]
    assert doc["derived"] is not doc["base"]


def test_bytes_and_str_give_the_same_result():
    text = "name: héllo\nlist: [1, 2.5, yes, ~, 2001-12-14]\n"
    assert_same(native_load(text.encode()), native_load(text))
    assert_same(native_load(b"\xef\xbb\xbf" + text.encode()), yaml.safe_load(text))


# Bytes are decoded as PyYAML's reader decodes them: UTF-16 in either byte
# order after its BOM, UTF-8 otherwise.
@pytest.mark.parametrize("data", [
    "\ufeffa: [1, é]\n".encode("utf-16-le"),
    "\ufeffa: [1, é]\n".encode("utf-16-be"),
    "\ufeff- \U0001F600\n- \ue000: \"\\ud800\"".encode("utf-16-le"),
    "\ufeff\ufeffx".encode("utf-16-be"),
])
def test_bytes_are_decoded_as_pyyaml_decodes_them(data):
    ok, ours = assert_equivalent(data)
    assert ok


def test_large_document_round_trip():
    data = {f"key_{i}": {"id": i, "ratio": i / 7, "flag": i % 2 == 0, "tags": ["a", "b"], "when": datetime.date(2024, 1, 1 + i % 28)}
            for i in range(2000)}
    text = yaml.safe_dump(data)
    assert_same(native_load(text), yaml.safe_load(text))


def suite_cases():
    if not SUITE.is_dir():
        return []
    return sorted(path.parent.relative_to(SUITE).as_posix() for path in SUITE.rglob("in.yaml"))


@pytest.mark.skipif(not SUITE.is_dir(), reason="YAML test suite not present")
@pytest.mark.parametrize("case", suite_cases())
def test_yaml_test_suite(case):
    data = (SUITE / case / "in.yaml").read_bytes()
    text = data.decode("utf-8")
    ok, ours = assert_equivalent(text)
    if ok:
        assert_same(native_load(data), ours)


def random_scalars(count, seed=20241214):
    """Plain scalars built from the pieces the implicit patterns are made of."""
    import random

    rnd = random.Random(seed)
    pieces = ["0", "1", "5", "7", "9", "60", "00", "_", ":", ".", "-", "+", "e", "E", "e+", "e-", "x", "b",
              "0x", "0b", "0o", "f", "A", "inf", "Inf", "nan", "NaN", "T", "t", " ", "\t", "Z", "2001",
              "2001-12-14", "-12", "-1", "12:30:45", ".5", "yes", "No", "on", "OFF", "null", "~", "<<", "="]
    numeric = ["0", "1", "9", "59", "60", "_", ":", ".", "-", "+", "e+", "e-", "E-", "2001-12-14", "2001-1-1",
               " ", "T", "t", "Z", "+05:30", " -5", "21:59:43", ".123", ".", ":00"]
    def timestamp_like():
        pick = rnd.choice
        date = f"{pick(['2001', '1999', '2001', '0000', '201'])}-{pick(['12', '1', '01', '12', '13', '123'])}-{pick(['14', '3', '28', '31', '00'])}"
        if rnd.random() < 0.2:
            return date
        time_part = f"{pick(['T', 't', ' ', '  ', chr(9), 'x'])}{pick(['21', '1', '00', '21', '24', '123'])}:{pick(['59', '00', '59', '5', '60'])}:{pick(['43', '00', '43', '4', '99'])}"
        fraction = pick(["", ".", ".1", ".123456", ".1234567", ".12x"])
        zone = pick(["", "Z", " Z", "-05:00", "-5", " +5:30", "+99", "+05:3", " ", "z"])
        return date + time_part + fraction + zone

    for i in range(count):
        if i % 4 == 3:
            yield timestamp_like()
            continue
        choice = pieces if i % 2 else numeric
        yield "".join(rnd.choice(choice) for _ in range(rnd.randint(1, 7)))


def test_random_scalars_resolve_as_safe_load():
    failures = []
    for text in random_scalars(4000):
        for doc in (text, f"key: {text}", f"! '{text}'"):
            try:
                assert_equivalent(doc)
            except AssertionError as error:
                failures.append(f"{doc!r}: {error}")
    assert not failures, "\n".join(failures[:20])


def test_loads_in_parallel_threads():
    # Parsing runs without the GIL; threads loading at once get their own results.
    from concurrent.futures import ThreadPoolExecutor

    texts = [yaml.safe_dump({f"t{n}_{i}": [i, f"v{i}", {"n": n}] for i in range(300)}) for n in range(8)]
    expected = [yaml.safe_load(t) for t in texts]
    with ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(5):
            results = list(pool.map(native_load, texts))
            assert results == expected


def random_structure(rnd, depth, pool):
    """Nested data with shared lists, dicts and sets (dumped as anchors and aliases)."""

    def scalar():
        return rnd.choice([
            rnd.randint(-10**20, 10**20), rnd.random() * 10 ** rnd.randint(-300, 300), float("inf"), -0.0, None,
            True, False, rnd.choice(["yes", "No", "~", "0x1F", "017", "1:30", "2001-12-14", "", " lead", "a: b",
                                     "- x", "#c", "it's", "é\u2028x", "\t", "multi\nline"]),
            datetime.date(2001, rnd.randint(1, 12), rnd.randint(1, 28)),
            datetime.datetime(2001, 1, 2, 3, 4, 5, rnd.randint(0, 999999),
                              tzinfo=rnd.choice([None, datetime.timezone.utc,
                                                 datetime.timezone(datetime.timedelta(hours=-5, minutes=-30))])),
            bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 20))),
        ])

    r = rnd.random()
    if depth > 4 or r < 0.3:
        return scalar()
    if pool and r < 0.4:
        return rnd.choice(pool)
    if r < 0.65:
        value = [random_structure(rnd, depth + 1, pool) for _ in range(rnd.randint(0, 5))]
    elif r < 0.9:
        value = {}
        for _ in range(rnd.randint(0, 5)):
            value[scalar()] = random_structure(rnd, depth + 1, pool)
    else:
        value = {rnd.choice(["a", "b", 1, 2.5, None]) for _ in range(rnd.randint(0, 4))}
    pool.append(value)
    return value


def test_dumped_structures_load_like_safe_load():
    import random

    rnd = random.Random(5)
    for _ in range(150):
        data = random_structure(rnd, 0, [])
        for flow in (None, True, False):
            text = yaml.dump(data, Dumper=yaml.SafeDumper, default_flow_style=flow, allow_unicode=rnd.random() < 0.5,
                             width=rnd.choice([20, 80, 1000]))
            assert_same(native_load(text), yaml.safe_load(text))


def differential_run(cases, seed):
    """The differential fuzzer (fuzz/differential.py) in a child process, so
    that a crash or a hang fails the test; returns its output."""
    import subprocess
    import sys

    from support import HOST_TREE, REPO_ROOT

    proc = subprocess.run([sys.executable, str(REPO_ROOT / "fuzz" / "differential.py"), "--cases", str(cases),
                           "--seed", str(seed)], env={**os.environ, "HOST_TREE": str(HOST_TREE)},
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode in (0, 1), proc.stdout[-3000:] + proc.stderr[-3000:]
    return proc.stdout


@pytest.fixture(scope="module")
def brief_differential_run():
    return differential_run(cases=2100 if os.environ.get("SANITIZED") else 7000, seed=11)


def run_figures(output):
    """(value disagreements, share of shared errors word for word in %) of a run's summary line."""
    summary = output.rsplit("value disagreements: ", 1)[1]
    return int(summary.split(";")[0]), float(summary.split("(")[1].split("%")[0])


def test_a_brief_differential_run_finds_no_value_disagreement(brief_differential_run, capsys):
    with capsys.disabled():
        print("\ngenerator" + brief_differential_run.rsplit("\ngenerator", 1)[-1].rstrip())
    disagreements, _ = run_figures(brief_differential_run)
    assert disagreements == 0, brief_differential_run[-6000:]


def test_a_brief_differential_run_gives_pyyaml_errors_word_for_word(brief_differential_run):
    _, share = run_figures(brief_differential_run)
    assert share >= 99.5, brief_differential_run[-6000:]


def error_parts(error):
    """What of an error is compared: its class, the problem, and where it and
    its context are."""
    def where(mark):
        return None if mark is None else (mark.index, mark.line, mark.column)
    return (type(error).__qualname__, getattr(error, "problem", None), where(getattr(error, "problem_mark", None)),
            where(getattr(error, "context_mark", None)))


@pytest.mark.skipif(not SUITE.is_dir(), reason="YAML test suite not present")
def test_suite_errors_read_like_pyyaml(capsys):
    # Of the suite's documents both refuse, the share whose problem, problem
    # mark and context mark are PyYAML's; printed with the run's output.
    both, differing = 0, []
    for case in suite_cases():
        text = (SUITE / case / "in.yaml").read_bytes().decode("utf-8")
        ok_theirs, theirs = outcome(yaml.safe_load, text)
        ok_ours, ours = outcome(native_load, text)
        if ok_theirs or ok_ours:
            continue
        both += 1
        if error_parts(ours) != error_parts(theirs):
            differing.append(f"{case}: {error_parts(ours)} vs {error_parts(theirs)}")
    share = (both - len(differing)) / both
    with capsys.disabled():
        print(f"\nYAML test suite: {both - len(differing)} of {both} errors ({share:.1%}) give PyYAML's problem "
              f"and marks")
    assert share >= 0.95, "\n".join(differing)
