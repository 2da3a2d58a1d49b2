"""The native JSON reader against json.loads: same objects, same errors, for any bytes."""

from __future__ import annotations

import gc
import json
import re
import sys
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ops_know import veldra
from support import SANITIZED, outcome, retained_bytes, run_python
from support import same_json_value as same

loads = veldra._json_loads

EXAMPLES = 60 if SANITIZED else 400


def assert_like_json(data: bytes) -> None:
    ours, theirs = outcome(loads, data), outcome(json.loads, data)
    if theirs[0] == "ok":
        assert ours[0] == "ok", ours
        assert same(ours[1], theirs[1]), (ours[1], theirs[1])
    else:
        assert ours == theirs


VALID = [
    # scalars and containers
    b"0", b"-0", b"1", b"true", b"false", b"null", b'""', b"[]", b"{}", b" \t\r\n[ 1 , 2 ]\n",
    b'{"a": [1, {"b": null}], "c": {"d": [true, false, []]}}',
    # integers at and beyond the 64-bit boundaries
    b"9223372036854775807", b"-9223372036854775808", b"18446744073709551615",
    b"18446744073709551616", b"-9223372036854775809", b"123456789012345678901234567890",
    b"[1, 18446744073709551616, 2]",
    # floats: repr must match bit for bit
    b"1.0", b"-0.0", b"0.1", b"1E+2", b"1e-2", b"2.5e-3", b"5e-324", b"2.4703282292062327e-324",
    b"1.7976931348623157e308", b"1e-400", b"0e99999999999", b"123456789012345678901234567890e-10",
    b"3.141592653589793238462643383279", b"1e400", b"-1e400", b"[1.5, 1e400]",
    b"1e99999999999999999999999", b"-1e-99999999999999999999999", b"2.2250738585072011e-308",
    b"0." + b"0" * 400 + b"1e400", b"1" + b"0" * 400 + b"e-400", b"9" * 400 + b".9e-100",
    # the non-standard constants json accepts
    b"NaN", b"Infinity", b"-Infinity", b'{"x": [NaN, -Infinity]}',
    # string escapes, NUL, surrogate pairs and lone surrogates
    b'"\\"\\\\\\/\\b\\f\\n\\r\\t"', b'"a\\u0000b"', b'"\\u00e9\\u4e2d"', b'"\\ud83d\\ude00"',
    b'"\\uDBFF\\uDFFF"', b'"\\ud800"', b'"\\udc00"', b'"x\\ud800\\u0041"', b'"\\ud800\\ud800"',
    b'"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"', b'"\x7f"',
    # raw UTF-8 of each storage width: Latin-1 only, BMP only, beyond the BMP
    b'"a\xc2\x80\xc3\xbf"', b'"\xc4\x80\xef\xbf\xbf"', b'"\xf4\x8f\xbf\xbf a\xc3\xa9"',
    b'{"\xc3\xbf": "\xe4\xb8\xad", "\xf0\x9f\x98\x80": ["\xc2\xa0", "\\u00e9\xc3\xa9"]}',
    # UTF-8 text that encodes a surrogate: json decodes with surrogatepass
    b'"\xed\xa0\x80"',
    # duplicate keys: first position, last value
    b'{"a": 1, "b": 2, "a": 3}', b'{"a": {"x": 1}, "a": [2]}',
    # keys: empty, non-ASCII, longer than the key cache takes, repeated across objects
    b'{"": 1, "\xc3\xa9": 2, "\\u00e9x": 3}', b'{"' + b"k" * 100 + b'": 1}',
    b"[" + b",".join(b'{"id": %d, "content": "c%d"}' % (i, i) for i in range(50)) + b"]",
    # byte order mark and the encodings json detects
    b"\xef\xbb\xbf[1]", '{"\u00e9": [1]}'.encode("utf-16"), '{"\u00e9": [1]}'.encode("utf-16-le"),
    '["\U0001f600"]'.encode("utf-16-be"), "[1]".encode("utf-32"), "[2]".encode("utf-32-le"),
    "[3]".encode("utf-32-be"),
]

INVALID = [
    b"", b"   ", b"[1,]", b'{"a": 1,}', b"1 2", b"01", b"-", b"1.", b".5", b"+1", b"0x1", b"[",
    b'{"a"}', b'{1: 2}', b'"abc', b'"\x01"', b'"a\tb"', b"nul", b"truex", b"Infinityx", b"-NaN",
    b'"\\x41"', b'"\\U0041"', b"[1]]", b"\x00", b"\x0c1", b"\xef\xbb\xbf\xef\xbb\xbf{}",
    # invalid UTF-8: UnicodeDecodeError with json's position
    b"\xff", b'"\xc3"', b'["\xe4\xb8"]', b'"\xf4\x90\x80\x80"', b'["ok", "\xc0\xaf"]',
    # integers too long for str conversion: json's ValueError
    b"1" * 5000,
]


@pytest.mark.parametrize("data", VALID, ids=repr)
def test_valid_documents_match_json(data):
    assert_like_json(data)
    assert outcome(json.loads, data)[0] == "ok"


@pytest.mark.parametrize("data", INVALID, ids=lambda d: repr(d[:40]))
def test_invalid_documents_raise_json_errors(data):
    assert_like_json(data)
    assert outcome(json.loads, data)[0] == "error"


def test_error_kinds():
    # json's own words, which change between versions (3.13 names a trailing comma).
    with pytest.raises(json.JSONDecodeError) as expected:
        json.loads(b"[1,]")
    with pytest.raises(json.JSONDecodeError, match=re.escape(str(expected.value))):
        loads(b"[1,]")
    with pytest.raises(UnicodeDecodeError):
        loads(b'{"a": "\xff"}')


def test_only_bytes_are_accepted():
    with pytest.raises(TypeError, match="^data must be bytes or bytearray, not str$"):
        loads("[]")


@pytest.mark.parametrize("depth", [10, 500, 980, 1024, 1025, 100_000])
@pytest.mark.parametrize("opener,closer", [(b"[", b"]"), (b'{"a":', b"}")])
def test_deep_nesting_matches_json_and_never_crashes(depth, opener, closer):
    balanced = opener * depth + b"1" + closer * depth
    assert_like_json(balanced)
    assert_like_json(opener * depth)


def test_nesting_beyond_the_limit_raises_recursion_error():
    with pytest.raises(RecursionError):
        loads(b"[" * 100_000 + b"]" * 100_000)


def test_lists_longer_than_the_counted_size():
    # Container sizes saturate at 0xFFFFFF in the parsed tree; longer ones must not be cut.
    count = 0x1000005
    data = b"[" + b"0," * (count - 1) + b"0]"
    result = loads(data)
    assert len(result) == count and result[-1] == 0


def big_document(target_bytes: int) -> bytes:
    chunk = {
        "id": "c0", "content": "Restart the service with sudo systemctl restart \u00e9l\u00e8ve \U0001f600",
        "document_keyword": "ops.md", "similarity": 0.8123456789, "vector_similarity": 1e-7,
        "term_similarity": None, "positions": [[1, 2, 3, 4]], "important_keywords": [],
        "big": 2**70, "flag": True,
    }
    one = json.dumps(chunk).encode()
    count = max(1, target_bytes // len(one))
    return b'{"code": 0, "data": {"chunks": [' + b", ".join([one] * count) + b"], \"total\": %d}}" % count


def test_large_document_matches_json():
    data = big_document(5_000_000 if SANITIZED else 50_000_000)
    ours = loads(data)
    assert same(ours, json.loads(data))
    # the key cache shares key objects between members of the same name
    chunks = ours["data"]["chunks"]
    assert next(iter(chunks[0])) is next(iter(chunks[-1]))


def test_large_documents_in_threads():
    # Large bodies are parsed without the GIL, each thread with its own parser.
    documents = [big_document(400_000 + 1000 * i) for i in range(4)]
    expected = [json.loads(d) for d in documents]
    failures = []

    def work(index):
        for _ in range(3):
            if not same(loads(documents[index]), expected[index]):
                failures.append(index)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_buffer_changed_by_another_thread_during_a_large_parse():
    # Large bodies are parsed without the GIL; a thread that replaces the
    # buffer's content meanwhile must not be seen (nor freed memory read).
    first, second = big_document(300_000), big_document(450_000)
    expected = [json.loads(first), json.loads(second)]
    buffer = bytearray(first)
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            buffer[:] = second
            buffer[:] = first

    churner = threading.Thread(target=churn)
    churner.start()
    try:
        results = [loads(buffer) for _ in range(10 if SANITIZED else 40)]
    finally:
        stop.set()
        churner.join()
    assert all(same(result, expected[0]) or same(result, expected[1]) for result in results)


def test_reentrant_call_during_building_keeps_the_outer_document():
    # A garbage collection during building may run Python code (gc callbacks,
    # finalisers) that parses another document on the same thread; the outer
    # document must not be overwritten by it.
    def document(shift):
        return b"[" + b",".join(b'{"n": %d, "l": [%d, "s%d"]}' % (i + shift, i, i) for i in range(3000)) + b"]"

    outer, inner = document(0), document(1)
    inner_results = []

    def on_gc(phase, info):
        if phase == "start" and len(inner_results) < 3:
            inner_results.append(loads(inner))

    old_threshold = gc.get_threshold()
    gc.callbacks.append(on_gc)
    gc.set_threshold(50)
    try:
        result = loads(outer)
    finally:
        gc.callbacks.remove(on_gc)
        gc.set_threshold(*old_threshold)
    assert inner_results, "no collection ran while the document was built"
    assert same(result, json.loads(outer))
    assert all(same(item, json.loads(inner)) for item in inner_results)


def test_lists_being_built_are_hidden_from_code_run_by_a_collection():
    # A gc callback that walks young objects must never meet a half-filled list
    # (its empty slots would crash the interpreter); run apart in case it does.
    code = """
import gc, json
from ops_know import veldra
data = b"[" + b",".join(b'[{"n": %d}, [%d, "s"], "x"]' % (i, i) for i in range(3000)) + b"]"
walked = 0
def on_gc(phase, info):
    global walked
    if phase == "start":
        for obj in gc.get_objects(generation=0):
            if type(obj) is list:
                walked += len([repr(item) for item in obj])
gc.callbacks.append(on_gc)
gc.set_threshold(100)
result = veldra._json_loads(data)
gc.callbacks.remove(on_gc)
assert result == json.loads(data) and walked
print("ok")
"""
    assert run_python(code).stdout.strip() == "ok"


@pytest.mark.parametrize(
    "data",
    [
        b'{"a": [1, 2.5, "x\xc3\xa9", null, true], "b": {"c": "d"}, "a": 2}',  # native path
        b"[1, 18446744073709551616]",  # handed to json
        b"[1, 2, {\"a\": [3,]}]",  # JSONDecodeError
        b"[" * 2000,  # nesting limit
        b'["\xff"]',  # invalid UTF-8
    ],
)
def test_repeated_loads_leak_nothing(data):
    for _ in range(20):
        outcome(loads, data)

    def work():
        for _ in range(300):
            outcome(loads, data)
    assert retained_bytes(work)[0] < 20_000


def test_singletons_are_not_over_released():
    # Immortal objects do not exist in 3.11: a missing incref would take 2000
    # from each count here. Other threads and the garbage of earlier tests move
    # the counts a little too, so the check allows for far less than that.
    gc.collect()
    counts = [sys.getrefcount(x) for x in (True, False, None)]
    for _ in range(1000):
        loads(b"[true, false, null, true, false, null]")
    gc.collect()
    drift = [after - before for after, before in zip((sys.getrefcount(x) for x in (True, False, None)), counts)]
    assert all(abs(d) < 500 for d in drift), drift


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=True, allow_infinity=True)
    | st.text(),
    lambda children: st.lists(children, max_size=6) | st.dictionaries(st.text(max_size=8), children, max_size=6),
    max_leaves=30,
)


@settings(max_examples=EXAMPLES, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(json_values, st.booleans(), st.sampled_from(["utf-8", "utf-8-sig", "utf-16", "utf-32-le"]))
def test_random_documents_match_json(value, ensure_ascii, encoding):
    text = json.dumps(value, ensure_ascii=ensure_ascii)
    assert_like_json(text.encode(encoding, "surrogatepass"))


# Fragments from which broken and odd documents are assembled.
TOKENS = st.sampled_from(
    ["[", "]", "{", "}", ",", ":", " ", '"', '"k"', "\\", "\\u", "d800", "0", "-", "1", "e", ".",
     "E+", "true", "null", "NaN", "Infinity", "\u00e9", "\x00", "\n", "18446744073709551616"]
)


@settings(max_examples=EXAMPLES, deadline=None, database=None)
@given(st.lists(TOKENS, max_size=25).map("".join) | st.binary(max_size=30))
def test_random_fragments_match_json(text):
    data = text.encode("utf-8", "surrogatepass") if isinstance(text, str) else text
    assert_like_json(data)


def test_float_text_is_correctly_rounded():
    # Bit-exact agreement on many float texts, including long and odd-looking ones.
    import random

    rng = random.Random(1234)
    texts = []
    for _ in range(2000 if not SANITIZED else 200):
        x = rng.uniform(-1, 1) * 10.0 ** rng.randint(-320, 308)
        texts.append(repr(x))
        texts.append("%.25e" % x)
        texts.append(f"{rng.randint(1, 10**18)}.{rng.randint(0, 10**18)}e{rng.randint(-340, 320)}")
    data = ("[" + ",".join(t for t in texts if "inf" not in t and "nan" not in t) + "]").encode()
    ours, theirs = loads(data), json.loads(data)
    assert [repr(a) for a in ours] == [repr(b) for b in theirs]
