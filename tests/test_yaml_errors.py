"""Errors of the native YAML reader: kinds, texts, marks, limits, and no leaks."""

from __future__ import annotations

import json
import os
import re
import textwrap
from pathlib import Path

import pytest

from core import spawnlet
from support import SANITIZED, python_env, retained_bytes, run_python

yaml = pytest.importorskip("yaml")

native_load = spawnlet._yaml_safe_load

MARK_FIELDS = ("name", "index", "line", "column", "buffer", "pointer")


def raised(load, text):
    with pytest.raises(Exception) as info:
        load(text)
    return info.value


def mark_fields(mark):
    return None if mark is None else tuple(getattr(mark, field) for field in MARK_FIELDS)


def assert_same_marked_error(ours, theirs):
    """The class, the text and every part as code written for PyYAML reads
    them (e.problem_mark.line, e.args)."""
    assert isinstance(theirs, yaml.MarkedYAMLError)
    assert type(ours) is type(theirs)
    assert str(ours) == str(theirs)
    assert (ours.context, ours.problem, ours.note) == (theirs.context, theirs.problem, theirs.note)
    assert [mark_fields(ours.context_mark), mark_fields(ours.problem_mark)] == [
        mark_fields(theirs.context_mark), mark_fields(theirs.problem_mark)]
    assert all(isinstance(mark, (yaml.Mark, type(None))) for mark in (ours.context_mark, ours.problem_mark))
    assert [mark_fields(a) if isinstance(a, yaml.Mark) else a for a in ours.args] == [
        mark_fields(a) if isinstance(a, yaml.Mark) else a for a in theirs.args]


# Scanner, parser, composer and constructor errors: the same text as
# PyYAML's, marks and source snippets included.
MARKED_ERRORS = [
    # the scanner's and parser's messages
    "%FOO\tbar\n--- 1\n", "%YAML 2.0\n--- 1\n", "[1]\n]", "%YAML 1.1\n%YAML 1.1\n--- 1", "%TAG !a! x\n%TAG !a! y\n--- 1",
    "!x!a b", "- !a\n- ]", "[a, :]", "- a\n- b\n? c", "a: 1\n- b", "- &a\n- *a b", "[1", "{a: 1", "a: [1", "a: @",
    "a:\n  b\n\tc", "k: |\n\tx\n", "? a\nb\n: c", "a: - b", "a: ? b", "a: b: c", "%!x\n--- 1", "%FO!O\n--- 1",
    "%YAML 1.1 x\n--- 1", "%YAML x\n--- 1", "%YAML 1x\n--- 1", "%YAML 1.1x\n--- 1", "%YAML\t1.1\n--- 1",
    "%TAG !a!x\n--- 1", "%TAG !a! x{\n--- 1", "%TAG x y\n--- 1", "%TAG !a! \n--- 1", "%TAG !a! a%zz\n--- 1",
    "!a%zz b", "&@ a", "*@", "!<x y", "!a{ b", "&\U0001F601 a", "|0\n x", "| x\n", "|1x\n", "|#\n x", "'a\n--- b'",
    "'a", '"\\."', '"\\xZZ"', '"\\u12"', '"\\U0000123"', "\ufeff[1", "a: 'x\n\u2028--- y'",
    # where PyYAML stops first: a tab before a later error, a '?' on the next line
    "[\n\t1]\n]", "[\n\t1, *x]", "{a: b\n? c}", "[a: b\n? c]", "[a?b]",
    # marks after ':' and '?' in flow collections, '\t' in block scalars
    "[? , !foo a]", "{a:,b: !foo c}", "[?x, *y]", "a: |\n \tb\nc: *d",
    # tags hold ',', '[' and ']' for PyYAML; a tab ends none
    "- !!str, xx", "!foo[1] x", "[!x,y]", "{a: !!str, b: 1}", "x:\n!!i\tnt - x", "- !!str \t'a'", '""!{ a\n',
    "---\n!invalid{!!fl!foo oat }tag scalar\n", "[!a{b]", "[!<x>,y]", "{a: !<tag:x>}",
    # where PyYAML's scanner stops: a key's line, a directive's line
    ">\ntimestamp   foo \n {\n  \t bar\n", ">\nfo\tlded\n text~\n", "%YAML \t 1.1\n", "%YAML 1.1\n\t\n--- 1",
    "!foo bar\n%T x\n---\n!foo baz\n",
    # a directive's line break goes with it: no key on the next line
    "%FOO\na: b", "%FOO\n- a", "%TAG ! !x\n? a", "%FOO\n\n[a]",

    "a: *b",
    "a: &x 1\nb: &x 2",
    "--- 1\n--- 2",
    "a: 1\n---\nb: 2\n",
    "x: !foo bar",
    "x: !!python/object/apply:os.system ['true']",
    "=",
    "a: <<",
    "<<: 5",
    "<<: [1]",
    "- &s [1]\n- {<<: *s}",
    "{[1]: 2}",
    "? {a: 1}\n: 2",
    "!!str {a: 1}",
    "!!str [1]",
    "!!seq {}",
    "!!map []",
    "!!set [a]",
    "!!omap {}",
    "!!omap [1]",
    "!!omap [{a: 1, b: 2}]",
    "!!pairs {}",
    "!!pairs [[1]]",
    "!!binary ZZZ",
    "!!binary é",
    "!!omap [{<<: {a: 1}}]",
    "top:\n  nested:\n    - ok\n    - " + "x" * 120 + ": *missing",
    "short: " + "y" * 200 + "\nbad: *nowhere",
    "\ufeffa: *x",
    "outer: {inner: !!int x}\nlater: !bad 1",  # the shallower error is raised first
    "n: " + "1:" * 1000 + "1",  # too many places for a base-60 int
    "n: !!int '-" + "5:" * 1200 + "7'",
    # after many flow collections with ':' and '?': marks still exact
    "- [?]\n" * 100 + "- *missing\n" + "- [?]\n" * 100,
    "- {a:,b}\n" * 80 + "- [?]\n- {a: 1, b: *nope}",
    "- [?]\n" * 100 + "- [a, b\n- c: d: e\n" + "- [?]\n" * 100,
    "- [?]\n" * 70 + "x: \"a\n- [?:,]\"\n",
    # NEL, LS and PS end the lines whose spaces give a block scalar's indentation
    "b: |\x85   x\x85  \ty", "|\u2028  \u2028 \t", "- |\u2029 \u2029\u2029  x\u2029 \ty",
    "b: |\r   x\r  \ty",
    # tag URI escapes, handles and the characters PyYAML reads into a tag
    "!a%FOO x", "!a%F x", "!a%FF x", "!a%C3%A9 x", "!a%E2%82 x", "!<%E2%82%28> x", "!a%C3%A9%ED%A0%80 x", "!a%F0%90%28 x", "[!!str,x]",
    "{\n  foo : !!str,\n}\n", "- !@!map", "? !]!str, x", "- !![str] x", "[!![str], x]", "%TAG !! tag:x,1:\n---\n- [!!,str, b]",
    # the context mark of a block scalar or flow collection is after its anchor and tag
    "&x >\t", "- &a !!str |+2 #c\n x", "k: |-0\n x", "k: >3x\n x", "k: | \t#c\n x",
    "a: &x [b\n? c", "- !!seq &x [a, {b: c?d}]", "[&y {b: c?d}]",
    # tabs in directives
    "%TAG\t! !x\n--- x", "%TAG !\t!x\n--- x", "%TAG ! !x\t\n--- x", "%TAG ! !x #c\n%YAML 1.1\t#\n--- x",
    "%FOO\n%TAG !a! x%zz\n%YAML 1.1 x\n--- x",
    "%YAML 1.1\t\n--- x",
    # directives after a document's start and long versions
    "%YAM bar #c\n# c\n---\n%TAGS\nb", "%FOO x\n---\n%TAGS  a b x\n- z", "- a\n%FOO\n%BAR x\n---\n- b",
    "a: 1\n%FOO x\n---\nb: *x", "---\n%FOO\n? b",
    "%YAML 12345678901.1\n--- x", "%YAML 1.1234567890\n%YAM \tbar\na: 1", "%YAML 00000000001.1#\n--- x",
    "%YAML 1.1234567890\t\n--- x", "%YAML 1.12345678901 x\n--- x", "%YAML 1.\n--- x", "%YAML 12345678901x\n--- x",
    "%YAML 1.1\n%YAM bar\na: 1",
    "a: 1\n%FOO x\n",
    # the first error PyYAML's scanner meets, looking a token ahead
    "[a, , b\tc]", "[a, , *b\tc]", "- *a\t", "[-\t'a']", "[\na, , b\tc]", "k: [a, , b\tc]", "k:\n  [a, , b\tc]",
    "&x [a, , b\tc]", "{a: [*x, b\tc]}", "[\n*x, b\tc]", "- *x b\tc", "[a, , b\n,\t]", "- &a x\n- &a y\t",
    # a key PyYAML holds open across lines is stale at a tab on a later line
    "- b: x\u2028y z\u2028   \t\tx\u2028   x\ty", "k: &a !!str x\x85x\x85   \t\tx\x85\tk: v",
    "- - |-\r\n  y z\u2029 \t y z\u2029   \t [a]\u2029 ---", "- a\nb c\n  d: e\n \tf", "a: b\nc\n\t",
    # ... and one that needs be no key ends at the tab, PyYAML's tab error there
    "k: &a !!str | #c\x85x\ty\x85   \t", "a:\n  b: x\r\n   \t...\r\n\t- a", "b: >\x85x\ty\r\n      \t ---",
    "!<x>\tz",
    "{a: !\tx}",
    "- >\tx",
    "a: *b\t",
]


@pytest.mark.parametrize("text", MARKED_ERRORS)
def test_marked_error_matches_pyyaml(text):
    assert_same_marked_error(raised(native_load, text), raised(yaml.safe_load, text))


@pytest.mark.parametrize("data", [b"a: *b", b"\xef\xbb\xbfa: [1", "\ufeffa: b: c".encode("utf-16-le"),
                                  b"\xfe\xff" + "x: [1, é".encode("utf-16-be")])
def test_marked_errors_of_bytes_point_into_the_decoded_text(data):
    # PyYAML's marks hold the decoded text, BOM included, and the position in it.
    assert_same_marked_error(raised(native_load, data), raised(yaml.safe_load, data))


# Conversions PyYAML leaves to Python itself raise Python's own errors.
RAW_ERRORS = [
    "!!int 0b_",
    "!!int 0x_",
    "!!int '-'",
    "!!int ''",
    "!!int 1.5",
    "!!int 1::2",
    "!!float abc",
    "!!float ''",
    "!!float 1:x",
    "!!bool maybe",
    "! \"yes\\n\"",
    "!!timestamp bad",
    "!!timestamp {=: 2001-01-01}",
    "2001-13-01",
    "2001-02-30",
    "0000-01-01",
    "2001-12-14 25:00:00",
    "2001-12-14 21:59:43 +99",
    "-0b_",
    "outer: {inner: !bad 1}\nlater: !!int x",  # the shallower error is raised first
    # escapes chr() refuses, in its two ways; a version int() will not convert
    '"\\U00110000"', '"\\U80000000"', "%YAML 1." + "1" * 4301 + "\n--- x",
]


@pytest.mark.parametrize("text", RAW_ERRORS)
def test_python_conversion_errors_pass_through(text):
    theirs = raised(yaml.safe_load, text)
    ours = raised(native_load, text)
    assert type(ours) is type(theirs)
    assert str(ours) == str(theirs)


@pytest.mark.parametrize("text", [
    "a: b: c",
    "a: [1, 2",
    "- a\nb: c",
    "x: @foo",
    "%YAML 2.0\n--- 1",
    "key: 'unterminated",
    "[a, b]]",
    "a: b\tc",
    "[a?b]",
])
def test_syntax_errors_raise_pyyaml_classes_with_line_and_column(text):
    error = raised(native_load, text)
    assert type(error) is type(raised(yaml.safe_load, text))
    assert isinstance(error, (yaml.scanner.ScannerError, yaml.parser.ParserError))
    assert re.search(r'in "<unicode string>", line \d+, column \d+', str(error)), str(error)


# Errors the reader finds in directives itself: the marks are where PyYAML
# puts them, also after other lines and after "\r" or LS line breaks.
@pytest.mark.parametrize("text", [
    "%YAML 1.1#\n--- 1\n",
    "# é\r\n\n%YAML 1.1#c\n--- 1\n",
    "\r%YAML 1.1#\n--- 1\n",
    "\u2028%YAML 1.1#\r--- 1\n",
])
def test_directive_error_marks_match_pyyaml(text):
    theirs = raised(yaml.safe_load, text)
    ours = raised(native_load, text)
    assert type(ours) is type(theirs)
    for mark in ("context_mark", "problem_mark"):
        assert (getattr(ours, mark).line, getattr(ours, mark).column) == (
            getattr(theirs, mark).line, getattr(theirs, mark).column)


def test_error_base_is_pyyaml_s_own():
    assert spawnlet.YAMLError is yaml.YAMLError


# Without PyYAML: one ValueError of the module for every failure, with
# PyYAML's text and the attributes its classes carry.
WITHOUT_PYYAML = ["a: *b", "a: b: c\n", "[1", "x: !foo bar", "--- 1\n--- 2", b"a: \xff", "a: \x07",
                  "\ufeffk: [1, *x]"]


def test_error_class_without_pyyaml_is_a_value_error_with_pyyaml_s_parts():
    expected = []
    for text in WITHOUT_PYYAML:
        theirs = raised(yaml.safe_load, text)
        if isinstance(theirs, yaml.MarkedYAMLError):
            parts = [theirs.context, mark_fields(theirs.context_mark), theirs.problem,
                     mark_fields(theirs.problem_mark), theirs.note]
        else:
            parts = [theirs.name, theirs.position, theirs.character, theirs.encoding, theirs.reason]
        expected.append([str(theirs), parts])
    code = textwrap.dedent(f"""
        import json, sys
        sys.modules["yaml"] = None  # import yaml now fails
        from core import spawnlet
        assert spawnlet.YAMLError.__bases__ == (ValueError,), spawnlet.YAMLError.__bases__
        assert spawnlet.YAMLError.__module__ == "core.spawnlet"
        fields = {MARK_FIELDS!r}
        mark = lambda m: None if m is None else [getattr(m, f) for f in fields]
        report = []
        for text in {WITHOUT_PYYAML!r}:
            try:
                spawnlet._yaml_safe_load(text)
            except ValueError as e:
                assert type(e) is spawnlet.YAMLError
                if hasattr(e, "problem"):
                    parts = [e.context, mark(e.context_mark), e.problem, mark(e.problem_mark), e.note]
                else:
                    parts = [e.name, e.position, e.character, e.encoding, e.reason]
                report.append([str(e), parts])
        print(json.dumps(report))
    """)
    got = json.loads(run_python(code, env=python_env()).stdout)
    assert got == json.loads(json.dumps(expected))


# The reader's errors: bytes that are not UTF-8, and characters it refuses.
@pytest.mark.parametrize("data", [b"a: \xff", b"\xc3\x28", b"ok: 1\nbad: \xed\xa0\x80", b"x: \xf4\x90\x80\x80",
                                  b"\xe2\x82", b"\xc0\xaf", b"a: \x07 \xff", b"\xef\xbb\xbfa: \xff",
                                  "a: \x07", "ok\n\x00", "\x7f", "a: \x85b\x9f", "x: \ufffe", "x: '\ud83d'", "\ufeff\x01",
                                  "a: 1".encode("utf-16-le"),  # no BOM: UTF-8, and "\0" is refused
                                  b"\xff\xfea\x00:\x00 \x00\x07\x00",
                                  b"\xfe\xff\x00a\x00:\x00",
                                  b"\xff\xfea\x00\x00\xdc"])
def test_reader_errors_as_pyyaml_reports_them(data):
    ours = raised(native_load, data)
    theirs = raised(yaml.safe_load, data)
    assert type(ours) is type(theirs) is yaml.reader.ReaderError
    assert str(ours) == str(theirs)
    parts = ("name", "position", "character", "encoding", "reason")
    assert [getattr(ours, p) for p in parts] == [getattr(theirs, p) for p in parts]
    assert ours.args == theirs.args


def test_a_file_is_named_as_the_file_system_gives_its_path(tmp_path):
    # Two paths that differ in bytes that are not UTF-8 give two messages.
    folder = tmp_path / os.fsdecode(b"agent\xff")
    folder.mkdir()
    path = folder / "agent.yaml"
    path.write_text("a: *b\n", encoding="utf-8")
    with open(path, encoding="utf-8") as stream:
        theirs = raised(yaml.safe_load, stream)
    ours = raised(spawnlet.load_agent_spec_from_yaml, path)
    assert_same_marked_error(ours, theirs)
    assert ours.problem_mark.name == str(path)


def test_byte_input_names_its_stream():
    assert '"<byte string>", line 1, column 4' in str(raised(native_load, b"a: *b"))


@pytest.mark.parametrize("opening, closing", [("[", "]"), ("{a: ", "}"), ("- ", "")])
def test_million_levels_of_nesting_is_an_error_not_a_crash(opening, closing):
    depth = 1_000_000
    text = opening * depth + "x" + closing * depth
    error = raised(native_load, text)
    assert type(error) is yaml.composer.ComposerError
    assert "nesting deeper than" in str(error)


def test_nesting_below_the_limit_loads():
    depth = 900
    doc = native_load("[" * depth + "1" + "]" * depth)
    for _ in range(depth):
        (doc,) = doc
    assert doc == 1


def test_long_merge_chains_are_an_error_not_a_crash():
    # Anchor i merges anchor i-1; none is flattened yet when the last item
    # merges the last anchor, so that flattens one chain of 3000 merges.
    count = 3000
    anchors = ", ".join(["&a0 {k: 0}"] + [f"&a{i} {{<<: *a{i - 1}, k: {i}}}" for i in range(1, count)])
    text = f"- [{anchors}]\n- {{<<: *a{count - 1}}}"
    with pytest.raises(RecursionError):
        yaml.safe_load(text)
    error = raised(native_load, text)
    assert type(error) is yaml.constructor.ConstructorError
    assert "merge keys nested deeper than" in str(error)


def test_repeated_merges_cost_what_the_result_holds():
    # Every level merges the previous one twice: 2**40 paths to the first
    # mapping's keys, but each key is merged once per mapping. Walking the
    # paths would hang: the child's timeout guards against that.
    lines = ["- &m0 {a: 1, b: 2}"] + [f"- &m{i} {{<<: [*m{i - 1}, *m{i - 1}], k{i}: {i}}}" for i in range(1, 41)]
    text = "\n".join(lines)
    code = textwrap.dedent(f"""
        import yaml
        from core import spawnlet
        text = {text!r}
        ours = spawnlet._yaml_safe_load(text)
        assert ours == yaml.safe_load(text)
        print(len(ours[-1]))
    """)
    assert run_python(code, env=python_env(), timeout=60).stdout.strip() == "42"


def test_long_tags_anchors_and_keys_scan_in_one_pass():
    # Each is read once from start to end; looking ahead from the start for
    # every character would take hours, and the child's timeout says so.
    code = textwrap.dedent("""
        import yaml
        from core import spawnlet
        n = 200_000
        texts = ["!" + "a" * n + " x", "!" + "a" * n + "! x", "!<" + "a" * n + "> x", "!" + "%41" * n + " x",
                 "&" + "a" * n + " x", "a" * n + ": b", "'" + "a" * n + "': b", "? " + "a " * n + "\\n: c"]
        for text in texts:
            outcomes = []
            for load in (spawnlet._yaml_safe_load, yaml.safe_load):
                try:
                    outcomes.append(repr(load(text))[:100])
                except yaml.YAMLError as error:
                    outcomes.append(str(error))
            assert outcomes[0] == outcomes[1], (text[:20], outcomes)
        print("ok")
    """)
    assert run_python(code, env=python_env(), timeout=120).stdout.strip() == "ok"


def test_unknown_tags_construct_nothing(tmp_path):
    marker = tmp_path / "ran"
    text = (f"- !!python/object/apply:os.system ['touch {marker}']\n"
            f"- !!python/object/new:os.system ['touch {marker}']\n")
    error = raised(native_load, text)
    assert type(error) is yaml.constructor.ConstructorError
    assert "could not determine a constructor for the tag 'tag:yaml.org,2002:python/object/apply:os.system'" in str(error)
    assert not marker.exists()


def test_hook_rejects_other_types():
    with pytest.raises(TypeError, match="data must be bytes or str, not bytearray"):
        native_load(bytearray(b"a: 1"))


LEAK_INPUTS = [
    "a: *b", "{[1]: 2}", "- &p {a: [1, 2]}\n- {<<: *p}\n- !!int x", "!!binary ZZZ", "!!bool maybe",
    "a: [1, 2", "- x\n- !foo y", "--- 1\n--- 2", "&r {self: *r, list: [*r]}", "2001-12-14 21:59:43.5 +05:30",
    "a: \x07", "- [" * 50 + "]" * 50,
]


def test_no_growth_over_repeated_loads_and_errors():
    rounds = 200 if SANITIZED else 1000

    def work():
        for _ in range(rounds):
            for text in LEAK_INPUTS:
                try:
                    native_load(text)
                except Exception:  # noqa: BLE001
                    pass

    work()  # warm caches (imports, interned names)
    # Caches of the interpreter may still grow once; a leak grows every
    # time (one object per load would be tens of kilobytes a run).
    growths = retained_bytes(work, rounds=3, warmup=2)
    assert min(growths) < 16 * 1024, f"bytes kept per {rounds} rounds: {growths}"


def test_fuzz_corpus_loads_or_raises_cleanly():
    # Kept fuzzing inputs (seeds and any input that once crashed), in a child
    # interpreter so that a crash shows as a failure of this test alone.
    corpus = Path(__file__).resolve().parent.parent / "fuzz" / "corpus"
    files = sorted(str(p) for p in corpus.iterdir() if p.is_file())
    assert files
    code = textwrap.dedent(f"""
        from core import spawnlet
        outcomes = set()
        for name in {files!r}:
            data = open(name, "rb").read()
            try:
                spawnlet._yaml_safe_load(data)
                outcomes.add("loaded")
            except Exception as error:
                outcomes.add(type(error).__name__)
        print(sorted(outcomes))
    """)
    proc = run_python(code, env=python_env())
    assert "loaded" in proc.stdout


def test_one_flow_collection_of_many_colons_and_question_marks_loads():
    # ':' and '?' in every place a flow collection allows them, many times
    # over in one collection.
    many = "[" + ", ".join(["?", "?x", "? : v", "{a:,b}", "[?:x]"] * 200) + "]"
    assert native_load(many) == yaml.safe_load(many)


def test_keys_open_across_commented_lines_end_without_hanging():
    # Looking for where PyYAML finds such a key stale walks the lines after
    # it; a comment among them once stopped the walk from moving on.
    texts = ["- a\nb c #d\n  e\n \tf", "- a\nb c #d\n#e\n \tf", "k: v\nx #c\n  \ty"]
    code = textwrap.dedent(f"""
        import yaml
        from core import spawnlet
        for text in {texts!r}:
            for load in (yaml.safe_load, spawnlet._yaml_safe_load):
                try:
                    load(text)
                except yaml.YAMLError as error:
                    assert error.problem == "could not find expected ':'", (text, str(error))
        print("ok")
    """)
    assert run_python(code, env=python_env(), timeout=60).stdout.strip() == "ok"


def test_many_collections_to_restate_load_without_hanging():
    # Collections to restate are restated together, not one reading of the
    # whole text each: a regression to that costs the square of the size.
    code = textwrap.dedent("""
        from core import spawnlet
        text = "- [?]\\n- {a:,b}\\n" * 50_000
        print(len(spawnlet._yaml_safe_load(text)))
    """)
    proc = run_python(code, env=python_env(), timeout=60)
    assert proc.stdout.strip() == "100000"
